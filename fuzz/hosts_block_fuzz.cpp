// The managed block of the hosts file over any content the user left in it: Apply writes the
// block after the user's lines, Restore takes it out again. Checked against the rules of the
// block, written out here a second time:
//  - without a block, the content without its blank lines at the start and end (lines with
//    text keep every byte but the last line's end), then one empty line, then the block;
//  - the block is taken out line by line (each line loses its LF and one CR and is written back
//    with LF): a marker line (after trimming blanks) is always dropped; lines after a begin
//    marker are dropped up to the end marker only when the next marker line is an end marker
//    (a stray begin marker goes alone);
//  - so Restore gives back the user's lines, each with one CR less and LF-ended, followed by
//    the empty line that separated them from the block.
// Real files in a private folder: the user's data folder and the hosts file.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "config/logger.h"
#include "fuzz/fuzz_support.h"
#include "system/hosts_manager.h"

namespace {

constexpr std::string_view kBegin = "# --- BEGIN LUMORA MANAGED BLOCK ---";
constexpr std::string_view kEnd = "# --- END LUMORA MANAGED BLOCK ---";
constexpr std::string_view kBlanks = " \t\r\n";

std::string_view Trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// The lines of a text: up to each LF (without it); a last piece without LF is a line too.
std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool IsMarker(std::string_view line) {
    const std::string_view trimmed = Trim(line);
    return trimmed == kBegin || trimmed == kEnd;
}

// The content without the block, by the rules above.
std::string WithoutBlock(std::string_view text) {
    if (text.find(kBegin) == std::string_view::npos) return std::string(text);
    std::vector<std::string_view> lines = Lines(text);
    for (auto& line : lines) {
        if (line.ends_with('\r')) line.remove_suffix(1);
    }
    std::string kept;
    bool inside = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view trimmed = Trim(lines[i]);
        if (trimmed == kBegin) {
            std::size_t next = i + 1;
            while (next < lines.size() && !IsMarker(lines[next])) ++next;
            inside = next < lines.size() && Trim(lines[next]) == kEnd;
        } else if (trimmed == kEnd) {
            inside = false;
        } else if (!inside) {
            kept += lines[i];
            kept += '\n';
        }
    }
    return kept;
}

// The content without blank lines at its start and end; the last line with text loses its line
// end and the CRs before it, but keeps its spaces and tabs.
std::string_view WithoutBlankLines(std::string_view text) {
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    const std::size_t lineStart = text.rfind('\n', first);
    const std::size_t begin = lineStart == std::string_view::npos ? 0 : lineStart + 1;
    std::size_t end = text.find_last_not_of(kBlanks) + 1;
    end = std::min(text.size(), text.find_first_not_of(" \t", end));
    return text.substr(begin, end - begin);
}

std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

void WriteAll(const std::filesystem::path& path, std::string_view text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
}

struct World {
    lumora::fuzz::ScratchFolder folder;
    std::filesystem::path hosts;
    std::filesystem::path backup;
    lumora::Logger* logger = nullptr;
};

World& TheWorld() {
    static World* world = [] {
        auto* created = new World;
        ::setenv("LOCALAPPDATA", (created->folder.Path() / "data").c_str(), 1);
        created->hosts = created->folder.Path() / "hosts";
        created->backup = created->folder.Path() / "data" / "Lumora" / "hosts.backup";
        created->logger = new lumora::Logger;
        return created;
    }();
    return *world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& world = TheWorld();
    const std::string_view user(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> names = {"store.steampowered.com", "api.steampowered.com",
                                            "store.steampowered.com", "steamcommunity.com"};
    const std::string block = std::string(kBegin) + "\n127.0.0.1 api.steampowered.com\n" +
                              "127.0.0.1 steamcommunity.com\n127.0.0.1 store.steampowered.com\n" +
                              std::string(kEnd) + "\n";
    lumora::HostsManager manager(*world.logger, world.hosts);

    WriteAll(world.hosts, user);
    manager.Apply(names);
    const std::string clean = WithoutBlock(user);
    const std::string_view kept = WithoutBlankLines(clean);
    const std::string applied = ReadAll(world.hosts);
    LUMORA_FUZZ_CHECK(applied == std::string(kept) + (kept.empty() ? "" : "\n\n") + block);
    LUMORA_FUZZ_CHECK(ReadAll(world.backup) == clean);
    LUMORA_FUZZ_CHECK(manager.HasManagedConfiguration());

    manager.Restore();
    const std::string restored = ReadAll(world.hosts);
    LUMORA_FUZZ_CHECK(restored == WithoutBlock(applied));
    // The user's lines come back: the kept content's lines, one CR less each, LF-ended, then
    // the separating empty line, less those that read as a marker.
    std::string expected;
    for (std::string_view line : Lines(kept)) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (IsMarker(line)) continue;
        expected += line;
        expected += '\n';
    }
    if (!kept.empty()) expected += '\n';
    LUMORA_FUZZ_CHECK(restored == expected);

    // A second Restore finds no block and leaves the file alone.
    if (restored.find(kBegin) == std::string::npos) {
        LUMORA_FUZZ_CHECK(!manager.HasManagedConfiguration());
        manager.Restore();
        LUMORA_FUZZ_CHECK(ReadAll(world.hosts) == restored);
    }
    return 0;
}
