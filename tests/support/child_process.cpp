#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "files/app_files.h"

namespace lumora::test {
namespace {

std::string ReadIfPresent(const std::filesystem::path& path) {
    if (path.empty()) return {};
    try {
        return ReadTextFile(path);
    } catch (...) {
        return {};
    }
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment,
                           const std::filesystem::path& output,
                           const std::filesystem::path& errorOutput)
    : output(output), errorOutput(errorOutput) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (errorOutput.empty()) {
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, errorOutput.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    std::vector<char*> argv, envp;
    for (const auto& item : arguments) argv.push_back(const_cast<char*>(item.c_str()));
    argv.push_back(nullptr);
    for (const auto& item : environment) envp.push_back(const_cast<char*>(item.c_str()));
    envp.push_back(nullptr);
    // The child starts with no signal blocked, whatever the calling thread blocks.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    const int error = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    started = error == 0;
    if (!started) pid = -1;
}

ChildProcess::~ChildProcess() {
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

std::string ChildProcess::Output() const {
    return ReadIfPresent(output);
}

std::string ChildProcess::ErrorOutput() const {
    return ReadIfPresent(errorOutput);
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::seconds timeout) const {
    bool ended = false;
    const bool seen = WaitUntil(
        [&] {
            if (Output().find(text) != std::string::npos) return true;
            ended = Exited();
            return ended;
        },
        timeout);
    return seen && (!ended || Output().find(text) != std::string::npos);
}

bool ChildProcess::Exited() const {
    if (pid <= 0) return true;
    int raw = 0;
    if (::waitpid(pid, &raw, WNOHANG) == pid) {
        status = raw;
        pid = -1;
        if (signalled != std::chrono::steady_clock::time_point{}) {
            exitedAfterSignal = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - signalled);
        }
        return true;
    }
    return false;
}

int ChildProcess::Wait(std::chrono::seconds timeout) const {
    if (!WaitUntil([this] { return Exited(); }, timeout)) return -1;
    if (status < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void ChildProcess::Signal(int signal) const {
    if (pid > 0) {
        signalled = std::chrono::steady_clock::now();
        ::kill(pid, signal);
    }
}

}  // namespace lumora::test
