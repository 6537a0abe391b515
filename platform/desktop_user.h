#pragma once
// The desktop user on whose behalf a root process runs (started through sudo or pkexec), so
// that per-user things such as the user's browser databases are taken from that user's account
// rather than root's.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace lumora::platform {

// The system's numbers for a user and a group.
using UserId = std::uint32_t;
using GroupId = std::uint32_t;

struct DesktopUser {
    UserId uid = 0;
    GroupId gid = 0;
    std::filesystem::path home;
};

// In a process whose effective user is root: the user named by SUDO_UID, else by PKEXEC_UID,
// when that is a user other than root known to the password database. Empty otherwise.
std::optional<DesktopUser> DesktopUserOfRootProcess();

// The home folder of a user from the password database; empty when unknown.
std::optional<std::filesystem::path> HomeOfUser(UserId uid);

}  // namespace lumora::platform
