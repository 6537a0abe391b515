#pragma once
// A child process started with an argument vector and an environment of its own (no shell), its
// standard output and error written to a file; killed and reaped when the holder goes away.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace lumora::test {

class ChildProcess {
  public:
    // arguments[0] is the program's path. Started() is false when it could not be started.
    ChildProcess(const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment, const std::filesystem::path& output);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return started; }
    // Everything the child wrote so far.
    std::string Output() const;
    // Waits until the output holds `text` (true) or the child ended without it or time ran out.
    bool WaitForOutput(const std::string& text,
                       std::chrono::seconds timeout = std::chrono::seconds(60)) const;
    bool Exited() const;
    // Waits for the exit; answers the exit code (128 + signal after a signal), or -1 when the
    // child did not end in time.
    int Wait(std::chrono::seconds timeout = std::chrono::seconds(60));
    void Signal(int signal) const;

  private:
    std::filesystem::path output;
    bool started = false;
    mutable pid_t pid = -1;
    mutable int status = -1;
};

// Polls `condition` every 50 ms until it holds (true) or `timeout` passed (false).
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace lumora::test
