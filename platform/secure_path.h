#pragma once
// Whether a file can be changed by no one but the system administrator: the test a program must
// pass before it is run with administrator rights.

#include <filesystem>

namespace lumora::platform {

// True when `path` (absolute) names a regular file that only root can replace or change: the
// file and every folder on the way from "/" are owned by root and writable by neither their
// group nor others, and every symbolic link on the way is root's and leads to such a place. A
// root-owned folder that others may write but whose sticky bit keeps them from renaming or
// removing root's entries (as /tmp) counts as safe on the way. Never raises: anything that
// cannot be checked answers false.
bool IsRootControlled(const std::filesystem::path& path) noexcept;

// The file alone, not the folders on its way: true when `path` names a regular file (not a
// symbolic link) owned by root that neither its group nor others may write. Never raises.
bool IsRootOwnedFile(const std::filesystem::path& path) noexcept;

}  // namespace lumora::platform
