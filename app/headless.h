#pragma once
// The application without a window: application log lines on standard output, "--start" as the
// user's explicit request, SIGINT/SIGTERM stop acceleration and exit 0, SIGHUP is the
// end-of-session stop. Without "--start" the run ends after the recovery;
// "--remove-certificate" removes the local root and reports what it removed.

#include <string>

#include "app/dialog_texts.h"
#include "app/entry.h"

namespace lumora {

class HeadlessFrontend : public EntryFrontend {
  public:
    // Blocks SIGINT, SIGTERM and SIGHUP for the calling thread and every thread it starts, so
    // that Run can take them with sigwait. Construct before any other thread exists. `program`
    // is the name the program was started as (used in the hint for running it with rights).
    explicit HeadlessFrontend(std::string program);

    void HandedOver() override;
    void ReportRefusal(const std::string& message) override;
    void ReportInitFailure(const std::string& message) override;
    bool RecoveryNeedsElevation(AppController& controller, int& exitCode) override;
    void ReportRecoveryFailure(const std::string& message) override;
    void AttachLogger(Logger& logger) override;
    int Run(AppController& controller, const CommandLine& commandLine) override;

  private:
    int StartAndWait(AppController& controller);
    int RemoveCertificate(AppController& controller);
    void PrintRightsHint(const std::string& arguments) const;

    std::string program;
};

}  // namespace lumora
