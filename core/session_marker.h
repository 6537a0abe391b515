#pragma once
// The session marker: a small file that exists while acceleration runs, so that the next launch
// notices an exit that left the hosts file pointing at a proxy that no longer runs.

#include <filesystem>

namespace lumora {

// Full path of the session marker "acceleration-session.json" in the data root (created when
// missing). Raises "无法确定用户数据目录".
std::filesystem::path SessionFile();

// Writes the marker (this process's id in it), readable by its owner only. Raises when the file
// cannot be written.
void WriteSessionMarker();

// Deletes the marker. Deletion errors are ignored: a marker left behind only makes the next
// launch recover again.
void DeleteSessionMarker() noexcept;

}  // namespace lumora
