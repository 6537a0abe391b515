#pragma once
// The application without a window: application log lines on standard output, "--start" as the
// user's explicit request, SIGINT/SIGTERM stop acceleration and exit 0, SIGHUP is the
// end-of-session stop. Without "--start" the run ends after the recovery.

#include "app/dialog_texts.h"
#include "app/entry.h"

namespace lumora {

class HeadlessFrontend : public EntryFrontend {
  public:
    // Blocks SIGINT, SIGTERM and SIGHUP for the calling thread and every thread it starts, so
    // that Run can take them with sigwait. Construct before any other thread exists.
    HeadlessFrontend();

    void HandedOver() override;
    void ReportInitFailure(const std::string& message) override;
    bool RecoveryNeedsElevation(AppController& controller, int& exitCode) override;
    void ReportRecoveryFailure(const std::string& message) override;
    void AttachLogger(Logger& logger) override;
    int Run(AppController& controller, const CommandLine& commandLine) override;
};

}  // namespace lumora
