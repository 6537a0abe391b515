#pragma once
// Last-resort crash evidence: on a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) or a
// call of the C++ terminate handler, the first crashing thread writes a short text report
// ("<stamp>.log") and a text dump ("<stamp>.dmp": signal, fault address, backtrace of the
// crashing thread, the process's memory map) into a crash folder, then the process ends the way
// it would have ended without the handler (the signal's default action, so core-dump handling
// still sees the crash; abort after a terminate).
//
// Everything that runs at crash time uses async-signal-safe calls only: the folder path, the
// local-time offset and the backtrace machinery are prepared by InstallCrashHandler.

#include <filesystem>

namespace lumora::platform {

// Installs the handlers for the whole process, plus an alternate signal stack for the calling
// thread (so a stack overflow there can still be reported). `crashFolder` is created (with its
// parents) at crash time; with an empty path a crash writes nothing and the process still ends.
// Call once, first thing in main, before other threads exist. Never raises.
void InstallCrashHandler(const std::filesystem::path& crashFolder);

}  // namespace lumora::platform
