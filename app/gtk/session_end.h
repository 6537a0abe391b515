#pragma once
// Notices the end of the desktop session: logind's PrepareForShutdown(true) (under a delay
// inhibitor, so the restore finishes before the machine goes down) and SIGTERM, SIGHUP and
// SIGINT. Each runs `onEnd` on the UI thread; the receiver makes sure it acts once.

#include <gio/gio.h>

#include <functional>

#include "desktop/gtk/gobject_holders.h"

namespace lumora::gtk {

class SessionEndWatch {
  public:
    explicit SessionEndWatch(std::function<void()> onEnd);
    ~SessionEndWatch();
    SessionEndWatch(const SessionEndWatch&) = delete;
    SessionEndWatch& operator=(const SessionEndWatch&) = delete;

    // Lets the system go on with the shutdown (closes the inhibitor).
    void Release();

  private:
    void TakeInhibitor();

    std::function<void()> onEnd;
    GObjectRef<GDBusConnection> systemBus;
    guint subscription = 0;
    guint signalSources[3] = {};
    int inhibitor = -1;
};

}  // namespace lumora::gtk
