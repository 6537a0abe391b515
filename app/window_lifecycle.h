#pragma once
// What the main window does on a close request, on its 2-second timer and at the end of the
// desktop session, apart from how the window is drawn. UI thread only.

#include "app/web_bridge.h"
#include "app/window_host.h"
#include "core/app_controller.h"
#include "files/logger.h"

namespace lumora {

class WindowLifecycle {
  public:
    WindowLifecycle(WindowHost& window, WebBridge& bridge, AppController& controller,
                    Logger& logger);

    // The close button, the page's "close" and the tray's "退出": a start under way is given up
    // first; then acceleration stops (a failure is ignored: the marker stays and the next
    // launch recovers) and the window is destroyed.
    void OnCloseRequested();
    // Timer tick: publishes state while acceleration runs, so health texts update.
    void OnTimer();
    // The session ends (logind's PrepareForShutdown, SIGTERM, SIGHUP): once only, after a
    // running start has finished, acceleration stops and the window is destroyed.
    void OnEndOfSession();

  private:
    WindowHost& window;
    WebBridge& bridge;
    AppController& controller;
    Logger& logger;
    bool sessionEnding = false;
    bool closing = false;
};

}  // namespace lumora
