#include "config/settings.h"

#include <gtest/gtest.h>

#include "files/app_files.h"
#include "tests/support/test_folders.h"

namespace lumora {
namespace {

using test::TestFolders;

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
