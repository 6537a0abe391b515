// HostsManager against real hosts files in a temporary folder.
#include "hosts/hosts_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_writing.h"
#include "tests/support/namespaces.h"
#include "tests/support/test_folders.h"
#include "tests/support/test_helpers.h"
#include "tests/support/write_faults.h"

namespace lumora {
namespace {

using test::ErrorOf;

namespace fs = std::filesystem;
using test::TestFolders;

const std::string B = "# --- BEGIN LUMORA MANAGED BLOCK ---\n";
const std::string E = "# --- END LUMORA MANAGED BLOCK ---\n";
const std::string kAdded = "已添加 Vantro 加速器 hosts 配置";
const std::string kRestored = "已恢复 Vantro 加速器 hosts 配置";
const std::string kRecoveredFromBackup =
    "已恢复 Vantro 加速器 hosts 配置（hosts 文件不完整，已从 hosts.backup 找回用户内容）";

void WriteFile(const fs::path& path, const std::string& content) {
    std::ofstream output(path, std::ios::binary | std::ios::trunc);
    output << content;
    ASSERT_TRUE(output.good()) << path;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream input(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>());
}

std::vector<std::string> FileNames(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The block as Apply writes it after `separator` LF bytes.
std::string Block(const std::vector<std::string>& hosts, int separator = 0) {
    std::string block = B + "# separator-lf: " + std::to_string(separator) + "\n";
    for (const auto& host : hosts) block += "127.0.0.1 " + host + "\n";
    return block + E;
}

// The inode flags read straight from the kernel, independently of the code under test.
std::optional<int> InodeFlags(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    int flags = 0;
    const bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    ::close(fd);
    return ok ? std::optional<int>(flags) : std::nullopt;
}

bool SetInodeFlags(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
}

// Makes the file immutable for the test and mutable again at the end so that the temporary
// folder can be removed. Skips the test where the file system or the rights do not allow it.
class ImmutableFile {
  public:
    explicit ImmutableFile(fs::path path, int extraFlags = 0) : path(std::move(path)) {
        const auto flags = InodeFlags(this->path);
        if (flags && SetInodeFlags(this->path, *flags | FS_IMMUTABLE_FL | extraFlags)) {
            set = true;
        }
    }
    ~ImmutableFile() {
        if (const auto flags = InodeFlags(path); flags && set) {
            SetInodeFlags(path, *flags & ~FS_IMMUTABLE_FL);
        }
    }
    ImmutableFile(const ImmutableFile&) = delete;
    ImmutableFile& operator=(const ImmutableFile&) = delete;

    bool Set() const { return set; }

  private:
    fs::path path;
    bool set = false;
};

// Sets or clears environment variables for one test and puts the old values back.
class EnvironmentOverride {
  public:
    void Set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        saved.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~EnvironmentOverride() {
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

class HostsManagerTest : public testing::Test {
  protected:
    HostsManagerTest() {
        fs::create_directories(hostsPath.parent_path());
        logger.SetHandler([this](std::string message) { messages.push_back(std::move(message)); });
    }

    fs::path BackupPath() const { return folders.DataRoot() / "hosts.backup"; }

    TestFolders folders;
    Logger logger;
    fs::path hostsPath = folders.Root() / "etc" / "hosts";
    HostsManager manager{logger, hostsPath};
    std::vector<std::string> messages;
};

TEST_F(HostsManagerTest, DefaultPathIsTheSystemHostsFile) {
    EXPECT_EQ(HostsManager(logger).HostsPath(), "/etc/hosts");
    EXPECT_EQ(manager.HostsPath(), hostsPath.string());
}

TEST_F(HostsManagerTest, CrlfFileWithoutBlockRestoredUnchangedAndAppliedWithLfBlock) {
    const std::string user = "127.0.0.1 localhost\r\n# comment\r\n::1 localhost\r\n";
    WriteFile(hostsPath, user);

    manager.Restore();
    EXPECT_EQ(ReadFile(hostsPath), user);
    EXPECT_FALSE(manager.HasManagedConfiguration());
    EXPECT_TRUE(messages.empty());

    manager.Apply({"store.example.com", "community.example.com"});
    EXPECT_EQ(ReadFile(hostsPath),
              user + "\n" + Block({"community.example.com", "store.example.com"}, 1));
    EXPECT_EQ(ReadFile(BackupPath()), user);
    EXPECT_TRUE(manager.HasManagedConfiguration());
    EXPECT_EQ(messages, std::vector<std::string>{kAdded});

    // The user's lines come back byte for byte, CRLF line ends included.
    manager.Restore();
    EXPECT_EQ(ReadFile(hostsPath), user);
    EXPECT_FALSE(manager.HasManagedConfiguration());
    EXPECT_EQ(messages, (std::vector<std::string>{kAdded, kRestored}));
}

TEST_F(HostsManagerTest, MissingFile) {
    EXPECT_FALSE(manager.HasManagedConfiguration());
    manager.Restore();
    EXPECT_FALSE(fs::exists(hostsPath));
    EXPECT_TRUE(messages.empty());

    manager.Apply({"a.example.com"});
    EXPECT_EQ(ReadFile(hostsPath), Block({"a.example.com"}));
    EXPECT_TRUE(fs::exists(BackupPath()));
    EXPECT_EQ(ReadFile(BackupPath()), "");
}

TEST_F(HostsManagerTest, ApplyTwiceKeepsOneBlockWithTheSecondList) {
    WriteFile(hostsPath, "127.0.0.1 localhost\n");
    manager.Apply({"a.example.com", "b.example.com"});
    manager.Apply({"c.example.com"});

    const std::string content = ReadFile(hostsPath);
    EXPECT_EQ(content, "127.0.0.1 localhost\n\n" + Block({"c.example.com"}, 1));
    // The content before the second call, block and its separator removed.
    EXPECT_EQ(ReadFile(BackupPath()), "127.0.0.1 localhost\n");
    EXPECT_EQ(messages, (std::vector<std::string>{kAdded, kAdded}));
}

TEST_F(HostsManagerTest, BlockListsEachNameOnceInByteOrder) {
    struct Case {
        std::vector<std::string> hosts;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {{"b.example.com", "a.example.com", "b.example.com", "B.example.com", "a.example.com"},
         {"B.example.com", "a.example.com", "b.example.com"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        manager.Apply(c.hosts);
        EXPECT_EQ(ReadFile(hostsPath), Block(c.lines)) << testing::PrintToString(c.hosts);
    }
}

// Twenty rounds of Apply and Restore (the start and stop of acceleration) leave the file the
// user had byte for byte, whatever its line ends, final line end and blank lines; every round
// writes one block with one empty line in front of it.
TEST_F(HostsManagerTest, TwentyRoundsGiveTheUserFileBackByteForByte) {
    const std::string contents[] = {
        "127.0.0.1 localhost\n::1 localhost ip6-localhost\n",
        "127.0.0.1 localhost\n::1 localhost ip6-localhost",
        "127.0.0.1\tlocalhost\r\n# user comment\r\n::1 localhost ip6-localhost\r\n\r\n\r\n",
        "127.0.0.1 localhost\r\n::1 localhost",
        "127.0.0.1 localhost\n\n\n \t\r\n",
        "\r\n\n  127.0.0.1 localhost\r\n\r\n",
        " \r\n\t\n",
        "\t# only line \t",
    };
    for (const auto& user : contents) {
        SCOPED_TRACE(testing::PrintToString(user));
        WriteFile(hostsPath, user);
        for (int round = 0; round < 20; ++round) {
            manager.Apply({"a.example.com", "b.example.com"});
            const std::string applied = ReadFile(hostsPath);
            ASSERT_EQ(applied.substr(0, user.size()), user);
            ASSERT_EQ(applied.find(B), applied.rfind(B)) << "one block";
            ASSERT_EQ(ReadFile(BackupPath()), user);
            manager.Restore();
            ASSERT_EQ(ReadFile(hostsPath), user) << "round " << round;
        }
    }
}

// A block left by an earlier version (user content trimmed, two LF, no separator line) is still
// found and removed by its line rules.
TEST_F(HostsManagerTest, BlockOfAnEarlierVersionIsRemoved) {
    WriteFile(hostsPath,
              "127.0.0.1 localhost\r\n::1 localhost\n\n" + B + "127.0.0.1 a.example.com\n" + E);
    EXPECT_TRUE(manager.HasManagedConfiguration());
    manager.Restore();
    EXPECT_EQ(ReadFile(hostsPath), "127.0.0.1 localhost\n::1 localhost\n\n");
    EXPECT_FALSE(manager.HasManagedConfiguration());
}

TEST_F(HostsManagerTest, StrayBeginMarkerIsDroppedAloneAndTheUserLinesAfterItStay) {
    WriteFile(hostsPath, "127.0.0.1 localhost\n\n" + B + "10.0.0.5 nas.home\n# user\n");
    EXPECT_TRUE(manager.HasManagedConfiguration());
    manager.Restore();
    EXPECT_EQ(ReadFile(hostsPath), "127.0.0.1 localhost\n\n10.0.0.5 nas.home\n# user\n");
    EXPECT_EQ(messages, std::vector<std::string>{kRestored});
    manager.Restore();
    EXPECT_EQ(messages.size(), 1u);

    WriteFile(hostsPath, "10.0.0.5 nas.home\n" + B + "# user\n");
    manager.Apply({"a.example.com"});
    EXPECT_EQ(ReadFile(hostsPath), "10.0.0.5 nas.home\n# user\n\n" + Block({"a.example.com"}, 1));
}

TEST_F(HostsManagerTest, BackupFailureLeavesHostsUntouched) {
    const std::string user = "127.0.0.1 localhost\n" + B + "127.0.0.1 old.example.com\n" + E;
    WriteFile(hostsPath, user);
    const fs::path notAFolder = folders.Root() / "not-a-folder";
    WriteFile(notAFolder, "x");

    struct Case {
        const char* name;
        std::function<void(EnvironmentOverride&)> prepare;
        std::string error;
    };
    const Case cases[] = {
        {"data folder is a file",
         [&](EnvironmentOverride& env) { env.Set("LOCALAPPDATA", notAFolder.c_str()); },
         "无法写入文件：" + (notAFolder / "Lumora" / "hosts.backup").string()},
        {"backup is a folder", [&](EnvironmentOverride&) { fs::create_directories(BackupPath()); },
         "无法写入文件：" + BackupPath().string()},
        {"no data folder known",
         [](EnvironmentOverride& env) {
             env.Set("LOCALAPPDATA", nullptr);
             env.Set("XDG_DATA_HOME", nullptr);
             env.Set("HOME", nullptr);
         },
         "无法确定用户数据目录"},
    };
    for (const auto& c : cases) {
        EnvironmentOverride env;
        c.prepare(env);
        EXPECT_EQ(ErrorOf([&] { manager.Apply({"a.example.com"}); }), c.error) << c.name;
        EXPECT_EQ(ReadFile(hostsPath), user) << c.name;
    }
    EXPECT_TRUE(messages.empty());
}

// The backup on a full data disk or with a failing write: the earlier backup stays byte for
// byte, the hosts file is not touched, and the failure is raised with its cause.
TEST_F(HostsManagerTest, BackupThatCannotBeWrittenKeepsTheOldOneAndTheHostsFile) {
    LUMORA_REQUIRE_NAMESPACES();
    const test::SmallDisk disk(folders.Root() / "data", 64 * 1024);
    ASSERT_TRUE(disk.Mounted());
    WriteFile(hostsPath, "127.0.0.1 localhost\n");
    manager.Apply({"a.example.com"});
    manager.Restore();
    const std::string oldBackup = ReadFile(BackupPath());
    const std::string user = "127.0.0.1 localhost\n10.0.0.5 nas.home\n";
    WriteFile(hostsPath, user);
    messages.clear();

    for (const auto& c : test::kWriteFailures) {
        SCOPED_TRACE(c.name);
        const test::InjectedFailure failing(c, disk, BackupPath());
        EXPECT_EQ(ErrorOf([&] { manager.Apply({"a.example.com"}); }),
                  "无法写入文件：" + BackupPath().string() + c.cause);
        EXPECT_EQ(ReadFile(BackupPath()), oldBackup);
        EXPECT_EQ(ReadFile(hostsPath), user);
        EXPECT_EQ(FileNames(folders.DataRoot()), std::vector<std::string>{"hosts.backup"})
            << "no temporary file left";
    }
    EXPECT_TRUE(messages.empty());
    manager.Apply({"a.example.com"});
    EXPECT_EQ(ReadFile(BackupPath()), user) << "the next start works";
}

TEST_F(HostsManagerTest, HostsFileThatCannotBeOpenedForWriting) {
    const fs::path missingFolder = folders.Root() / "不存在" / "hosts";
    HostsManager unwritable(logger, missingFolder);
    EXPECT_EQ(unwritable.HostsPath(), missingFolder.string());
    EXPECT_FALSE(unwritable.HasManagedConfiguration());
    EXPECT_EQ(ErrorOf([&] { unwritable.Apply({"a.example.com"}); }),
              "无法写入文件：" + missingFolder.string());
    EXPECT_TRUE(messages.empty());
}

TEST_F(HostsManagerTest, NameWithLineBreakRejectedBeforeAnyWrite) {
    WriteFile(hostsPath, "127.0.0.1 localhost\n");
    for (const std::string& bad :
         {"a.example.com\n" + E + "127.0.0.1 evil.example.com", std::string("a.example.com\r")}) {
        EXPECT_EQ(ErrorOf([&] { manager.Apply({"ok.example.com", bad}); }), "无效的主机名：" + bad);
    }
    EXPECT_EQ(ReadFile(hostsPath), "127.0.0.1 localhost\n");
    EXPECT_FALSE(fs::exists(BackupPath()));
}

TEST_F(HostsManagerTest, ImmutableFileIsWrittenAndImmutableAgain) {
    const std::string user = "127.0.0.1 localhost\n";
    WriteFile(hostsPath, user);
    const auto before = InodeFlags(hostsPath);
    if (!before) GTEST_SKIP() << "the temporary folder's file system keeps no inode flags";
    const ImmutableFile immutable(hostsPath, FS_NOATIME_FL);
    if (!immutable.Set()) GTEST_SKIP() << "cannot set the immutable flag here";
    const int protectedFlags = *InodeFlags(hostsPath);

    manager.Apply({"a.example.com"});
    EXPECT_EQ(ReadFile(hostsPath), user + "\n" + Block({"a.example.com"}, 1));
    EXPECT_EQ(InodeFlags(hostsPath), protectedFlags);

    manager.Restore();
    EXPECT_EQ(ReadFile(hostsPath), user);
    EXPECT_EQ(InodeFlags(hostsPath), protectedFlags);
}

TEST_F(HostsManagerTest, FailedWriteIsReportedAndProtectionRestored) {
    LUMORA_REQUIRE_NAMESPACES();
    const test::SmallDisk disk(folders.Root() / "full", 4096);
    ASSERT_TRUE(disk.Mounted());
    const fs::path smallHosts = folders.Root() / "full" / "hosts";
    WriteFile(smallHosts, "127.0.0.1 localhost\n");
    const ImmutableFile immutable(smallHosts);  // where tmpfs keeps inode flags
    const auto protectedFlags = InodeFlags(smallHosts);

    // More than the 4 KiB the file system holds.
    std::vector<std::string> many;
    for (int i = 0; i < 400; ++i) many.push_back("host-" + std::to_string(i) + ".example.com");
    HostsManager full(logger, smallHosts);
    EXPECT_EQ(ErrorOf([&] { full.Apply(many); }),
              "无法写入文件：" + smallHosts.string() + "（磁盘空间不足）");
    EXPECT_EQ(ReadFile(smallHosts), "127.0.0.1 localhost\n") << "the old content stays whole";
    EXPECT_EQ(InodeFlags(smallHosts), protectedFlags);
    EXPECT_EQ(FileNames(smallHosts.parent_path()), std::vector<std::string>{"hosts"})
        << "no temporary file left behind";
    EXPECT_TRUE(messages.empty());
}

// Runs `body` in a child process and answers whether the child was killed by SIGKILL.
bool KilledInChild(const std::function<void()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        try {
            body();
        } catch (...) {
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

int KillSelf() {
    ::raise(SIGKILL);
    return 0;
}

TEST_F(HostsManagerTest, IoErrorOrKillDuringTheWriteLeavesTheOldFileWhole) {
    const std::string user = "127.0.0.1 localhost\n# twelve lines of the user\n10.0.0.5 nas\n";
    WriteFile(hostsPath, user);
    ::chmod(hostsPath.c_str(), 0640);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(hostsPath.c_str(), 1234, 5678), 0);
    }

    for (const char* stage : {"written", "synced"}) {
        SCOPED_TRACE(stage);
        {
            const test::WriteFault fault(stage, EIO, hostsPath);
            EXPECT_EQ(ErrorOf([&] { manager.Apply({"a.example.com"}); }),
                      "无法写入文件：" + hostsPath.string() + "（磁盘读写错误）");
        }
        EXPECT_EQ(ReadFile(hostsPath), user);
        EXPECT_EQ(FileNames(hostsPath.parent_path()), std::vector<std::string>{"hosts"})
            << "no temporary file left behind";
    }
    // A kill leaves the temporary file (nothing can remove it then), never a damaged hosts file.
    for (const char* stage : {"written", "synced"}) {
        SCOPED_TRACE(stage);
        EXPECT_TRUE(KilledInChild([&] {
            const test::WriteFault fault(stage, KillSelf, hostsPath);
            manager.Apply({"a.example.com"});
        }));
        EXPECT_EQ(ReadFile(hostsPath), user);
    }
    EXPECT_EQ(ReadFile(BackupPath()), user) << "the backup was whole before the hosts write";

    // The replacement keeps the file's owner and mode.
    manager.Apply({"a.example.com"});
    struct stat info {};
    ASSERT_EQ(::stat(hostsPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(info.st_uid, 1234u);
        EXPECT_EQ(info.st_gid, 5678u);
    }
}

TEST_F(HostsManagerTest, LinkedHostsFileStaysALink) {
    const fs::path real = folders.Root() / "etc" / "hosts.real";
    WriteFile(real, "127.0.0.1 localhost\n");
    fs::create_symlink(real, hostsPath);
    manager.Apply({"a.example.com"});
    EXPECT_TRUE(fs::is_symlink(hostsPath));
    EXPECT_EQ(ReadFile(real), "127.0.0.1 localhost\n\n" + Block({"a.example.com"}, 1));
}

// The hosts file of a container: a file bind-mounted over the path, which no rename can replace.
class BindMountedFile {
  public:
    BindMountedFile(const fs::path& source, const fs::path& target) : target(target) {
        mounted = ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~BindMountedFile() {
        if (mounted) ::umount2(target.c_str(), MNT_DETACH);
    }
    BindMountedFile(const BindMountedFile&) = delete;
    BindMountedFile& operator=(const BindMountedFile&) = delete;
    bool Mounted() const { return mounted; }

  private:
    fs::path target;
    bool mounted = false;
};

TEST_F(HostsManagerTest, BindMountedHostsFileIsWrittenInPlaceAndACutShortWriteIsRecovered) {
    LUMORA_REQUIRE_NAMESPACES();
    const std::string user = "127.0.0.1 localhost\n::1 localhost ip6-localhost\n";
    const fs::path outside = folders.Root() / "container-hosts";
    WriteFile(outside, user);
    WriteFile(hostsPath, "");
    const BindMountedFile mount(outside, hostsPath);
    ASSERT_TRUE(mount.Mounted());

    manager.Apply({"a.example.com"});
    EXPECT_EQ(ReadFile(outside), user + "\n" + Block({"a.example.com"}, 1));
    manager.Restore();
    EXPECT_EQ(ReadFile(outside), user);

    // Killed after the file was emptied: the synced backup brings the user's lines back.
    WriteFile(outside, user);
    // As the session marker is written before the hosts file is touched.
    WriteFile(folders.Root() / "marker", "{}");
    const auto sessionStarted = fs::last_write_time(folders.Root() / "marker");
    EXPECT_TRUE(KilledInChild([&] {
        const test::WriteFault fault("emptied", KillSelf, hostsPath);
        manager.Apply({"a.example.com"});
    }));
    EXPECT_EQ(ReadFile(outside), "");
    messages.clear();
    manager.Recover(sessionStarted);
    EXPECT_EQ(ReadFile(outside), user);
    EXPECT_EQ(messages, std::vector<std::string>{kRecoveredFromBackup});
}

TEST_F(HostsManagerTest, RecoveryTakesLostUserLinesBackFromTheBackup) {
    const std::string user = "127.0.0.1 localhost\r\n# user line 2\r\n10.0.0.5 nas.home\r\n\r\n";
    WriteFile(hostsPath, user);
    manager.Apply({"a.example.com", "b.example.com"});
    const std::string applied = ReadFile(hostsPath);
    ASSERT_EQ(ReadFile(BackupPath()), user);
    const auto backupWritten = fs::last_write_time(BackupPath());

    // Every cut of the written file short of its end marker, as a kill or a full disk during
    // an in-place write leaves it: the user's lines come back byte for byte.
    const std::size_t endMarker = applied.find(E);
    for (std::size_t cut = 0; cut < endMarker + E.size() - 1; cut += 3) {
        SCOPED_TRACE(testing::PrintToString(applied.substr(0, cut)));
        WriteFile(hostsPath, applied.substr(0, cut));
        messages.clear();
        manager.Recover(backupWritten);
        ASSERT_EQ(ReadFile(hostsPath), user);
        // Cut right after the user's content: nothing of ours is left to take out.
        const auto expected = cut == user.size() ? std::vector<std::string>{}
                                                 : std::vector<std::string>{kRecoveredFromBackup};
        ASSERT_EQ(messages, expected);
    }

    // A whole block is only removed, as by Restore.
    WriteFile(hostsPath, applied);
    messages.clear();
    manager.Recover(std::nullopt);
    EXPECT_EQ(ReadFile(hostsPath), user);
    EXPECT_EQ(messages, std::vector<std::string>{kRestored});

    // A file without a block is compared with a backup only when the session that ended
    // uncleanly wrote it: an older backup (or none known) leaves the file alone.
    const std::string shortened = "127.0.0.1 localhost\r\n";
    for (const auto& started : {std::optional(backupWritten + std::chrono::seconds(1)),
                                std::optional<fs::file_time_type>()}) {
        WriteFile(hostsPath, shortened);
        messages.clear();
        manager.Recover(started);
        EXPECT_EQ(ReadFile(hostsPath), shortened);
        EXPECT_TRUE(messages.empty());
    }

    // A file the user edited (not a cut of ours) keeps its edits; only the block goes.
    WriteFile(hostsPath, "# edited by the user\n\n" + Block({"a.example.com"}, 1));
    manager.Recover(backupWritten);
    EXPECT_EQ(ReadFile(hostsPath), "# edited by the user\n");
}

}  // namespace
}  // namespace lumora
