#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/desktop_user.h"

namespace lumora::platform {
namespace {

std::optional<uid_t> UidFromVariable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    const std::string_view text(value);
    unsigned long uid = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), uid);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // A value past the range of uid_t would wrap onto another user (2^32 + 1000 onto 1000);
    // the largest value means "no user" to the system.
    if (uid >= static_cast<unsigned long>(static_cast<uid_t>(-1))) return std::nullopt;
    return static_cast<uid_t>(uid);
}

std::optional<passwd> LookUp(uid_t uid, std::vector<char>& buffer) {
    passwd entry{};
    passwd* found = nullptr;
    buffer.resize(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return entry;
}

}  // namespace

std::optional<DesktopUser> DesktopUserOfRootProcess() {
    if (::geteuid() != 0) return std::nullopt;
    auto uid = UidFromVariable("SUDO_UID");
    if (!uid) uid = UidFromVariable("PKEXEC_UID");
    if (!uid || *uid == 0) return std::nullopt;
    std::vector<char> buffer;
    const auto entry = LookUp(*uid, buffer);
    if (!entry || entry->pw_dir == nullptr || *entry->pw_dir == '\0') return std::nullopt;
    return DesktopUser{entry->pw_uid, entry->pw_gid, entry->pw_dir};
}

std::optional<std::filesystem::path> HomeOfUser(UserId uid) {
    std::vector<char> buffer;
    const auto entry = LookUp(uid, buffer);
    if (!entry || entry->pw_dir == nullptr || *entry->pw_dir == '\0') return std::nullopt;
    return std::filesystem::path(entry->pw_dir);
}

}  // namespace lumora::platform
