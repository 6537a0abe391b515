#pragma once
// A desktop session bus of the test's own (dbus-daemon) with a notification-area host on it: it
// owns the StatusNotifierWatcher name as a desktop panel does, takes the application's
// registration, reads the item's title and menu, and clicks menu items through the menu's
// D-Bus interface, as a panel does when the user picks an item.

#include <gio/gio.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"

namespace lumora::test {

class TrayHost {
  public:
    // Starts the bus in `folder` and takes the watcher name. Raises std::runtime_error.
    explicit TrayHost(const std::filesystem::path& folder);
    ~TrayHost();
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

    // "DBUS_SESSION_BUS_ADDRESS=..." for the application's environment.
    std::string BusVariable() const { return "DBUS_SESSION_BUS_ADDRESS=" + address; }

    // Waits for an item to register; false when none came in time.
    bool WaitForItem(std::chrono::seconds timeout);
    // The item's "Title" property.
    std::string ItemTitle();
    // Labels of the menu's top-level items, in order (separators have none and are left out).
    std::vector<std::string> MenuLabels();
    // Sends "clicked" for the top-level item with this label. Raises when there is none.
    void ClickMenuItem(const std::string& label);

  private:
    struct MenuItem {
        int id;
        std::string label;
    };
    std::vector<MenuItem> MenuItems();
    GVariant* ItemProperty(const char* name);  // owned by the caller
    void Serve();

    std::filesystem::path socket;
    std::string address;
    std::unique_ptr<ChildProcess> daemon;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* connection = nullptr;
    guint ownerId = 0;
    guint registration = 0;
    std::thread thread;

    std::mutex mutex;
    std::string itemBusName;  // set once an item registered
    std::string itemPath;
};

}  // namespace lumora::test
