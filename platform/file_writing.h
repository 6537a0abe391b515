#pragma once
// Replacing a file's whole content so that a crash, a full disk or an I/O error never leaves it
// empty or cut short: the new content goes to a temporary file beside the target, is synced,
// and is renamed over the target; then the folder is synced. Readers see the old content or
// the new one, nothing in between.
//
// Safe on any thread (the test seam aside); two writers of one file are not coordinated here.
// Every call blocks on file I/O, including the syncs.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

namespace lumora::platform {

struct FileWriteOptions {
    // Permission bits (POSIX, octal) of a file that does not exist yet. A replaced file keeps
    // its owner, group, mode and security context (SELinux label), whatever this says.
    std::uint32_t newFileMode = 0600;
    // The file ends with `newFileMode` even when the file it replaces had another mode.
    bool privateMode = false;
    // Where the file cannot be replaced by a rename (a file bind-mounted into a container: the
    // rename fails with EBUSY), write it in place instead: empty it, write, sync. A crash in
    // between leaves it cut short, so callers allow this only for a file they keep a synced
    // copy of.
    bool allowInPlace = false;
};

// Replaces the content of `path` (following a symbolic link to the file it names) with
// `content`, creating the file when missing; the folder must exist. Raises std::system_error
// carrying the failing call's errno (ENOSPC for a full disk, EIO, EACCES, ...); the target is
// then unchanged (except after a failed in-place write) and no temporary file is left.
void ReplaceFileContent(const std::filesystem::path& path, std::string_view content,
                        const FileWriteOptions& options = {});

// Opens the file for appending (binary), creating it private to the user (0600) when missing.
// Null when it cannot be opened. The caller closes it with fclose.
std::FILE* OpenForAppending(const std::filesystem::path& path);

// Test seam: `hook(stage, target)` runs at each stage of every write; a non-zero answer makes
// that stage fail with that errno (as a failing system call would). Stages: "written" (the
// content is in the temporary or in-place file, not yet synced), "synced" (the temporary is
// synced and closed, not yet renamed), "emptied" (in-place: the file is empty, nothing written
// yet). An empty hook removes it. Not thread safe; set it while no write runs.
using FileWriteFaultHook =
    std::function<int(std::string_view stage, const std::filesystem::path& target)>;
void SetFileWriteFaultHookForTesting(FileWriteFaultHook hook);

}  // namespace lumora::platform
