#pragma once
// Launchers the user's desktop may run: file managers that show the desktop run a launcher
// placed there only when its owner marked it trusted.

#include <filesystem>

namespace lumora::platform {

// Marks the launcher file as trusted by its owner (on Linux a GIO metadata attribute, kept by
// the desktop's metadata service). Without such a service nothing happens. Never raises.
void MarkLauncherTrusted(const std::filesystem::path& file) noexcept;

}  // namespace lumora::platform
