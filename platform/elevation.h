#pragma once
// Administrator rights: the test and the elevated restart of the running program.

#include <filesystem>
#include <string>
#include <vector>

namespace lumora::platform {

// True when the process runs with the rights needed to change the hosts file (effective uid 0).
bool IsAdministrator();

// Launches `executable` with `arguments` through the system's elevation prompt (pkexec), passing
// the display variables the new instance needs. Returns once the prompt program is launched; it
// does not wait for the user's answer. Returns false when the prompt program cannot be started.
bool LaunchElevated(const std::filesystem::path& executable,
                    const std::vector<std::string>& arguments);

}  // namespace lumora::platform
