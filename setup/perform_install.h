#pragma once
// The installation procedure: unpack the application package into the working folder, check
// it, copy it over the install folder keeping the user's configuration, record the install and
// write the launchers. Per user, no administrator rights; a running copy is not stopped (files
// are replaced by renaming, so it keeps the ones it has open).

#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "setup/launchers.h"
#include "setup/runtime_libraries.h"

namespace lumora::setup {

// The file that records an installation, below ConfigHome().
inline constexpr const char* kInstallRecordFolder = "VantroAccelerator";
inline constexpr const char* kInstallRecordFile = "install.json";

// A failed unpacking, check, copy or record: the user sees the fixed text, the cause (the
// library's or the file system's text) is kept for the command line.
class InstallStepFailed : public std::runtime_error {
  public:
    explicit InstallStepFailed(std::string cause)
        : std::runtime_error("Install helper failed"), cause(std::move(cause)) {}
    const std::string& Cause() const { return cause; }

  private:
    std::string cause;
};

struct InstallSources {
    std::span<const unsigned char> package;        // ZIP, entries under "VantroAccelerator/"
    std::vector<RuntimeLibrary> runtimeLibraries;  // what the application needs to start
    LauncherSources launchers;
    std::string version;      // recorded as "Version"
    std::string_view policy;  // the polkit action of the system helper
};

// What an installation tells the user besides its path.
struct InstallReport {
    std::optional<std::filesystem::path> replaced;  // an earlier installation that moved here
    std::string notice;  // why acceleration cannot run yet (system helper); empty when it can
};

// Installs into `target` (a result of ValidateInstallPath), using `workingFolder` for the
// unpacked package ("staging", emptied first). Blocks until done; call it from one thread at a
// time per working folder. Raises, on the first failure: "Install helper failed" when the
// package is incomplete or cannot be unpacked, copied or recorded (nothing is copied when the
// package is incomplete), the missing-libraries text when the application could not start here,
// and the launcher failures of InstallLaunchers.
//
// When the record names an installation in another folder, the new one is a move: the user's
// configuration files come along (where the target has none) and, once the new installation
// is complete, the earlier folder's packaged files are removed. Answers that earlier folder.
std::optional<std::filesystem::path> PerformInstall(const std::filesystem::path& target,
                                                    bool desktopShortcut,
                                                    const std::filesystem::path& workingFolder,
                                                    const InstallSources& sources);

// PerformInstall, then the system helper of the package through the administrator step.
InstallReport InstallApplication(const std::filesystem::path& target, bool desktopShortcut,
                                 const std::filesystem::path& workingFolder,
                                 const InstallSources& sources);

// The install.json text: {"InstallPath": target, "Version": version}, keys in order, 2-space
// indent, no trailing newline.
std::string InstallRecordText(const std::filesystem::path& target, const std::string& version);

}  // namespace lumora::setup
