#include "app/gtk/desktop_frontend.h"

#include <gtk/gtk.h>

#include <cstdlib>

#include "app/dialog_texts.h"
#include "app/gtk/main_window.h"
#include "app/gtk/session_end.h"
#include "app/gtk/tray.h"
#include "app/window_lifecycle.h"
#include "base/errors.h"
#include "files/app_files.h"

namespace lumora {
namespace {

// The window of the running application, for activation by a later launch (UI thread only).
gtk::MainWindow* runningWindow = nullptr;

bool HasVariable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

}  // namespace

bool DesktopAvailable(int& argc, char**& argv) {
    if (!HasVariable("DISPLAY") && !HasVariable("WAYLAND_DISPLAY")) return false;
    return gtk_init_check(&argc, &argv) != FALSE;
}

AdministratorRights DesktopRights(AppController& controller) {
    // Root, or the privileged helper started through the system's authentication prompt.
    return {[&controller] { return controller.HasRights(); },
            [&controller] { controller.AcquireRights(); }};
}

DesktopFrontend::DesktopFrontend(bool automation) : automation(automation) {}

DesktopFrontend::~DesktopFrontend() = default;

void DesktopFrontend::Activate() {
    // Called on the single-instance listener thread: the UI thread does the work.
    g_idle_add(
        +[](gpointer) -> gboolean {
            if (runningWindow != nullptr) runningWindow->Present();
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

void DesktopFrontend::ReportInitFailure(const std::string& message) {
    gtk::RunMessageDialog(nullptr, kInitFailedTitle, message, DialogIcon::Error, false);
}

bool DesktopFrontend::RecoveryNeedsElevation(AppController& controller, int&) {
    DesktopRights(controller).acquire();  // a refusal reaches ReportRecoveryFailure
    controller.RecoverIfNeeded();
    return false;
}

void DesktopFrontend::ReportRecoveryFailure(const std::string& message) {
    gtk::RunMessageDialog(nullptr, kRecoveryRightsTitle, message, DialogIcon::Warning, false);
}

void DesktopFrontend::AttachLogger(Logger& appLogger) {
    // Lines go to the page once it exists (Run); until then the log files hold them.
    logger = &appLogger;
}

int DesktopFrontend::Run(AppController& controller, const CommandLine& commandLine) {
    gtk::MainWindowOptions options;
    try {
        const auto folder = ExecutableDirectory();
        options.pageFolder = folder / "ui";
        options.iconFolder = folder / "icons";
        options.webViewData = AppDataRoot() / "webview";
        std::filesystem::create_directories(options.webViewData);
    } catch (const std::exception& error) {
        ReportInitFailure(error.what());
        return 1;
    }
    options.automation = automation;

    gtk::MainWindow window(options);
    WebBridge bridge(window, controller, *logger, DesktopRights(controller));
    WindowLifecycle lifecycle(window, bridge, controller, *logger);
    window.Attach(bridge, lifecycle);
    logger->SetHandler(bridge.LogHandler());

    gtk::Tray tray;
    if (!tray.Create(
            options.iconFolder, [&window] { window.Present(); },
            [&window] { window.RequestClose(); })) {
        logger->Info(kNoTrayText);
    }
    gtk::SessionEndWatch sessionEnd([&lifecycle] { lifecycle.OnEndOfSession(); });

    if (commandLine.start) {
        window.RunOnUiThread([&bridge] {
            try {
                bridge.StartAsync();
            } catch (const std::exception& error) {
                bridge.PostError(error.what());
            }
        });
    }
    runningWindow = &window;
    const int exitCode = window.Run();
    runningWindow = nullptr;
    logger->SetHandler({});
    return exitCode;
}

}  // namespace lumora
