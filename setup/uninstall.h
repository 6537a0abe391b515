#pragma once
// Taking an installation away again: the uninstall, and the move of an earlier installation
// when the application is installed into another folder.

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "setup/launchers.h"

namespace lumora::setup {

// The folder that the install record names; nothing without a readable record.
std::optional<std::filesystem::path> RecordedInstallPath();

// Removes from `folder` every file and link that `package` installs there, then the package's
// folders that are left empty, then `folder` itself when empty. Files the package does not
// hold (added by the user) stay. Answers true when `folder` is gone.
bool RemoveInstalledFiles(const std::filesystem::path& folder,
                          std::span<const unsigned char> package);

// True when an instance of the application runs for this user (it holds its instance lock).
bool ApplicationRunning();

struct UninstallResult {
    std::filesystem::path path;  // the folder the application was removed from
    std::string notice;          // what was left and why; empty when nothing was
};

// Removes the recorded installation: with `removeCertificate`, first the local root (through
// the installed application's --remove-certificate, when the user has one); then the system
// helper placed at install time, the installed files, the launchers, the icons and the record.
// Raises "No installation found", "Vantro Accelerator is running; quit it first" or
// "Cannot remove the local root certificate" with the application's own message, before
// anything is removed.
UninstallResult PerformUninstall(std::span<const unsigned char> package,
                                 const LauncherSources& launchers, bool removeCertificate);

}  // namespace lumora::setup
