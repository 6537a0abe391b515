#include "app/window_lifecycle.h"

#include "app/dialog_texts.h"

namespace lumora {

WindowLifecycle::WindowLifecycle(WindowHost& window, WebBridge& bridge, AppController& controller,
                                 Logger& logger)
    : window(window), bridge(bridge), controller(controller), logger(logger) {}

void WindowLifecycle::OnCloseRequested() {
    if (sessionEnding) return;  // the end of the session closes the window itself
    if (bridge.Busy()) {
        window.ShowMessage(kAppTitle, kBusyClosingText, DialogIcon::Information);
        return;
    }
    try {
        controller.Stop();
    } catch (const std::exception&) {
    }
    window.Destroy(0);
}

void WindowLifecycle::OnTimer() {
    if (controller.IsRunning()) bridge.PostState();
}

void WindowLifecycle::OnEndOfSession() {
    if (sessionEnding) return;
    sessionEnding = true;
    // A start that is under way finishes first (the session manager's delay covers that), so
    // the restore cannot race the start's own hosts-file write.
    bridge.WhenIdle([this] {
        try {
            controller.PrepareForShutdown();
        } catch (const std::exception& error) {
            logger.Error(platform::kSessionEndRestoreFailed, error);
        }
        window.Destroy(0);
    });
}

}  // namespace lumora
