#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "platform/stop_signals.h"

namespace lumora::platform {
namespace {

// The thread that takes the stop signals with sigwait.
std::atomic<pthread_t> signalWaiter{};

// Runs only on threads that do not block the stop signals (see TakeStopSignalsOnThisThread):
// the signal goes on to the waiting thread, where it stays pending until sigwait takes it.
void ForwardToWaiter(int signal) {
    const int savedErrno = errno;
    pthread_kill(signalWaiter.load(), signal);
    errno = savedErrno;
}

sigset_t StopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    return signals;
}

std::optional<StopSignal> FromNumber(int signal) {
    switch (signal) {
        case SIGINT:
            return StopSignal::Interrupt;
        case SIGTERM:
            return StopSignal::Terminate;
        case SIGHUP:
            return StopSignal::SessionEnd;
        default:
            return std::nullopt;
    }
}

}  // namespace

void TakeStopSignalsOnThisThread() {
    const sigset_t signals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signalWaiter = pthread_self();
    struct sigaction forward {};
    forward.sa_handler = ForwardToWaiter;
    forward.sa_mask = signals;
    forward.sa_flags = SA_RESTART;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &forward, nullptr);
}

std::optional<StopSignal> TakeStopSignal(std::chrono::milliseconds timeout) {
    const sigset_t signals = StopSignals();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    const timespec wait{static_cast<time_t>(seconds.count()),
                        static_cast<long>(std::chrono::nanoseconds(timeout - seconds).count())};
    return FromNumber(sigtimedwait(&signals, nullptr, &wait));
}

StopSignal WaitForStopSignal() {
    const sigset_t signals = StopSignals();
    for (;;) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0) continue;
        if (const auto stop = FromNumber(signal)) return *stop;
    }
}

}  // namespace lumora::platform
