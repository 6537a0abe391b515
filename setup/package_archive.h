#pragma once
// Unpacking the application package, a ZIP archive held in memory, with libarchive.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::setup {

// Unpacks every entry of the ZIP archive `package` below `destination` (created when missing),
// keeping the entries' permission bits. Entries that would land outside `destination` (absolute
// names, "..", links pointing out) are refused. Raises with libarchive's text on any failure.
void ExtractZip(std::span<const unsigned char> package, const std::filesystem::path& destination);

// The names of the archive's entries, in archive order (folders end in "/"). Raises with
// libarchive's text when the archive cannot be read.
std::vector<std::string> ZipEntryNames(std::span<const unsigned char> package);

// The content of the entry named `name`, read from memory; nothing when there is no such entry.
// Raises with libarchive's text when the archive cannot be read.
std::optional<std::string> ReadZipEntry(std::span<const unsigned char> package,
                                        std::string_view name);

}  // namespace lumora::setup
