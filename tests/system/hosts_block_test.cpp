// The pure removal of the managed block from hosts-file text.
#include <gtest/gtest.h>

#include <string>

#include "system/hosts_manager.h"

namespace lumora {
namespace {

const std::string B = "# --- BEGIN LUMORA MANAGED BLOCK ---";
const std::string E = "# --- END LUMORA MANAGED BLOCK ---";

struct RemovalCase {
    const char* name;
    std::string input;
    std::string expected;
};

TEST(HostsRemoveManagedBlock, Table) {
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

}  // namespace
}  // namespace lumora
