#include "config/helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "tests/support/test_folders.h"

namespace lumora {
namespace {

using test::TestFolders;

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

TEST(TextFiles, ReadAndWriteRawBytes) {
    TestFolders folders;
    const auto path = folders.Root() / "file.txt";
    const std::string bytes = "\xEF\xBB\xBFline one\r\nline two\r\n";
    WriteTextFile(path, bytes);
    EXPECT_EQ(ReadTextFile(path), bytes);  // BOM and CR bytes kept

    WriteTextFile(path, "short");
    EXPECT_EQ(ReadTextFile(path), "short");  // no trace of the longer old content
}

TEST(TextFiles, ReportThePathOnFailure) {
    TestFolders folders;
    const auto missing = folders.Root() / "missing" / "file.txt";
    try {
        ReadTextFile(missing);
        FAIL() << "no error";
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()), "无法读取文件：" + missing.string());
    }
    try {
        WriteTextFile(missing, "x");
        FAIL() << "no error";
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()), "无法写入文件：" + missing.string());
    }
}

TEST(AppDataRoot, UsesLocalAppDataThenXdgThenHome) {
    TestFolders folders;
    EXPECT_EQ(AppDataRoot(), folders.DataRoot());
    EXPECT_TRUE(std::filesystem::is_directory(folders.DataRoot()));

    const char* savedXdg = std::getenv("XDG_DATA_HOME");
    const std::string xdgBackup = savedXdg ? savedXdg : "";
    const std::string homeBackup = std::getenv("HOME") ? std::getenv("HOME") : "";

    ::setenv("LOCALAPPDATA", "", 1);
    ::setenv("XDG_DATA_HOME", (folders.Root() / "xdg").c_str(), 1);
    EXPECT_EQ(AppDataRoot(), folders.Root() / "xdg" / "Lumora");

    ::unsetenv("XDG_DATA_HOME");
    ::setenv("HOME", (folders.Root() / "home").c_str(), 1);
    EXPECT_EQ(AppDataRoot(), folders.Root() / "home" / ".local" / "share" / "Lumora");

    ::unsetenv("HOME");
    ::unsetenv("LOCALAPPDATA");
    try {
        AppDataRoot();
        ADD_FAILURE() << "no error";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "无法确定用户数据目录");
    }
    EXPECT_FALSE(ReadConsent());

    ::setenv("HOME", homeBackup.c_str(), 1);
    if (savedXdg) ::setenv("XDG_DATA_HOME", xdgBackup.c_str(), 1);
}

TEST(ExecutableDirectory, AnswersTheInjectedFolder) {
    TestFolders folders;
    EXPECT_EQ(ExecutableDirectory(), folders.AppDir());
}

TEST(Consent, SavedAndReadBack) {
    TestFolders folders;
    EXPECT_FALSE(ReadConsent());
    SaveConsent(true);
    EXPECT_TRUE(ReadConsent());
    EXPECT_EQ(ReadTextFile(folders.DataRoot() / "settings.json"), "{\n  \"ConsentGiven\": true\n}");
    SaveConsent(false);
    EXPECT_FALSE(ReadConsent());

    // A hand-added member disappears at the next save.
    WriteTextFile(folders.DataRoot() / "settings.json", R"({"ConsentGiven": true, "Extra": 1})");
    EXPECT_TRUE(ReadConsent());
    SaveConsent(true);
    EXPECT_EQ(ReadTextFile(folders.DataRoot() / "settings.json"), "{\n  \"ConsentGiven\": true\n}");
}

TEST(Consent, OddFilesReadAsFalse) {
    TestFolders folders;
    AppDataRoot();
    for (const char* content :
         {R"({"ConsentGiven": "true"})", "[true]", "{", R"({"ConsentGiven": 1})", "{}"}) {
        WriteTextFile(folders.DataRoot() / "settings.json", content);
        EXPECT_FALSE(ReadConsent()) << content;
    }
}

}  // namespace
}  // namespace lumora
