#include "setup/perform_install.h"

#include <array>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "setup/package_archive.h"
#include "setup/system_helper.h"
#include "setup/uninstall.h"
#include "setup/user_folders.h"

namespace lumora::setup {
namespace {

namespace fs = std::filesystem;

constexpr std::array<const char*, 4> kRequiredEntries = {"VantroAccelerator", "ui/index.html",
                                                         "appsettings.json", "version.txt"};
// The configuration a user may have edited: an upgrade keeps the installed copies.
constexpr std::array<const char*, 3> kProtectedFiles = {"appsettings.json", "steam-rules.json",
                                                        "cdn-ip-pools.json"};

// Replaces `to` with a copy of `from` through a new file beside it and a rename, so that a
// program running from the old file keeps it and no reader sees a half-written file.
void ReplaceFile(const fs::path& from, const fs::path& to) {
    const fs::path partial = to.parent_path() / ("." + to.filename().native() + ".vantro-new");
    std::error_code error;
    fs::remove(partial, error);
    fs::copy_file(from, partial, fs::copy_options::overwrite_existing);
    fs::rename(partial, to);
}

// Copies every file and folder of `source` into `target`, overwriting files of the same name
// and leaving any others in place.
void CopyOver(const fs::path& source, const fs::path& target) {
    fs::create_directories(target);
    for (auto it = fs::recursive_directory_iterator(source);
         it != fs::recursive_directory_iterator(); ++it) {
        const fs::path destination = target / fs::relative(it->path(), source);
        if (it->is_symlink()) {
            std::error_code error;
            fs::remove(destination, error);
            fs::copy_symlink(it->path(), destination);
        } else if (it->is_directory()) {
            fs::create_directories(destination);
        } else {
            ReplaceFile(it->path(), destination);
        }
    }
}

void WriteRecord(const fs::path& target, const std::string& version) {
    const fs::path folder = ConfigHome() / kInstallRecordFolder;
    fs::create_directories(folder);
    std::ofstream out(folder / kInstallRecordFile, std::ios::binary | std::ios::trunc);
    out << InstallRecordText(target, version);
    out.close();
    if (!out) throw std::runtime_error("cannot write " + (folder / kInstallRecordFile).native());
}

// The recorded installation when it is in another folder than `target` and still there.
std::optional<fs::path> EarlierInstallation(const fs::path& target) {
    const auto recorded = RecordedInstallPath();
    std::error_code error;
    if (!recorded || !fs::is_directory(*recorded, error)) return std::nullopt;
    if (*recorded == target.lexically_normal() || fs::equivalent(*recorded, target, error)) {
        return std::nullopt;
    }
    return recorded;
}

// The user's configuration of the earlier installation, for a target that has none yet.
void CarryConfiguration(const fs::path& previous, const fs::path& target) {
    for (const char* name : kProtectedFiles) {
        if (fs::is_regular_file(previous / name) && !fs::exists(target / name)) {
            fs::create_directories(target);
            fs::copy_file(previous / name, target / name);
        }
    }
}

}  // namespace

std::string InstallRecordText(const std::filesystem::path& target, const std::string& version) {
    nlohmann::json record = {{"InstallPath", target.native()}, {"Version", version}};
    return record.dump(2);
}

std::optional<std::filesystem::path> PerformInstall(const std::filesystem::path& target,
                                                    bool desktopShortcut,
                                                    const std::filesystem::path& workingFolder,
                                                    const InstallSources& sources) {
    const fs::path staging = workingFolder / "staging";
    fs::remove_all(staging);
    const fs::path source = staging / "VantroAccelerator";
    try {
        ExtractZip(sources.package, staging);
        for (const char* entry : kRequiredEntries) {
            if (!fs::is_regular_file(source / entry)) {
                throw std::runtime_error(std::string("invalid package: no ") + entry);
            }
        }
    } catch (const std::exception& error) {
        throw InstallStepFailed(error.what());
    }
    RequireRuntimeLibraries(sources.runtimeLibraries);
    const auto previous = EarlierInstallation(target);
    try {
        if (previous) CarryConfiguration(*previous, target);
        for (const char* name : kProtectedFiles) {
            if (fs::exists(target / name) && fs::exists(source / name)) fs::remove(source / name);
        }
        CopyOver(source, target);
        WriteRecord(target, sources.version);
    } catch (const std::exception& error) {
        throw InstallStepFailed(error.what());
    }
    InstallLaunchers(target, desktopShortcut, sources.launchers);
    if (previous) {
        // The new installation is complete; a failure here only leaves the old files.
        try {
            RemoveInstalledFiles(*previous, sources.package);
        } catch (const std::exception&) {
        }
    }
    return previous;
}

InstallReport InstallApplication(const std::filesystem::path& target, bool desktopShortcut,
                                 const std::filesystem::path& workingFolder,
                                 const InstallSources& sources) {
    InstallReport report;
    report.replaced = PerformInstall(target, desktopShortcut, workingFolder, sources);
    if (const auto files = SystemHelperFilesOf(sources.package, sources.policy)) {
        report.notice = InstallSystemHelper(*files, workingFolder);
    }
    return report;
}

}  // namespace lumora::setup
