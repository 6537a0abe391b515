#include "app/gtk/tray.h"

#include <libayatana-appindicator/app-indicator.h>

#include "app/dialog_texts.h"

namespace lumora::gtk {
namespace {

// A tray host registers itself with the StatusNotifierWatcher on the session bus.
bool TrayHostPresent() {
    GObjectRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
    if (reply == nullptr) return false;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const bool registered =
        g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return registered;
}

void AddItem(GtkWidget* menu, const char* label, std::function<void()>* action) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                         (*static_cast<std::function<void()>*>(data))();
                     }),
                     action);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
}

}  // namespace

bool Tray::Create(const std::filesystem::path& iconFolder, std::function<void()> open,
                  std::function<void()> exit) {
    if (!TrayHostPresent()) return false;
    onOpen = std::move(open);
    onExit = std::move(exit);
    AppIndicator* created =
        app_indicator_new_with_path("vantro-accelerator", "vantro-accelerator-256",
                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS, iconFolder.c_str());
    indicator.reset(G_OBJECT(created));
    app_indicator_set_title(created, kTrayTip);
    app_indicator_set_attention_icon_full(created, "vantro-accelerator-256", kTrayTip);

    menu = gtk_menu_new();
    AddItem(menu, kTrayOpen, &onOpen);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    AddItem(menu, kTrayExit, &onExit);
    gtk_widget_show_all(menu);
    app_indicator_set_menu(created, GTK_MENU(menu));
    // A middle click (or the host's primary action) opens the window like the first item.
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    app_indicator_set_secondary_activate_target(created, GTK_WIDGET(items->data));
    g_list_free(items);
    app_indicator_set_status(created, APP_INDICATOR_STATUS_ACTIVE);
    return true;
}

Tray::~Tray() {
    if (indicator) {
        app_indicator_set_status(APP_INDICATOR(indicator.get()), APP_INDICATOR_STATUS_PASSIVE);
    }
}

}  // namespace lumora::gtk
