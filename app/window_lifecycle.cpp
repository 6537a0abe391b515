#include "app/window_lifecycle.h"

#include "app/dialog_texts.h"

namespace lumora {

WindowLifecycle::WindowLifecycle(WindowHost& window, WebBridge& bridge, AppController& controller,
                                 Logger& logger)
    : window(window), bridge(bridge), controller(controller), logger(logger) {}

void WindowLifecycle::OnCloseRequested() {
    if (sessionEnding || closing) return;  // the window is closing already
    closing = true;
    if (bridge.Busy()) {
        // A start under way gives up (probes, trust-store programs and a password prompt are
        // ended) and is rolled back; the window closes as soon as it has.
        logger.Info(kClosingDuringStartText);
        bridge.AbortStart();
    }
    bridge.WhenIdle([this] {
        try {
            controller.Stop();
        } catch (const std::exception&) {
        }
        window.Destroy(0);
    });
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
