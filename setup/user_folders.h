#pragma once
// The current user's folders that an installation writes to, found the way the desktop finds
// them (XDG base directories and the user-dirs file), so tests redirect them through HOME and
// the XDG variables.

#include <filesystem>

namespace lumora::setup {

// $HOME, else the home folder of the password database. Raises "Cannot locate shortcut folder".
std::filesystem::path HomeFolder();

// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
std::filesystem::path DataHome();

// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
std::filesystem::path ConfigHome();

// The application's own per-user data folder: "Lumora" in $LOCALAPPDATA when set, else in
// DataHome(), as the application finds it.
std::filesystem::path ApplicationDataFolder();

// The desktop folder named by XDG_DESKTOP_DIR in the user-dirs file of ConfigHome(), else
// ~/Desktop.
std::filesystem::path DesktopFolder();

}  // namespace lumora::setup
