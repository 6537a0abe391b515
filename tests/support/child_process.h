#pragma once
// A child process started with an argument vector and an environment of its own (no shell), its
// standard output (and error, unless it has a file of its own) written to a file; killed and
// reaped when the holder goes away.
//
// Waits take no deadline unless one is given: a child that never shows the awaited text or never
// ends is caught by the test's ctest timeout, so a slow, loaded machine delays a test but does
// not fail it.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace lumora::test {

// A wait without a deadline of its own.
inline constexpr std::chrono::seconds kNoDeadline = std::chrono::hours(24 * 365);

class ChildProcess {
  public:
    // arguments[0] is the program's path. `errorOutput`, when given, receives the standard error
    // apart from the output. Started() is false when the program could not be started.
    ChildProcess(const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment, const std::filesystem::path& output,
                 const std::filesystem::path& errorOutput = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return started; }
    // Everything the child wrote so far.
    std::string Output() const;
    // What the child wrote to its own standard error file (empty without one).
    std::string ErrorOutput() const;
    // Waits until the output holds `text` (true) or the child ended without it or time ran out.
    bool WaitForOutput(const std::string& text, std::chrono::seconds timeout = kNoDeadline) const;
    bool Exited() const;
    // Waits for the exit; answers the exit code (128 + signal after a signal), or -1 when the
    // child did not end in time or never started.
    int Wait(std::chrono::seconds timeout = kNoDeadline) const;
    void Signal(int signal) const;
    // Time from the last Signal call to the end noticed by Exited or Wait; negative before.
    std::chrono::milliseconds TimeFromSignalToExit() const { return exitedAfterSignal; }

  private:
    std::filesystem::path output;
    std::filesystem::path errorOutput;
    bool started = false;
    mutable pid_t pid = -1;
    mutable int status = -1;
    mutable std::chrono::steady_clock::time_point signalled{};
    mutable std::chrono::milliseconds exitedAfterSignal{-1};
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
