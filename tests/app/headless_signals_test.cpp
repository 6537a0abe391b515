// Stop signals reach the headless run even when a thread that was started before the frontend
// (as libraries do before main) leaves them unblocked.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <thread>

#include "app/headless.h"

namespace lumora {
namespace {

// Runs in a forked child: a foreign thread with the stop signals unblocked, then the frontend,
// then a process-wide signal. Exits 0 when the waiting thread took the signal; without the
// hand-over the signal's default action ends the child.
[[noreturn]] void SignalTakenByWaiter(int signal) {
    std::thread foreign([] { std::this_thread::sleep_for(std::chrono::seconds(5)); });
    foreign.detach();
    HeadlessFrontend frontend("VantroAccelerator");
    ::kill(::getpid(), signal);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, signal);
    const timespec limit{3, 0};
    const int taken = sigtimedwait(&signals, nullptr, &limit);
    ::_exit(taken == signal ? 0 : 3);
}

TEST(HeadlessSignals, StopSignalsSentToAForeignThreadReachTheWaiter) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) SignalTakenByWaiter(signal);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status))
            << "signal " << signal
            << " ended the process: " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        if (WIFEXITED(status)) {
            EXPECT_EQ(WEXITSTATUS(status), 0) << "signal " << signal;
        }
    }
}

}  // namespace
}  // namespace lumora
