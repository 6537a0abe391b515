#pragma once
// Where the per-user data and the running program live, as the operating system reports them.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace lumora::platform {

// The base folder for per-user application data: LOCALAPPDATA when set and non-empty, else
// XDG_DATA_HOME, else HOME/.local/share. Empty when none of them is available.
std::optional<std::filesystem::path> LocalAppDataBase();

// Full path of the running executable (or, for tests, of the injected one). Empty when the
// system reports no name.
std::optional<std::filesystem::path> ExecutablePath();

// Test seam: makes ExecutablePath answer `path` (a file inside the injected application folder);
// an empty value restores the real answer. Not thread safe; call before starting threads.
void OverrideExecutablePathForTesting(std::optional<std::filesystem::path> path);

// The operating system's identifier of the calling thread.
std::uint64_t CurrentThreadId();

}  // namespace lumora::platform
