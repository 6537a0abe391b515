#pragma once
// The windowed application on a Linux desktop: GTK message boxes for the entry's failures, the
// main window with the page, the tray icon, the end-of-session watch and activation by a
// second launch. GTK must have been initialised (DesktopAvailable).

#include <atomic>
#include <memory>

#include "app/entry.h"
#include "app/web_bridge.h"

namespace lumora {

// Initialises GTK when a display can be opened; false means the application runs headless.
bool DesktopAvailable(int& argc, char**& argv);

class DesktopFrontend : public EntryFrontend {
  public:
    // `automation`: a WebDriver session may drive the page (used by the end-to-end tests).
    explicit DesktopFrontend(bool automation);
    ~DesktopFrontend() override;

    void Activate() override;
    void ReportInitFailure(const std::string& message) override;
    bool RecoveryNeedsElevation(AppController& controller, int& exitCode) override;
    void ReportRecoveryFailure(const std::string& message) override;
    void AttachLogger(Logger& logger) override;
    int Run(AppController& controller, const CommandLine& commandLine) override;

  private:
    bool automation;
    Logger* logger = nullptr;
    std::atomic<bool> activationPending{false};
};

// How the desktop application learns and gets the rights to accelerate.
AdministratorRights DesktopRights(AppController& controller);

}  // namespace lumora
