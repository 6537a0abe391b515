// Writing whole files under faults (I/O errors, a full disk, a kill mid-write) and the privacy
// of the data folder.
#include "platform/file_writing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "config/settings.h"
#include "files/app_files.h"
#include "files/logger.h"
#include "tests/support/namespaces.h"
#include "tests/support/test_folders.h"
#include "tests/support/test_helpers.h"
#include "tests/support/write_faults.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;
using test::ErrorOf;

unsigned ModeOf(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 01000;
}

std::size_t EntryCount(const fs::path& folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++count;
    return count;
}

TEST(FileWritingTest, FailedOrKilledWritesLeaveTheOldContentWhole) {
    test::TestFolders folders;
    const fs::path file = folders.Root() / "settings.json";
    const std::string old = "{\n  \"ConsentGiven\": true\n}";
    WriteTextFile(file, old);

    struct Case {
        const char* stage;
        int error;
        std::string cause;
    };
    const Case cases[] = {
        {"written", EIO, "（磁盘读写错误）"},    {"written", ENOSPC, "（磁盘空间不足）"},
        {"synced", EIO, "（磁盘读写错误）"},  // a failed sync or close
        {"synced", EROFS, "（文件系统为只读）"}, {"written", EINVAL, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stage) + " " + std::to_string(c.error));
        const test::WriteFault fault(c.stage, c.error);
        EXPECT_EQ(ErrorOf([&] { WriteTextFile(file, "new content"); }),
                  "无法写入文件：" + file.string() + c.cause);
        EXPECT_EQ(ReadTextFile(file), old);
        EXPECT_EQ(EntryCount(folders.Root()), 4u) << "no temporary file left (data app home)";
    }

    const pid_t child = ::fork();
    if (child == 0) {
        const test::WriteFault fault("synced", [] { return ::raise(SIGKILL); });
        WriteTextFile(file, "new content");
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(ReadTextFile(file), old);

    WriteTextFile(file, "new content");
    EXPECT_EQ(ReadTextFile(file), "new content");
}

TEST(FileWritingTest, FullDiskIsReportedAndTheFileKept) {
    LUMORA_REQUIRE_NAMESPACES();
    test::TestFolders folders;
    const test::SmallDisk disk(folders.Root() / "small", 8 * 1024);
    ASSERT_TRUE(disk.Mounted());
    const fs::path file = folders.Root() / "small" / "native-endpoint-cache.json";
    WritePrivateFile(file, "{}");
    EXPECT_EQ(ErrorOf([&] { WritePrivateFile(file, std::string(64 * 1024, 'x')); }),
              "无法写入文件：" + file.string() + "（磁盘空间不足）");
    EXPECT_EQ(ReadTextFile(file), "{}");
    EXPECT_EQ(EntryCount(file.parent_path()), 1u);
}

// The settings file through its own writer: a full data disk or a failing write stage leaves
// the consent the user gave, byte for byte, and the failure is raised with its cause.
TEST(FileWritingTest, SettingsThatCannotBeSavedKeepTheOldFile) {
    LUMORA_REQUIRE_NAMESPACES();
    test::TestFolders folders;
    const test::SmallDisk disk(folders.Root() / "data", 64 * 1024);
    ASSERT_TRUE(disk.Mounted());
    SaveConsent(true);
    const fs::path file = folders.DataRoot() / "settings.json";
    const std::string old = ReadTextFile(file);
    ASSERT_EQ(old, "{\n  \"ConsentGiven\": true\n}");

    for (const auto& c : test::kWriteFailures) {
        SCOPED_TRACE(c.name);
        const test::InjectedFailure failing(c, disk, file);
        EXPECT_EQ(ErrorOf([] { SaveConsent(false); }),
                  "无法写入文件：" + file.string() + c.cause);
        EXPECT_EQ(ReadTextFile(file), old);
        EXPECT_TRUE(ReadConsent());
        EXPECT_EQ(EntryCount(folders.DataRoot()), 1u) << "no temporary file left";
    }
    SaveConsent(false);
    EXPECT_FALSE(ReadConsent()) << "the next save works";
}

TEST(FileWritingTest, DataFolderAndEverythingInItArePrivate) {
    test::TestFolders folders;
    // What an earlier version left: everything readable by other users.
    const fs::path root = folders.DataRoot();
    fs::create_directories(root / "Logs");
    for (const char* name : {"hosts.backup", "native-endpoint-cache.json", "Logs/network.log"}) {
        std::ofstream(root / name) << "old";
        ::chmod((root / name).c_str(), 0644);
    }
    ::chmod(root.c_str(), 0755);
    ::chmod((root / "Logs").c_str(), 0755);

    EXPECT_EQ(AppDataRoot(), root);
    EXPECT_EQ(ModeOf(root), 0700u);
    EXPECT_EQ(ModeOf(root / "Logs"), 0700u);
    for (const char* name : {"hosts.backup", "native-endpoint-cache.json", "Logs/network.log"}) {
        EXPECT_EQ(ModeOf(root / name), 0600u) << name;
    }

    // New files: written data files, settings, today's logs.
    fs::remove_all(root);
    Logger logger;
    logger.Info("line");
    logger.Network("GET /account/1/history");
    SaveConsent(true);
    WritePrivateFile(root / "acceleration-session.json", "{}");
    std::ofstream(root / "native-root-cert.der") << "readable by all";
    ::chmod((root / "native-root-cert.der").c_str(), 0644);
    WritePrivateFile(root / "native-root-cert.der", "replaced");
    EXPECT_EQ(ModeOf(root), 0700u);
    EXPECT_EQ(ModeOf(root / "Logs"), 0700u);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(ModeOf(entry.path()), 0600u) << entry.path();
        }
    }
}

}  // namespace
}  // namespace lumora
