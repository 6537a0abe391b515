#pragma once
// Administrator rights: the test and the elevated restart of the running program.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_descriptor.h"
#include "platform/process_identity.h"

namespace lumora::platform {

// True when the process runs with the rights needed to change the hosts file (effective uid 0).
bool IsAdministrator();

// Launches `executable` with `arguments` through the system's elevation prompt (pkexec), passing
// the display variables the new instance needs. Returns once the prompt program is launched; it
// does not wait for the user's answer. Returns false when the prompt program cannot be started.
bool LaunchElevated(const std::filesystem::path& executable,
                    const std::vector<std::string>& arguments);

// The privileged helper as started by this process: this process's end of the socket pair and
// the process id (of the elevation program, which becomes the helper once the user agreed).
// `errors`, when asked for, is the read end of a pipe that is the standard error of both (the
// elevation program's own reasons for refusing arrive there); whoever takes it must keep reading
// it while the helper runs.
struct HelperProcess {
    FileDescriptor channel;
    ProcessId pid = -1;
    FileDescriptor errors;
};

// The elevation program StartElevatedHelper would run (pkexec, or the test's stand-in); empty
// when none is installed.
std::optional<std::filesystem::path> FindElevationProgram();

// Starts `helper` (an absolute path, no arguments) as root through the elevation program
// (pkexec), its standard input and output being the other end of a new socket pair; standard
// error stays this process's. Returns at once, before the user answers the prompt: the helper's
// first line, or end of file and the elevation program's exit status (126: dismissed, 127: not
// authorised), tell the outcome. Empty when the elevation program is missing or cannot be
// started. Safe on any thread.
std::optional<HelperProcess> StartElevatedHelper(const std::filesystem::path& helper);
// The same with the `errors` pipe.
std::optional<HelperProcess> StartElevatedHelperCapturingErrors(
    const std::filesystem::path& helper);

// A handle on a child process that stays bound to it after it ended (no reused process id is
// ever reached through it); empty when it cannot be had.
FileDescriptor OpenProcessHandle(ProcessId pid);
// Asks the process behind `handle` to end (SIGTERM); nothing happens when it has ended or when
// it may not be signalled (it runs as another user now).
void TerminateProcess(const FileDescriptor& handle) noexcept;

// Waits up to `timeout` for a child started here to end and reaps it; its exit status (0-255,
// or 128 + the signal number), or empty when it still runs.
std::optional<int> WaitForExit(ProcessId pid, std::chrono::milliseconds timeout);

// Test seam: the program used instead of pkexec by StartElevatedHelper (it is run with the
// helper's path as its one argument); empty restores pkexec. Call before starting threads.
void OverrideElevationProgramForTesting(std::optional<std::filesystem::path> program);

}  // namespace lumora::platform
