#include "app/gtk/session_end.h"

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

namespace lumora::gtk {
namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kLoginManager = "org.freedesktop.login1.Manager";

}  // namespace

SessionEndWatch::SessionEndWatch(std::function<void()> end) : onEnd(std::move(end)) {
    int index = 0;
    for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
        signalSources[index++] = g_unix_signal_add(
            signal,
            +[](gpointer self) -> gboolean {
                auto& watch = *static_cast<SessionEndWatch*>(self);
                watch.onEnd();
                return G_SOURCE_CONTINUE;
            },
            this);
    }

    systemBus.reset(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
    if (!systemBus) return;  // no logind here (containers, tests): the signals remain
    subscription = g_dbus_connection_signal_subscribe(
        systemBus.get(), kLogin, kLoginManager, "PrepareForShutdown", kLoginPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
            GVariant* parameters, gpointer self) {
            gboolean starting = FALSE;
            g_variant_get(parameters, "(b)", &starting);
            if (starting) static_cast<SessionEndWatch*>(self)->onEnd();
        },
        this, nullptr);
    TakeInhibitor();
}

SessionEndWatch::~SessionEndWatch() {
    for (const guint source : signalSources) {
        if (source != 0) g_source_remove(source);
    }
    if (subscription != 0) g_dbus_connection_signal_unsubscribe(systemBus.get(), subscription);
    Release();
}

// A delay inhibitor: logind waits (up to its InhibitDelayMaxSec) until the descriptor is
// closed, which happens when the restore is done or the process ends.
void SessionEndWatch::TakeInhibitor() {
    GUnixFDList* descriptors = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        systemBus.get(), kLogin, kLoginPath, kLoginManager, "Inhibit",
        g_variant_new("(ssss)", "shutdown", "Vantro 加速器", "停止加速并恢复 hosts", "delay"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &descriptors, nullptr,
        nullptr);
    if (reply != nullptr && descriptors != nullptr) {
        gint32 index = -1;
        g_variant_get(reply, "(h)", &index);
        inhibitor = g_unix_fd_list_get(descriptors, index, nullptr);
    }
    if (reply != nullptr) g_variant_unref(reply);
    if (descriptors != nullptr) g_object_unref(descriptors);
}

void SessionEndWatch::Release() {
    if (inhibitor >= 0) ::close(inhibitor);
    inhibitor = -1;
}

}  // namespace lumora::gtk
