#pragma once
// The write protection of a system file (Linux: the immutable inode flag of `chattr +i`; Windows:
// the read-only attribute). Used around in-place writes of the hosts file: the protection is
// lifted for the write and put back afterwards, keeping every other flag as it was.
//
// Nothing here raises: a file that cannot be inspected or changed is reported through the
// results, and the caller's own write then reports the real failure. Safe on any thread; the
// functions do not coordinate with other writers of the same file.

#include <filesystem>
#include <optional>

namespace lumora::platform {

// The flag word as the file system reports it (Linux: FS_IOC_GETFLAGS).
using FileFlags = unsigned;

// The file's flags; empty when the file does not exist, cannot be opened, or its file system
// keeps no such flags (nothing to lift then).
std::optional<FileFlags> ReadFileFlags(const std::filesystem::path& path) noexcept;

// True when `flags` forbid writing the file.
bool IsImmutable(FileFlags flags) noexcept;

// Sets the file's flags to `flags` without the write protection. `flags` are the ones
// ReadFileFlags answered. True when the protection is lifted. Needs CAP_LINUX_IMMUTABLE on Linux.
bool ClearImmutable(const std::filesystem::path& path, FileFlags flags) noexcept;

// Sets the file's flags back to `flags` (as ReadFileFlags answered them). True on success.
bool RestoreFlags(const std::filesystem::path& path, FileFlags flags) noexcept;

}  // namespace lumora::platform
