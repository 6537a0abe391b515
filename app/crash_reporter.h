#pragma once
// Crash evidence for the application: a crash on any thread, or a terminate, leaves a report
// and a dump in "Logs/Crashes" of the per-user data folder, then the process ends.

namespace lumora {

class CrashReporter {
  public:
    // Installs the crash handling for the whole process. Call first thing in main, before any
    // other thread exists. Without a known data folder a crash writes nothing. Never raises.
    static void Install();
};

}  // namespace lumora
