#include "setup/user_folders.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "platform/current_user.h"

namespace lumora::setup {
namespace {

std::filesystem::path AbsoluteVariable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value != '/') return {};
    return value;
}

// The value of one line of the user-dirs file: `NAME="$HOME/Folder"` or `NAME="/absolute"`,
// with backslash escapes inside the quotes. Empty when the line has another form.
std::filesystem::path UserDirValue(const std::string& quoted, const std::filesystem::path& home) {
    if (quoted.size() < 2 || quoted.front() != '"') return {};
    std::string value;
    for (std::size_t i = 1; i < quoted.size(); ++i) {
        const char c = quoted[i];
        if (c == '"') break;
        if (c == '\\' && i + 1 < quoted.size()) {
            value += quoted[++i];
        } else {
            value += c;
        }
    }
    constexpr std::string_view kHome = "$HOME";
    if (value.starts_with(kHome) && (value.size() == kHome.size() || value[kHome.size()] == '/')) {
        return home / value.substr(kHome.size() + (value.size() > kHome.size() ? 1 : 0));
    }
    if (!value.empty() && value.front() == '/') return value;
    return {};
}

}  // namespace

std::filesystem::path HomeFolder() {
    if (auto home = AbsoluteVariable("HOME"); !home.empty()) return home;
    if (auto home = platform::AccountHomeFolder()) return *home;
    throw std::runtime_error("Cannot locate shortcut folder");
}

std::filesystem::path DataHome() {
    if (auto data = AbsoluteVariable("XDG_DATA_HOME"); !data.empty()) return data;
    return HomeFolder() / ".local" / "share";
}

std::filesystem::path ConfigHome() {
    if (auto config = AbsoluteVariable("XDG_CONFIG_HOME"); !config.empty()) return config;
    return HomeFolder() / ".config";
}

std::filesystem::path ApplicationDataFolder() {
    const char* local = std::getenv("LOCALAPPDATA");
    if (local != nullptr && *local != '\0') return std::filesystem::path(local) / "Lumora";
    return DataHome() / "Lumora";
}

std::filesystem::path DesktopFolder() {
    const std::filesystem::path home = HomeFolder();
    std::ifstream file(ConfigHome() / "user-dirs.dirs");
    std::string line;
    constexpr std::string_view kKey = "XDG_DESKTOP_DIR=";
    while (std::getline(file, line)) {
        if (!line.starts_with(kKey)) continue;
        if (auto folder = UserDirValue(line.substr(kKey.size()), home); !folder.empty()) {
            return folder;
        }
    }
    return home / "Desktop";
}

}  // namespace lumora::setup
