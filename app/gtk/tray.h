#pragma once
// The notification-area icon (a StatusNotifierItem through AppIndicator) with the menu "打开
// Vantro 加速器" / "退出". Without a tray host on the session bus there is no icon.

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>

#include "desktop/gtk/gobject_holders.h"

namespace lumora::gtk {

class Tray {
  public:
    // False (and no icon) when the desktop has no tray host.
    bool Create(const std::filesystem::path& iconFolder, std::function<void()> open,
                std::function<void()> exit);
    ~Tray();

  private:
    GObjectRef<GObject> indicator;
    GtkWidget* menu = nullptr;  // owned by the indicator once set
    std::function<void()> onOpen;
    std::function<void()> onExit;
};

}  // namespace lumora::gtk
