#pragma once
// Unpacking the application package, a ZIP archive held in memory, with libarchive.

#include <filesystem>
#include <span>

namespace lumora::setup {

// Unpacks every entry of the ZIP archive `package` below `destination` (created when missing),
// keeping the entries' permission bits. Entries that would land outside `destination` (absolute
// names, "..", links pointing out) are refused. Raises with libarchive's text on any failure.
void ExtractZip(std::span<const unsigned char> package, const std::filesystem::path& destination);

}  // namespace lumora::setup
