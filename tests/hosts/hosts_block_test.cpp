// The managed block as text: how it is written after the user's content and taken out again.
#include "hosts/hosts_block.h"

#include <gtest/gtest.h>

#include <string>

#include "hosts/hosts_manager.h"

namespace lumora {
namespace {

const std::string B = "# --- BEGIN LUMORA MANAGED BLOCK ---";
const std::string E = "# --- END LUMORA MANAGED BLOCK ---";

struct RemovalCase {
    const char* name;
    std::string input;
    std::string expected;
};

// Blocks without a separator line, as earlier versions wrote them, go by the line rules.
TEST(HostsRemoveManagedBlock, BlocksOfEarlierVersions) {
    const RemovalCase cases[] = {
        {"no marker: bytes unchanged, CRLF and missing final LF kept", "a\r\nb\r\n\r\nc",
         "a\r\nb\r\n\r\nc"},
        {"only the end marker: unchanged", "a\r\n" + E + "\r\nb", "a\r\n" + E + "\r\nb"},
        {"block removed, user lines kept",
         "127.0.0.1 localhost\n\n" + B + "\n127.0.0.1 x\n" + E + "\n::1 localhost\n",
         "127.0.0.1 localhost\n\n::1 localhost\n"},
        {"CRLF lines normalised to LF once a block is found",
         "a\r\nb\r\n" + B + "\r\n127.0.0.1 x\r\n" + E + "\r\nc\r\n", "a\nb\nc\n"},
        {"only one CR dropped per line", "a\r\r\n" + B + "\n" + E + "\n", "a\r\n"},
        {"lone CR inside a line kept", "a\rb\n" + B + "\n" + E + "\n", "a\rb\n"},
        {"markers with blanks and CRs around are recognised",
         "a\n \t" + B + " \r\r\n127.0.0.1 x\n\t" + E + "\t\r\nb\n", "a\nb\n"},
        {"marker inside a longer line stays, lines normalised",
         "a\r\n# note " + B + " here\r\n127.0.0.1 x\r\n" + E + "x\r\nb",
         "a\n# note " + B + " here\n127.0.0.1 x\n" + E + "x\nb\n"},
        {"begin without end drops only itself", "a\n" + B + "\n127.0.0.1 x\nuser line\nlast",
         "a\n127.0.0.1 x\nuser line\nlast\n"},
        {"stray begin before a whole block keeps the lines between",
         "a\n" + B + "\nuser line\n" + B + "\nx\n" + E + "\nb\n", "a\nuser line\nb\n"},
        {"stray begin after a whole block", "a\n" + B + "\nx\n" + E + "\nb\n" + B + "\nc",
         "a\nb\nc\n"},
        {"last line without LF gets one", B + "\n" + E + "\nlast", "last\n"},
        {"every block removed, empty lines kept",
         "a\n\n" + B + "\nx\n" + E + "\n\nb\n" + B + "\ny\n" + E + "\n", "a\n\n\nb\n"},
        {"block alone leaves nothing", B + "\n127.0.0.1 x\n" + E + "\n", ""},
        {"end before begin is dropped as well", E + "\na\n" + B + "\nx\n" + E + "\nb", "a\nb\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HostsManager::RemoveManagedBlock(c.input), c.expected)
            << c.name << "\ninput: " << testing::PrintToString(c.input);
    }
}

// The user's content kept byte for byte: whatever its line ends, final line end and blank lines,
// Apply's text with any host list and the removal give it back exactly, also after many rounds,
// and one empty line separates it from the block.
TEST(HostsBlock, UserContentComesBackByteForByte) {
    const std::string contents[] = {
        "",
        "127.0.0.1 localhost\n::1 localhost\n",
        "127.0.0.1 localhost\n::1 localhost",
        "127.0.0.1\tlocalhost\r\n# user comment\r\n::1 localhost ip6-localhost\r\n\r\n\r\n",
        "127.0.0.1 localhost\r\n# no final line end",
        "127.0.0.1 localhost\n\n\n \t\r\n",
        "\r\n\n  127.0.0.1 leading blank lines\r\n",
        "\n",
        " \t",
        "\t# tab first, blanks last  \t",
        "a\rb\r",
        "10.0.0.5 nas\n# " + B + " inside a comment\n",
    };
    const std::vector<std::vector<std::string>> lists = {
        {"store.example.com", "community.example.com"}, {}, {"b", "a", "b"}};
    for (const auto& user : contents) {
        SCOPED_TRACE(testing::PrintToString(user));
        std::string text = user;
        for (int round = 0; round < 20; ++round) {
            const std::string applied = ComposeHostsContent(text, lists[round % lists.size()]);
            ASSERT_EQ(applied.substr(0, user.size()), user);
            const std::string beforeBlock = applied.substr(0, applied.find(B, user.size()));
            // Ends with an empty line (or is one).
            ASSERT_TRUE(user.empty() || ("\n" + beforeBlock).ends_with("\n\n") ||
                        ("\n" + beforeBlock).ends_with("\n\r\n"))
                << testing::PrintToString(beforeBlock);
            // A second Apply over the first replaces the block and adds no separator.
            ASSERT_EQ(ComposeHostsContent(RemoveHostsBlock(applied), {"c"}),
                      ComposeHostsContent(user, {"c"}));
            text = RemoveHostsBlock(applied);
            ASSERT_EQ(text, user) << "round " << round;
        }
    }
}

TEST(HostsBlock, WrittenLayout) {
    const std::string block = B + "\n# separator-lf: ";
    const std::string tail = "\n127.0.0.1 a\n127.0.0.1 b\n" + E + "\n";
    const struct {
        std::string user;
        std::string written;
    } cases[] = {
        {"", block + "0" + tail},
        {"x\n", "x\n\n" + block + "1" + tail},
        {"x", "x\n\n" + block + "2" + tail},
        {"x\r\n", "x\r\n\n" + block + "1" + tail},
        {"x\r\n\r\n", "x\r\n\r\n" + block + "0" + tail},
        {"x\n\n\n", "x\n\n\n" + block + "0" + tail},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ComposeHostsContent(c.user, {"b", "a"}), c.written)
            << testing::PrintToString(c.user);
    }
}

// Lines added around a block of this version stay as they are; a separator that is no longer
// there as written is left alone; a damaged block falls back to the line rules.
TEST(HostsBlock, RemovalTakesOnlyWhatApplyAdded) {
    const std::string applied = ComposeHostsContent("a\r\nb", {"x"});
    const struct {
        const char* name;
        std::string input;
        std::string expected;
    } cases[] = {
        // The LF that ended the user's last line stays when lines follow the block.
        {"lines appended after the block", applied + "10.0.0.9 later\r\n",
         "a\r\nb\n10.0.0.9 later\r\n"},
        {"separator edited away", "a\r\nb\n" + applied.substr(applied.find(B)), "a\r\nb\n"},
        {"end marker without its LF", applied.substr(0, applied.size() - 1), "a\r\nb"},
        {"no end marker: line rules", applied.substr(0, applied.find(E)),
         "a\nb\n\n# separator-lf: 2\n127.0.0.1 x\n"},
        {"two blocks of this version", applied + ComposeHostsContent("", {"y"}), "a\r\nb\n"},
        {"block of this version, then one of an earlier version",
         ComposeHostsContent("a\r\nb\r\n", {"x"}) + B + "\n127.0.0.1 y\n" + E + "\n", "a\nb\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RemoveHostsBlock(c.input), c.expected)
            << c.name << "\ninput: " << testing::PrintToString(c.input);
    }
}

}  // namespace
}  // namespace lumora
