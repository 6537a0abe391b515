#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "platform/elevation.h"
#include "platform/privileged_channel.h"
#include "platform/spawn_actions_linux.h"

extern char** environ;

namespace lumora::platform {
namespace {

constexpr std::array<const char*, 3> kPkexecLocations = {"/usr/bin/pkexec", "/bin/pkexec",
                                                         "/usr/local/bin/pkexec"};
constexpr std::array<const char*, 5> kDisplayVariables = {
    "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"};

std::optional<std::filesystem::path>& ElevationProgramOverride() {
    static std::optional<std::filesystem::path> program;
    return program;
}

const char* FindPkexec() {
    for (const char* candidate : kPkexecLocations) {
        if (::access(candidate, X_OK) == 0) return candidate;
    }
    return nullptr;
}

}  // namespace

std::optional<std::filesystem::path> FindElevationProgram() {
    if (ElevationProgramOverride()) {
        if (::access(ElevationProgramOverride()->c_str(), X_OK) != 0) return std::nullopt;
        return *ElevationProgramOverride();
    }
    if (const char* pkexec = FindPkexec()) return std::filesystem::path(pkexec);
    return std::nullopt;
}

namespace {

std::optional<HelperProcess> StartHelper(const std::filesystem::path& helper, bool captureErrors) {
    const auto found = FindElevationProgram();
    if (!found) return std::nullopt;
    std::string program = found->string();
    std::string helperPath = helper.string();
    std::vector<char*> argv = {program.data(), helperPath.data(), nullptr};

    auto [ours, theirs] = MakeSocketPair();
    FileDescriptor errorsRead, errorsWrite;
    if (captureErrors) {
        int errorPipe[2];
        if (::pipe2(errorPipe, O_CLOEXEC) != 0) return std::nullopt;
        errorsRead.Reset(errorPipe[0]);
        errorsWrite.Reset(errorPipe[1]);
    }
    SpawnActions actions;
    if (!actions.Ok() ||
        ::posix_spawn_file_actions_adddup2(actions.Get(), theirs.Get(), STDIN_FILENO) != 0 ||
        ::posix_spawn_file_actions_adddup2(actions.Get(), theirs.Get(), STDOUT_FILENO) != 0 ||
        (errorsWrite && ::posix_spawn_file_actions_adddup2(actions.Get(), errorsWrite.Get(),
                                                           STDERR_FILENO) != 0) ||
        // Nothing else of this process (listeners, log files) reaches the root process.
        ::posix_spawn_file_actions_addclosefrom_np(actions.Get(), STDERR_FILENO + 1) != 0) {
        return std::nullopt;
    }
    pid_t child = -1;
    // pkexec takes what it needs from its own checks (the calling user, the session); the
    // environment passes unchanged and pkexec gives the helper a clean one.
    if (::posix_spawn(&child, program.c_str(), actions.Get(), nullptr, argv.data(), environ) != 0) {
        return std::nullopt;
    }
    return HelperProcess{std::move(ours), child, std::move(errorsRead)};
}

}  // namespace

std::optional<HelperProcess> StartElevatedHelper(const std::filesystem::path& helper) {
    return StartHelper(helper, false);
}

std::optional<HelperProcess> StartElevatedHelperCapturingErrors(
    const std::filesystem::path& helper) {
    return StartHelper(helper, true);
}

FileDescriptor OpenProcessHandle(ProcessId pid) {
    return FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
}

void TerminateProcess(const FileDescriptor& handle) noexcept {
    if (handle) ::syscall(SYS_pidfd_send_signal, handle.Get(), SIGTERM, nullptr, 0);
}

std::optional<int> WaitForExit(ProcessId id, std::chrono::milliseconds timeout) {
    const auto pid = static_cast<pid_t>(id);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t result = ::waitpid(pid, &status, WNOHANG);
        if (result == pid) {
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
            return -1;
        }
        if (result < 0 && errno != EINTR) return -1;  // not our child (any more)
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void OverrideElevationProgramForTesting(std::optional<std::filesystem::path> program) {
    ElevationProgramOverride() = std::move(program);
}

bool IsAdministrator() {
    return ::geteuid() == 0;
}

bool LaunchElevated(const std::filesystem::path& executable,
                    const std::vector<std::string>& arguments) {
    const char* pkexec = FindPkexec();
    if (pkexec == nullptr) return false;

    // pkexec clears the environment, so the display variables travel through env(1) as
    // arguments; everything is passed as an argument vector, never through a shell.
    std::vector<std::string> argv = {pkexec, "/usr/bin/env"};
    for (const char* name : kDisplayVariables) {
        if (const char* value = std::getenv(name)) argv.push_back(std::string(name) + "=" + value);
    }
    argv.push_back(executable.string());
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    for (auto& item : argv) pointers.push_back(item.data());
    pointers.push_back(nullptr);

    // A pipe closed on exec tells the parent whether pkexec could be started; the grandchild is
    // detached so that this process never waits for the elevated instance.
    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0) return false;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(status[0]);
        ::close(status[1]);
        return false;
    }
    if (child == 0) {
        ::setsid();
        if (::fork() != 0) ::_exit(0);
        ::execv(pkexec, pointers.data());
        const char failed = 1;
        [[maybe_unused]] auto ignored = ::write(status[1], &failed, 1);
        ::_exit(127);
    }
    ::close(status[1]);
    int childStatus = 0;
    ::waitpid(child, &childStatus, 0);
    char failed = 0;
    const auto read = ::read(status[0], &failed, 1);
    ::close(status[0]);
    return read == 0;
}

}  // namespace lumora::platform
