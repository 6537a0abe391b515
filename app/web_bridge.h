#pragma once
// The native side of the page: carries out the page's actions against the controller and the
// window, publishes state, health, log lines and errors to the page, and owns the start request
// (elevation question, first-use consent, the start worker) and the `busy` flag.
//
// Threads: everything runs on the UI thread except the log handler (any thread) and the start
// worker, which reach the UI thread only through WindowHost::RunOnUiThread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/window_host.h"
#include "core/app_controller.h"
#include "files/logger.h"

namespace lumora {

// How the bridge learns and gets the rights to accelerate.
struct AdministratorRights {
    std::function<bool()> present;
    // Blocks until the rights are there (the user answered the system's authentication prompt);
    // raises "用户取消管理员授权" when they were refused. Runs on the start worker.
    std::function<void()> acquire;
};

class WebBridge {
  public:
    WebBridge(WindowHost& window, AppController& controller, Logger& logger,
              AdministratorRights rights);
    // Waits for a start worker still running (the controller must outlive it).
    ~WebBridge();
    WebBridge(const WebBridge&) = delete;
    WebBridge& operator=(const WebBridge&) = delete;

    // Carries out one page message (JSON text). Every failure becomes an "error" message.
    void HandleMessage(const std::string& text);
    // The start request: elevation, consent, then the worker. Raises when the consent cannot be
    // saved (busy stays clear then).
    void StartAsync();
    // Sends "state" and then "health".
    void PostState();
    void PostError(const std::string& message);

    // A handler for Logger::SetHandler: hands each line to the UI thread, which sends it as a
    // "log" message. Never blocks.
    Logger::Handler LogHandler();

    // A user-started start or stop is being carried out.
    bool Busy() const { return busy; }
    // Makes a start under way give up as soon as it can (also an authentication prompt that
    // still waits); its end is published as usual.
    void AbortStart() { controller.AbortStart(); }
    // Runs `task` now when not busy, else as soon as the running start has finished and its
    // result was published (used by the end of the session).
    void WhenIdle(std::function<void()> task);

  private:
    void Stop();
    void FinishStart(std::optional<std::string> failure, const std::string& cause);
    void RunStartWorker(bool acquireRights);

    WindowHost& window;
    AppController& controller;
    Logger& logger;
    AdministratorRights rights;
    bool busy = false;
    std::thread worker;
    std::function<void()> idleTask;
};

}  // namespace lumora
