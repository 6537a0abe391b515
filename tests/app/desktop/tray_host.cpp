#include "tests/app/desktop/tray_host.h"

#include <stdexcept>

namespace lumora::test {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

constexpr const char* kWatcherXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

struct VariantDeleter {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

std::runtime_error DbusError(const std::string& what, GError* error) {
    std::string text = what + ": " + (error != nullptr ? error->message : "failed");
    if (error != nullptr) g_error_free(error);
    return std::runtime_error(text);
}

}  // namespace

TrayHost::TrayHost(const std::filesystem::path& folder)
    : socket(folder / "session-bus"), address("unix:path=" + (folder / "session-bus").string()) {
    daemon = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                 "--print-address", "--address=" + address},
        std::vector<std::string>{"PATH=/usr/bin:/bin"}, folder / "dbus-daemon.log");
    // The daemon prints its address once it accepts connections (its socket file exists a
    // moment earlier, between bind and listen).
    if (!daemon->Started() || !daemon->WaitForOutput("unix:path=", std::chrono::seconds(60))) {
        throw std::runtime_error("dbus-daemon did not start: " + daemon->Output());
    }
    GError* error = nullptr;
    connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr) throw DbusError("session bus", error);

    // Method calls and name events are dispatched in this context, on the host's own thread.
    context = g_main_context_new();
    loop = g_main_loop_new(context, FALSE);
    g_main_context_push_thread_default(context);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
            auto& host = *static_cast<TrayHost*>(self);
            if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
                const gchar* service = nullptr;
                g_variant_get(parameters, "(&s)", &service);
                std::lock_guard lock(host.mutex);
                // The item names either its object path (on the caller's connection) or a bus
                // name (with the standard path).
                if (service[0] == '/') {
                    host.itemBusName = sender;
                    host.itemPath = service;
                } else {
                    host.itemBusName = service;
                    host.itemPath = "/StatusNotifierItem";
                }
            }
            g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
            GError**, gpointer self) -> GVariant* {
            auto& host = *static_cast<TrayHost*>(self);
            if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) {
                return g_variant_new_boolean(TRUE);
            }
            if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
            std::lock_guard lock(host.mutex);
            GVariantBuilder items;
            g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
            if (!host.itemBusName.empty()) {
                g_variant_builder_add(&items, "s", (host.itemBusName + host.itemPath).c_str());
            }
            return g_variant_builder_end(&items);
        },
        nullptr,
        {}};
    registration = g_dbus_connection_register_object(connection, kWatcherPath,
                                                     node->interfaces[0], &vtable, this, nullptr,
                                                     &error);
    g_dbus_node_info_unref(node);
    if (registration == 0) {
        g_main_context_pop_thread_default(context);
        throw DbusError("watcher object", error);
    }
    ownerId = g_bus_own_name_on_connection(connection, kWatcherName, G_BUS_NAME_OWNER_FLAGS_NONE,
                                           nullptr, nullptr, nullptr, nullptr);
    g_main_context_pop_thread_default(context);
    thread = std::thread([this] { Serve(); });
    // The name is taken once the host's loop has run the request.
    if (!WaitUntil(
            [this] {
                Variant reply(g_dbus_connection_call_sync(
                    connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                    "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kWatcherName),
                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
                gboolean owned = FALSE;
                if (reply) g_variant_get(reply.get(), "(b)", &owned);
                return owned == TRUE;
            },
            std::chrono::seconds(60))) {
        throw std::runtime_error("the watcher name was not taken");
    }
}

TrayHost::~TrayHost() {
    if (thread.joinable()) {
        g_main_loop_quit(loop);
        thread.join();
    }
    g_main_context_push_thread_default(context);
    if (ownerId != 0) g_bus_unown_name(ownerId);
    if (registration != 0) g_dbus_connection_unregister_object(connection, registration);
    if (connection != nullptr) {
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    }
    // Let the pending callbacks of the connection run down before the context goes.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    if (loop != nullptr) g_main_loop_unref(loop);
    if (context != nullptr) g_main_context_unref(context);
}

void TrayHost::Serve() {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
}

bool TrayHost::WaitForItem(std::chrono::seconds timeout) {
    return WaitUntil(
        [this] {
            std::lock_guard lock(mutex);
            return !itemBusName.empty();
        },
        timeout);
}

GVariant* TrayHost::ItemProperty(const char* name) {
    std::string busName, path;
    {
        std::lock_guard lock(mutex);
        busName = itemBusName;
        path = itemPath;
    }
    GError* error = nullptr;
    Variant reply(g_dbus_connection_call_sync(
        connection, busName.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kItemInterface, name), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error));
    if (!reply) throw DbusError(std::string("item property ") + name, error);
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    return value;
}

std::string TrayHost::ItemTitle() {
    Variant value(ItemProperty("Title"));
    return g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)
               ? g_variant_get_string(value.get(), nullptr)
               : "";
}

std::vector<TrayHost::MenuItem> TrayHost::MenuItems() {
    Variant menuPath(ItemProperty("Menu"));
    std::string busName;
    {
        std::lock_guard lock(mutex);
        busName = itemBusName;
    }
    GError* error = nullptr;
    const gchar* const properties[] = {"label", nullptr};
    Variant reply(g_dbus_connection_call_sync(
        connection, busName.c_str(), g_variant_get_string(menuPath.get(), nullptr),
        kMenuInterface, "GetLayout", g_variant_new("(ii^as)", 0, -1, properties),
        G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error));
    if (!reply) throw DbusError("menu layout", error);
    std::vector<MenuItem> items;
    Variant layout(g_variant_get_child_value(reply.get(), 1));
    Variant children(g_variant_get_child_value(layout.get(), 2));
    for (gsize index = 0; index < g_variant_n_children(children.get()); ++index) {
        Variant boxed(g_variant_get_child_value(children.get(), index));
        Variant child(g_variant_get_variant(boxed.get()));
        gint32 id = 0;
        const gchar* label = nullptr;
        Variant itemProperties(g_variant_get_child_value(child.get(), 1));
        g_variant_get_child(child.get(), 0, "i", &id);
        if (g_variant_lookup(itemProperties.get(), "label", "&s", &label)) {
            items.push_back({id, label});
        }
    }
    return items;
}

std::vector<std::string> TrayHost::MenuLabels() {
    std::vector<std::string> labels;
    for (const auto& item : MenuItems()) labels.push_back(item.label);
    return labels;
}

void TrayHost::ClickMenuItem(const std::string& label) {
    Variant menuPath(ItemProperty("Menu"));
    std::string busName;
    {
        std::lock_guard lock(mutex);
        busName = itemBusName;
    }
    for (const auto& item : MenuItems()) {
        if (item.label != label) continue;
        GError* error = nullptr;
        Variant reply(g_dbus_connection_call_sync(
            connection, busName.c_str(), g_variant_get_string(menuPath.get(), nullptr),
            kMenuInterface, "Event",
            g_variant_new("(isvu)", item.id, "clicked", g_variant_new_int32(0), 0u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error));
        if (!reply) throw DbusError("menu click", error);
        return;
    }
    throw std::runtime_error("no tray menu item " + label);
}

}  // namespace lumora::test
