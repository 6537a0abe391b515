#pragma once
// The current user's own folders as the system knows them, for code that finds the rest of its
// folders itself (from the environment, the XDG rules).

#include <filesystem>
#include <optional>
#include <string_view>

namespace lumora::platform {

// The home folder of the current user's account (the password database), ignoring HOME; empty
// when the account names none or a relative one.
std::optional<std::filesystem::path> AccountHomeFolder();

// A folder for run-time files (locks, sockets) that only the current user may enter:
// $XDG_RUNTIME_DIR when it is an absolute path, else "<name>-<user id>" in /tmp, created with
// mode 0700 and taken only when it is a real folder of this user closed to everyone else (another
// user may have made the name first). Empty when there is no such folder.
std::filesystem::path PrivateRuntimeFolder(std::string_view name);

}  // namespace lumora::platform
