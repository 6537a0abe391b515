#include "setup/uninstall.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/process.h"
#include "platform/single_instance.h"
#include "setup/package_archive.h"
#include "setup/perform_install.h"
#include "setup/system_helper.h"
#include "setup/user_folders.h"

namespace lumora::setup {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPackageFolder = "VantroAccelerator/";
constexpr const char* kRootCertificate = "native-root-cert.der";

fs::path RecordFile() {
    return ConfigHome() / kInstallRecordFolder / kInstallRecordFile;
}

// Removes `folder` and then its parents up to (not including) `stop` while they are empty.
void RemoveEmptyFolders(fs::path folder, const fs::path& stop) {
    std::error_code error;
    while (!folder.empty() && folder != stop && folder.has_relative_path() &&
           fs::is_directory(fs::symlink_status(folder, error)) && fs::is_empty(folder, error)) {
        if (!fs::remove(folder, error)) return;
        folder = folder.parent_path();
    }
}

void RemoveFileAndEmptyParents(const fs::path& file, const fs::path& stop) {
    std::error_code error;
    fs::remove(file, error);
    RemoveEmptyFolders(file.parent_path(), stop);
}

// The local root through the installed application, which takes it out of the system anchors
// and the browsers' databases with the rights it asks for itself.
void RemoveCertificate(const fs::path& installPath) {
    std::error_code error;
    if (!fs::exists(ApplicationDataFolder() / kRootCertificate, error)) return;
    const fs::path application = installPath / "VantroAccelerator";
    if (!platform::FindProgram(application.string())) {
        throw std::runtime_error(
            "Cannot remove the local root certificate: " + application.string() + " is missing");
    }
    const platform::CapturedRun result =
        platform::RunProgramCapturing({application.string(), "--remove-certificate"});
    if (!result.started || result.status != 0) {
        throw std::runtime_error("Cannot remove the local root certificate: " +
                                 (result.output.empty()
                                      ? "exit status " + std::to_string(result.status)
                                      : result.output));
    }
}

}  // namespace

std::optional<fs::path> RecordedInstallPath() {
    std::ifstream in(RecordFile(), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    const auto record = nlohmann::json::parse(text.str(), nullptr, false);
    if (!record.is_object()) return std::nullopt;
    const auto path = record.find("InstallPath");
    if (path == record.end() || !path->is_string()) return std::nullopt;
    const fs::path folder = path->get<std::string>();
    if (!folder.is_absolute()) return std::nullopt;
    return folder.lexically_normal();
}

bool RemoveInstalledFiles(const fs::path& folder, std::span<const unsigned char> package) {
    std::vector<fs::path> folders;
    std::error_code error;
    for (const std::string& name : ZipEntryNames(package)) {
        if (!name.starts_with(kPackageFolder)) continue;
        const fs::path relative = fs::path(name.substr(kPackageFolder.size())).lexically_normal();
        if (relative.empty() || relative.native() == "." || *relative.begin() == "..") continue;
        const fs::path item = folder / relative;
        if (!name.ends_with("/") && !fs::is_directory(fs::symlink_status(item, error))) {
            fs::remove(item, error);
        }
        // The folders on the way, also where the archive has no entry of their own.
        for (fs::path parent = name.ends_with("/") ? relative : relative.parent_path();
             !parent.empty(); parent = parent.parent_path()) {
            folders.push_back(folder / parent);
        }
    }
    // The deepest folders first, so that a parent is empty when its turn comes.
    std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
        return a.native().size() > b.native().size();
    });
    for (const auto& item : folders) {
        if (fs::is_directory(fs::symlink_status(item, error)) && fs::is_empty(item, error)) {
            fs::remove(item, error);
        }
    }
    if (fs::is_directory(fs::symlink_status(folder, error)) && fs::is_empty(folder, error)) {
        fs::remove(folder, error);
    }
    return !fs::exists(fs::symlink_status(folder, error));
}

bool ApplicationRunning() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // The application's lock, held while an instance runs.
    if (runtime != nullptr && *runtime == '/' && platform::SingleInstance::IsHeld(runtime)) {
        return true;
    }
    return platform::SingleInstance::IsHeld(ApplicationDataFolder());
}

UninstallResult PerformUninstall(std::span<const unsigned char> package,
                                 const LauncherSources& launchers, bool removeCertificate) {
    const auto installPath = RecordedInstallPath();
    if (!installPath) throw std::runtime_error("No installation found");
    if (ApplicationRunning()) {
        throw std::runtime_error("Vantro Accelerator is running; quit it first");
    }
    if (removeCertificate) RemoveCertificate(*installPath);

    UninstallResult result{*installPath, RemoveSystemHelper()};
    if (!RemoveInstalledFiles(*installPath, package)) {
        if (!result.notice.empty()) result.notice += "\n";
        result.notice += "安装文件夹中不属于安装包的文件已保留：" + installPath->string();
    }
    const fs::path dataHome = DataHome();
    RemoveFileAndEmptyParents(dataHome / "applications" / kLauncherName, dataHome);
    std::error_code error;
    fs::remove(DesktopFolder() / kLauncherName, error);
    for (const auto& [size, png] : launchers.icons) {
        const std::string sizeFolder = std::to_string(size) + "x" + std::to_string(size);
        RemoveFileAndEmptyParents(dataHome / "icons" / "hicolor" / sizeFolder / "apps" /
                                      (std::string(kIconName) + ".png"),
                                  dataHome);
    }
    RemoveFileAndEmptyParents(RecordFile(), ConfigHome());
    return result;
}

}  // namespace lumora::setup
