#include "files/app_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "config/settings.h"
#include "tests/support/test_folders.h"

namespace lumora {
namespace {

using test::TestFolders;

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

}  // namespace
}  // namespace lumora
