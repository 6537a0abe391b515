#pragma once
// The private working folder of one setup run, in the user's temporary folder.

#include <filesystem>

namespace lumora::setup {

// Creates a new folder "VantroAccelerator-Setup-XXXXXX" (unique name, mode 0700) in $TMPDIR,
// else /tmp. A fresh, unpredictable name keeps other users of a shared /tmp from taking the
// name first or planting links in it. Raises with the system's text.
std::filesystem::path CreateWorkingFolder();

// Deletes the folder with everything in it, ignoring errors.
void RemoveWorkingFolder(const std::filesystem::path& folder);

}  // namespace lumora::setup
