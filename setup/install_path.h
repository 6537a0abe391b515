#pragma once
// The install location: checking a typed or chosen path and completing it with the program
// folder. Pure text work, no file-system access.

#include <filesystem>
#include <string_view>

namespace lumora::setup {

// The folder every installation ends in.
inline constexpr std::string_view kProgramFolder = "VantroAccelerator";

// Trailing blanks and tabs removed, "." and ".." collapsed, then completed by WithProgramFolder.
// Raises "安装路径无效" for a path that is empty after trimming or holds a NUL, and
// "请选择有效的绝对安装路径" for a path that does not start at the root "/".
std::filesystem::path ValidateInstallPath(std::string_view text);

// The normalised path whose last folder is "VantroAccelerator" (in any letter case); a path
// ending in another folder, or the root, gets that folder appended.
std::filesystem::path WithProgramFolder(const std::filesystem::path& path);

}  // namespace lumora::setup
