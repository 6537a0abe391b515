#include "tests/helper/helper_test_env.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace lumora::test {

AsDesktopUser::AsDesktopUser() {
    if (::setegid(kDesktopGid) != 0 || ::seteuid(kDesktopUid) != 0) {
        throw std::runtime_error(std::string("cannot become the desktop user: ") +
                                 std::strerror(errno));
    }
}

AsDesktopUser::~AsDesktopUser() {
    if (::seteuid(0) != 0 || ::setegid(0) != 0) std::abort();
}

std::filesystem::path BuiltHelper() {
    return std::filesystem::path(LUMORA_APP_DIR) / "vantro-privileged-helper";
}

std::optional<platform::HelperProcess> StartHelperAsRoot() {
    // env(1) runs the helper unchanged: root, the test's environment.
    platform::OverrideElevationProgramForTesting("/usr/bin/env");
    auto process = platform::StartElevatedHelper(BuiltHelper());
    platform::OverrideElevationProgramForTesting(std::nullopt);
    return process;
}

void GiveFoldersToDesktopUser(const std::filesystem::path& root,
                              const std::vector<std::string>& names) {
    std::filesystem::permissions(root, std::filesystem::perms(0755));
    for (const auto& name : names) {
        const auto folder = root / name;
        std::filesystem::create_directories(folder);
        if (::chown(folder.c_str(), kDesktopUid, kDesktopGid) != 0) {
            throw std::runtime_error("chown " + folder.string());
        }
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
            if (::lchown(entry.path().c_str(), kDesktopUid, kDesktopGid) != 0) {
                throw std::runtime_error("chown " + entry.path().string());
            }
        }
    }
}

void BindMount(const std::filesystem::path& source, const std::filesystem::path& target) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        throw std::runtime_error("bind mount over " + target.string() + ": " +
                                 std::strerror(errno));
    }
}

}  // namespace lumora::test
