#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "platform/browser_databases.h"
#include "platform/certificate_files.h"
#include "platform/desktop_user.h"
#include "platform/system_anchors.h"

namespace lumora::platform {
namespace {

// The home folder whose browsers are meant: HOME, except in a root process started for a
// desktop user (sudo, pkexec) whose HOME is root's own, where it is that user's home.
std::optional<std::filesystem::path> BrowserHome() {
    const char* home = std::getenv("HOME");
    if (::geteuid() == 0) {
        const auto user = DesktopUserOfRootProcess();
        const auto rootHome = HomeOfUser(0);
        if (user && (home == nullptr || *home == '\0' ||
                     (rootHome && std::filesystem::path(home) == *rootHome))) {
            return user->home;
        }
    }
    if (home == nullptr || *home == '\0') return std::nullopt;
    return std::filesystem::path(home);
}

}  // namespace

std::vector<NssDatabase> BrowserNssDatabases() {
    const auto home = BrowserHome();
    if (!home) return {};
    std::error_code error;
    const auto legacy = *home / ".pki" / "nssdb";
    const auto shared = *home / ".local" / "share" / "pki" / "nssdb";
    std::vector<NssDatabase> databases;
    if (std::filesystem::is_directory(legacy, error)) databases.push_back({legacy, false});
    if (std::filesystem::is_directory(shared, error)) databases.push_back({shared, false});
    if (databases.empty()) databases.push_back({shared, true});

    const std::filesystem::path firefoxFolders[] = {
        *home / ".mozilla" / "firefox",
        *home / "snap" / "firefox" / "common" / ".mozilla" / "firefox",
        *home / ".var" / "app" / "org.mozilla.firefox" / ".mozilla" / "firefox",
    };
    for (const auto& folder : firefoxFolders) {
        std::vector<std::filesystem::path> profiles;
        for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error)) {
            std::error_code statusError;
            if (it->is_directory(statusError) &&
                std::filesystem::is_regular_file(it->path() / "cert9.db", statusError)) {
                profiles.push_back(it->path());
            }
        }
        error.clear();
        std::sort(profiles.begin(), profiles.end());
        for (auto& profile : profiles) databases.push_back({std::move(profile), false});
    }
    return databases;
}

std::vector<std::filesystem::path> CreateDatabaseFolders(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> missing;
    for (auto parent = folder; !parent.empty() && parent != parent.root_path();
         parent = parent.parent_path()) {
        std::error_code error;
        if (std::filesystem::exists(parent, error)) break;
        missing.push_back(parent);
    }
    std::vector<std::filesystem::path> created;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
            throw std::runtime_error("cannot create " + it->string());
        }
        created.push_back(*it);
    }
    return created;
}

void HandNewDatabaseToHomeOwner(const std::filesystem::path& database,
                                std::vector<std::filesystem::path> createdFolders) noexcept {
    try {
        if (::geteuid() != 0) return;
        const auto home = BrowserHome();
        struct stat owner {};
        if (!home || ::stat(home->c_str(), &owner) != 0 || owner.st_uid == 0) return;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(database, error)) {
            createdFolders.push_back(entry.path());
        }
        for (const auto& path : createdFolders) {
            if (::lchown(path.c_str(), owner.st_uid, owner.st_gid) != 0) {
                // The database works for root anyway; the user's browser may not be able to
                // change it.
            }
        }
    } catch (...) {
    }
}

std::string CertutilPackage() {
    return CertutilPackageOfDistribution();
}

PrivateTemporaryFile::PrivateTemporaryFile(std::string_view content) {
    std::string name = (std::filesystem::temp_directory_path() / "lumora-root-XXXXXX").string();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot create a temporary file");
    ::close(fd);
    path = name;
    try {
        WriteWholeFile(path, content, 0600);
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        throw;
    }
}

PrivateTemporaryFile::~PrivateTemporaryFile() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace lumora::platform
