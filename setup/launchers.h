#pragma once
// The desktop launchers of an installation: "vantro-accelerator.desktop" in the user's
// applications folder (the desktop menu), the same file on the desktop when asked, and the
// application icon in the user's hicolor icon theme.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumora::setup {

inline constexpr std::string_view kLauncherName = "vantro-accelerator.desktop";
inline constexpr std::string_view kIconName = "vantro-accelerator";

struct LauncherSources {
    std::string_view entryTemplate;  // the desktop entry with @EXEC@ and @PATH@ in it
    std::vector<std::pair<int, std::span<const unsigned char>>> icons;  // size, PNG bytes
};

// The desktop entry for the application installed in `installPath`: @EXEC@ becomes the quoted
// executable and @PATH@ the folder, both escaped so that every folder name survives.
std::string DesktopEntryText(std::string_view entryTemplate,
                             const std::filesystem::path& installPath);

// Writes the icons, the menu launcher and, with `onDesktop`, the desktop launcher (executable and
// marked trusted, as file managers showing the desktop require). The desktop folder is located
// in any case. Raises "Cannot locate shortcut folder" or "Cannot save shortcut".
void InstallLaunchers(const std::filesystem::path& installPath, bool onDesktop,
                      const LauncherSources& sources);

}  // namespace lumora::setup
