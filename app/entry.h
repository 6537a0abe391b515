#pragma once
// The process entry steps shared by every front end (headless now, windowed later): single
// instance, libcurl's global state, logger, controller, recovery after an unclean exit, then the
// front end's own run, then teardown in a fixed order.

#include <string>
#include <vector>

#include "app/command_line.h"
#include "core/app_controller.h"
#include "files/logger.h"

namespace lumora {

// What differs between the windowed and the headless application.
class EntryFrontend {
  public:
    virtual ~EntryFrontend() = default;
    // Another instance holds the single-instance lock and was told to activate.
    virtual void HandedOver() {}
    // The command cannot run while another instance holds the lock (the certificate removal);
    // the entry then returns 1 without activating that instance.
    virtual void ReportRefusal(const std::string& /*message*/) {}
    // A later instance asked this one to come to the front; runs on the listener thread.
    virtual void Activate() {}
    // The controller could not be created (configuration errors); the entry then returns 1.
    virtual void ReportInitFailure(const std::string& message) = 0;
    // Recovery is needed but the process lacks the rights. Answers true when the entry should
    // end now with `exitCode` (for example after an elevated restart).
    virtual bool RecoveryNeedsElevation(AppController& controller, int& exitCode) = 0;
    // Recovery failed with `message`; the application goes on without it.
    virtual void ReportRecoveryFailure(const std::string& message) = 0;
    // Installs the logger's callback for application messages (removed again at teardown).
    virtual void AttachLogger(Logger& logger) = 0;
    // The front end's own run (window and message loop, or signal wait); returns the exit code.
    virtual int Run(AppController& controller, const CommandLine& commandLine) = 0;
};

// Runs the entry steps with `frontend`; returns the process exit code.
int RunApplication(const CommandLine& commandLine, EntryFrontend& frontend);

}  // namespace lumora
