#pragma once
// The Debian libraries the installed application loads, and the check that they are present
// before anything is copied.

#include <string>
#include <string_view>
#include <vector>

namespace lumora::setup {

struct RuntimeLibrary {
    std::string soname;      // "libcurl.so.4"
    std::string debPackage;  // "libcurl4"; empty when the build could not tell
};

// Reads the build's list: one library a line, the soname and the package separated by a blank.
std::vector<RuntimeLibrary> ParseRuntimeLibraries(std::string_view text);

// The libraries of `libraries` that the dynamic loader cannot load.
std::vector<RuntimeLibrary> MissingRuntimeLibraries(const std::vector<RuntimeLibrary>& libraries);

// The failure text for missing libraries: the packages (or sonames when the package is unknown)
// and the one command that adds them.
std::string MissingLibrariesMessage(const std::vector<RuntimeLibrary>& missing);

// Raises MissingLibrariesMessage when one of `libraries` cannot be loaded.
void RequireRuntimeLibraries(const std::vector<RuntimeLibrary>& libraries);

}  // namespace lumora::setup
