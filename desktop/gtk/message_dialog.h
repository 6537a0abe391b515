#pragma once
// The native message box of both windows.

#include <gtk/gtk.h>

#include <string>

namespace lumora::gtk {

// Modal message box with OK (or OK and Cancel); `parent` may be null. `text` must be UTF-8.
// Answers true for OK.
bool RunModalMessage(GtkWindow* parent, const std::string& title, const std::string& text,
                     GtkMessageType type, bool okCancel);

}  // namespace lumora::gtk
