#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

#include "platform/file_descriptor.h"
#include "platform/process.h"
#include "platform/spawn_actions_linux.h"

extern char** environ;

namespace lumora::platform {
namespace {

constexpr std::array<const char*, 6> kSystemFolders = {
    "/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"};
constexpr const char* kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

bool IsExecutableFile(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// The process groups of the programs running now (each program leads a group of its own), for
// InterruptRunningPrograms. A group stays listed until its leader has ended but is not yet
// reaped, so a listed id can never name another process.
std::mutex runningMutex;
std::set<pid_t> runningGroups;
bool interruptNext = false;  // InterruptPrograms found nothing running

int WaitFor(pid_t child) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) < 0) {
        if (errno != EINTR) break;
    }
    {
        const std::lock_guard lock(runningMutex);
        runningGroups.erase(child);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

std::string ReadAll(std::FILE* file) {
    std::rewind(file);
    std::string text;
    char block[4096];
    while (const std::size_t size = std::fread(block, 1, sizeof block, file)) {
        text.append(block, size);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace

std::optional<std::filesystem::path> FindProgram(std::string_view name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        std::filesystem::path path(name);
        if (IsExecutableFile(path)) return path;
        return std::nullopt;
    }
    for (const char* folder : kSystemFolders) {
        auto candidate = std::filesystem::path(folder) / name;
        if (IsExecutableFile(candidate)) return candidate;
    }
    return std::nullopt;
}

int RunProgram(std::vector<std::string> argv, std::string* output) {
    if (argv.empty()) return -1;
    const auto program = FindProgram(argv[0]);
    if (!program) return -1;

    // Everything the child needs is prepared here: between spawning and exec only the C
    // library's own spawn code runs, which is safe in a process with other threads.
    std::vector<char*> arguments;
    arguments.reserve(argv.size() + 1);
    for (auto& argument : argv) arguments.push_back(argument.data());
    arguments.push_back(nullptr);

    std::vector<std::string> environment = {std::string("PATH=") + kSystemPath, "LC_ALL=C"};
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        environment.push_back(std::string("HOME=") + home);
    }
    std::vector<char*> environmentPointers;
    for (auto& entry : environment) environmentPointers.push_back(entry.data());
    environmentPointers.push_back(nullptr);

    SpawnActions actions;
    if (!actions.Ok()) return -1;
    FileDescriptor readEnd, writeEnd;
    if (output != nullptr) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
        readEnd.Reset(fds[0]);
        writeEnd.Reset(fds[1]);
        if (::posix_spawn_file_actions_adddup2(actions.Get(), writeEnd.Get(), STDOUT_FILENO) != 0 ||
            ::posix_spawn_file_actions_adddup2(actions.Get(), writeEnd.Get(), STDERR_FILENO) != 0) {
            return -1;
        }
    } else if (::posix_spawn_file_actions_addopen(actions.Get(), STDOUT_FILENO, "/dev/null",
                                                  O_WRONLY, 0) != 0 ||
               ::posix_spawn_file_actions_adddup2(actions.Get(), STDOUT_FILENO, STDERR_FILENO) !=
                   0) {
        return -1;
    }
    if (::posix_spawn_file_actions_addopen(actions.Get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) !=
            0 ||
        // Descriptors this process opened without close-on-exec must not leak into the tool.
        ::posix_spawn_file_actions_addclosefrom_np(actions.Get(), STDERR_FILENO + 1) != 0) {
        return -1;
    }

    // The program leads a process group of its own, so that an interruption reaches the helpers
    // it starts, and begins with no signal blocked whatever this thread blocks.
    posix_spawnattr_t attributes;
    if (::posix_spawnattr_init(&attributes) != 0) return -1;
    sigset_t none;
    sigemptyset(&none);
    const bool attributesSet =
        ::posix_spawnattr_setpgroup(&attributes, 0) == 0 &&
        ::posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK) ==
            0;
    pid_t child = -1;
    int spawned = -1;
    if (attributesSet) {
        const std::lock_guard lock(runningMutex);
        spawned = ::posix_spawn(&child, program->c_str(), actions.Get(), &attributes,
                                arguments.data(), environmentPointers.data());
        if (spawned == 0) {
            runningGroups.insert(child);
            if (interruptNext) ::kill(-child, SIGTERM);
            interruptNext = false;
        }
    }
    ::posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return -1;
    if (output != nullptr) {
        writeEnd.Reset();  // the child holds the only write end now, so EOF means it is done
        char buffer[4096];
        for (;;) {
            const ssize_t count = ::read(readEnd.Get(), buffer, sizeof buffer);
            if (count > 0) {
                output->append(buffer, static_cast<std::size_t>(count));
            } else if (count == 0 || errno != EINTR) {
                break;
            }
        }
    }
    return WaitFor(child);
}

void InterruptPrograms() noexcept {
    const std::lock_guard lock(runningMutex);
    for (const pid_t group : runningGroups) ::kill(-group, SIGTERM);
    interruptNext = runningGroups.empty();
}

void ClearProgramInterruption() noexcept {
    const std::lock_guard lock(runningMutex);
    interruptNext = false;
}

CapturedRun RunProgramCapturing(const std::vector<std::string>& argv) {
    CapturedRun result;
    if (argv.empty()) return result;
    std::vector<char*> pointers;
    for (const auto& item : argv) pointers.push_back(const_cast<char*>(item.c_str()));
    pointers.push_back(nullptr);
    const std::unique_ptr<std::FILE, FileClose> output(std::tmpfile());
    if (!output) return result;
    SpawnActions actions;
    if (!actions.Ok()) return result;
    ::posix_spawn_file_actions_adddup2(actions.Get(), fileno(output.get()), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.Get(), fileno(output.get()), STDERR_FILENO);
    ::posix_spawn_file_actions_addclosefrom_np(actions.Get(), STDERR_FILENO + 1);
    pid_t child = -1;
    if (::posix_spawn(&child, pointers[0], actions.Get(), nullptr, pointers.data(), environ) != 0) {
        return result;
    }
    result.started = true;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.output = ReadAll(output.get());
    return result;
}

}  // namespace lumora::platform
