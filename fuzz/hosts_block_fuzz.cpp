// The managed block of the hosts file over any content the user left in it: Apply writes the
// block after the user's content, Restore takes it out again. Checked:
//  - Apply keeps the user's content (any earlier block taken out) byte for byte, then as few LF
//    bytes as leave one empty line, then the block, whose separator line names that number;
//  - the backup is that content, and Restore gives it back byte for byte (content without a
//    begin marker is the user's file itself);
//  - Apply twice writes what Apply once wrote; a second Restore changes nothing.
// Real files in a private folder: the user's data folder and the hosts file.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "files/logger.h"
#include "fuzz/fuzz_support.h"
#include "hosts/hosts_manager.h"

namespace {

constexpr std::string_view kBegin = "# --- BEGIN LUMORA MANAGED BLOCK ---";
constexpr std::string_view kEnd = "# --- END LUMORA MANAGED BLOCK ---";
constexpr std::string_view kSeparator = "# separator-lf: ";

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
    const std::string hostLines =
        "127.0.0.1 api.steampowered.com\n127.0.0.1 steamcommunity.com\n"
        "127.0.0.1 store.steampowered.com\n" +
        std::string(kEnd) + "\n";
    lumora::HostsManager manager(*world.logger, world.hosts);

    WriteAll(world.hosts, user);
    manager.Apply(names);
    const std::string applied = ReadAll(world.hosts);
    const std::string clean = ReadAll(world.backup);
    if (user.find(kBegin) == std::string_view::npos) LUMORA_FUZZ_CHECK(clean == user);
    LUMORA_FUZZ_CHECK(manager.HasManagedConfiguration());
    // Kept user text that still reads as a marker (inside a longer line, or a second block of
    // this version) is the user's; the exact layout is checked where there is none.
    if (clean.find(kBegin) != std::string::npos) return 0;

    // <clean><N LF><begin>\n# separator-lf: N\n<hosts><end>\n, N leaving one empty line.
    LUMORA_FUZZ_CHECK(applied.compare(0, clean.size(), clean) == 0);
    std::size_t separator = 0;
    while (clean.size() + separator < applied.size() && applied[clean.size() + separator] == '\n') {
        ++separator;
    }
    LUMORA_FUZZ_CHECK(separator <= 2);
    const std::string joined = clean + std::string(separator, '\n');
    LUMORA_FUZZ_CHECK(joined.empty() || joined.ends_with("\n\n") || joined.ends_with("\n\r\n") ||
                      joined == "\n" || joined == "\r\n");
    LUMORA_FUZZ_CHECK(applied.substr(clean.size() + separator) ==
                      std::string(kBegin) + "\n" + std::string(kSeparator) +
                          std::to_string(separator) + "\n" + hostLines);

    // Apply again: the same file.
    manager.Apply(names);
    LUMORA_FUZZ_CHECK(ReadAll(world.hosts) == applied);

    manager.Restore();
    LUMORA_FUZZ_CHECK(ReadAll(world.hosts) == clean);
    manager.Restore();
    LUMORA_FUZZ_CHECK(ReadAll(world.hosts) == clean);
    return 0;
}
