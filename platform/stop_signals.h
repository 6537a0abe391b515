#pragma once
// The requests to stop that the system sends a program running without a window: an interrupt
// from the terminal, a request to terminate, and the end of the session (hang-up).

#include <chrono>
#include <optional>

namespace lumora::platform {

enum class StopSignal { Interrupt, Terminate, SessionEnd };

// Makes the calling thread the one that takes the stop signals: they are blocked here and in
// every thread started from here afterwards, and one that the system hands to another thread
// (libraries start threads of their own before main, and those do not block them) is passed on
// to this thread, where it stays pending until taken. Without this the default action of such
// a signal would end the process at once. Call once, before this thread starts other threads.
void TakeStopSignalsOnThisThread();

// A pending stop signal, waiting up to `timeout` for one; empty when none came. Only on the
// thread that takes the stop signals.
std::optional<StopSignal> TakeStopSignal(std::chrono::milliseconds timeout);

// Blocks until a stop signal comes and answers it. Only on the thread that takes the stop
// signals.
StopSignal WaitForStopSignal();

}  // namespace lumora::platform
