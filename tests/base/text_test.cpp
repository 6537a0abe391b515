#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace lumora {
namespace {

TEST(EqualsIgnoreCase, ComparesAsciiLettersOnly) {
    struct Case {
        std::string_view a, b;
        bool equal;
    } cases[] = {
        {"Host", "hOST", true},
        {"", "", true},
        {"host", "hosts", false},
        {"store.STEAMpowered.com", "STORE.steampowered.COM", true},
        {"\xC3\x84", "\xC3\xA4", false},  // Ä and ä are not ASCII: bytes must match
        {"a-b", "A_B", false},
        {"@", "`", false},  // neighbours of the letter ranges are not folded
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    }
}

TEST(WidenNarrow, ConvertsAndReplacesIllFormedInput) {
    EXPECT_EQ(Widen(""), u"");
    EXPECT_EQ(Narrow(u""), "");
    EXPECT_EQ(Widen("A\xFF"
                    "B"),
              std::u16string(u"A\uFFFDB"));
    EXPECT_EQ(Widen("加速器"), u"加速器");
    EXPECT_EQ(Widen("\xF0\x9F\x98\x80"), std::u16string(u"\U0001F600"));
    EXPECT_EQ(Widen("\xED\xA0\x80"), std::u16string(u"\uFFFD\uFFFD\uFFFD"));  // encoded surrogate
    EXPECT_EQ(Widen("\xE5\x8A"), std::u16string(u"\uFFFD"));                  // truncated sequence
    EXPECT_EQ(Narrow(u"加速器 \U0001F600"), "加速器 \xF0\x9F\x98\x80");
    EXPECT_EQ(Narrow(std::u16string(1, char16_t(0xD800)) + u"x"), "\xEF\xBF\xBDx");
}

}  // namespace
}  // namespace lumora
