// One running instance: root instances meet in /run whatever their runtime folder, programs
// with names of their own keep locks of their own, the private runtime folder of a user, and
// another program (the setup) can tell whether an instance holds the lock without taking it.
#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string_view>
#include <thread>

#include "platform/current_user.h"
#include "tests/support/namespaces.h"
#include "tests/support/test_folders.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;

TEST(SingleInstanceTest, RootInstancesWithDifferentRuntimeFoldersMeetInRun) {
    LUMORA_REQUIRE_NAMESPACES();
    test::TestFolders folders;
    // A /run of this test's own mount namespace.
    ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "size=1m,mode=0755"), 0);

    // As under "sudo" and "sudo -E": each launch sees another runtime folder.
    ::setenv("XDG_RUNTIME_DIR", (folders.Root() / "runtime-a").c_str(), 1);
    const fs::path first = platform::InstanceFolder(folders.DataRoot());
    ::setenv("XDG_RUNTIME_DIR", (folders.Root() / "runtime-b").c_str(), 1);
    const fs::path second = platform::InstanceFolder(folders.DataRoot());
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(first, "/run/vantro-accelerator");
    EXPECT_EQ(second, first);
    struct stat info {};
    ASSERT_EQ(::stat(first.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    auto running = platform::SingleInstance::Acquire(first);
    ASSERT_TRUE(running);
    std::atomic<int> activations{0};
    running->Listen([&] { ++activations; });
    EXPECT_FALSE(platform::SingleInstance::Acquire(second)) << "the second one must hand over";
    EXPECT_TRUE(platform::SingleInstance::NotifyRunning(second));
    for (int i = 0; i < 2000 && activations == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(activations, 1);

    running.reset();
    EXPECT_TRUE(platform::SingleInstance::Acquire(second)) << "free again once the first ends";
    ::umount2("/run", MNT_DETACH);
}

// The setup program keeps its own single instance beside the application's in the same folder.
TEST(SingleInstanceTest, ProgramsWithNamesOfTheirOwnHoldLocksOfTheirOwn) {
    test::TestFolders folders;
    const fs::path folder = folders.Root();
    constexpr std::string_view kSetup = "vantro-accelerator-setup";
    auto application = platform::SingleInstance::Acquire(folder);
    ASSERT_TRUE(application);
    auto setup = platform::SingleInstance::Acquire(folder, kSetup);
    ASSERT_TRUE(setup) << "the application's lock must not stop the setup";
    EXPECT_FALSE(platform::SingleInstance::Acquire(folder, kSetup));
    EXPECT_FALSE(platform::SingleInstance::Acquire(folder));

    std::atomic<int> applicationActivations{0};
    std::atomic<int> setupActivations{0};
    application->Listen([&] { ++applicationActivations; });
    setup->Listen([&] { ++setupActivations; });
    EXPECT_TRUE(platform::SingleInstance::NotifyRunning(folder, kSetup));
    for (int i = 0; i < 2000 && setupActivations == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(setupActivations, 1);
    EXPECT_EQ(applicationActivations, 0);
    EXPECT_TRUE(fs::exists(folder / "vantro-accelerator-setup.lock"));
    EXPECT_TRUE(fs::exists(folder / "vantro-accelerator-setup.sock"));

    setup.reset();
    EXPECT_FALSE(fs::exists(folder / "vantro-accelerator-setup.sock"));
    EXPECT_FALSE(platform::SingleInstance::NotifyRunning(folder, kSetup));
    EXPECT_TRUE(platform::SingleInstance::Acquire(folder, kSetup));
}

// Without a runtime folder of the session, the private folder in /tmp is taken only when no one
// else can enter it or has made it first.
TEST(SingleInstanceTest, APrivateRuntimeFolderIsTheSessionsOrAClosedFolderOfTheUserInTmp) {
    LUMORA_REQUIRE_NAMESPACES();
    // A /tmp of this test's own mount namespace.
    ASSERT_EQ(::mount("tmpfs", "/tmp", "tmpfs", 0, "size=1m,mode=1777"), 0);
    const std::string uid = std::to_string(::getuid());
    const fs::path own = "/tmp/setup-" + uid;

    ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
    EXPECT_EQ(platform::PrivateRuntimeFolder("setup"), "/run/user/4242");
    ::setenv("XDG_RUNTIME_DIR", "relative/runtime", 1);
    EXPECT_EQ(platform::PrivateRuntimeFolder("setup"), own);
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(platform::PrivateRuntimeFolder("setup"), own);
    struct stat info {};
    ASSERT_EQ(::lstat(own.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    // Made first by someone else, open to others, or a link: not ours to use.
    const struct {
        const char* label;
        std::function<void(const fs::path&)> make;
    } taken[] = {
        {"open to others", [](const fs::path& path) { ::mkdir(path.c_str(), 0755); }},
        {"another user's",
         [](const fs::path& path) {
             ::mkdir(path.c_str(), 0700);
             ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
         }},
        {"a link to a closed folder",
         [&](const fs::path& path) { fs::create_directory_symlink(own, path); }},
        {"a file", [](const fs::path& path) { std::ofstream(path) << "x"; }},
    };
    int n = 0;
    for (const auto& c : taken) {
        const std::string name = "taken" + std::to_string(n++);
        c.make("/tmp/" + name + "-" + uid);
        EXPECT_EQ(platform::PrivateRuntimeFolder(name), fs::path()) << c.label;
    }
    ::umount2("/tmp", MNT_DETACH);
}

TEST(SingleInstanceTest, IsHeldOnlyWhileAProcessHoldsTheLock) {
    test::TestFolders folders;
    const fs::path folder = folders.Root() / "runtime";
    fs::create_directories(folder);
    const fs::path lockFile = folder / "vantro-accelerator.lock";

    EXPECT_FALSE(platform::SingleInstance::IsHeld(folder)) << "no lock file";
    EXPECT_FALSE(fs::exists(lockFile)) << "the check must not create the lock file";
    {
        auto running = platform::SingleInstance::Acquire(folder);
        ASSERT_TRUE(running);
        EXPECT_TRUE(platform::SingleInstance::IsHeld(folder));
        EXPECT_TRUE(platform::SingleInstance::IsHeld(folder)) << "the check must not take it";
    }
    EXPECT_TRUE(fs::exists(lockFile));
    EXPECT_FALSE(platform::SingleInstance::IsHeld(folder)) << "lock file left, no holder";

    // A lock file that is a link is not followed, even to a held lock.
    const fs::path other = folders.Root() / "other";
    fs::create_directories(other);
    auto elsewhere = platform::SingleInstance::Acquire(other);
    ASSERT_TRUE(elsewhere);
    fs::remove(lockFile);
    fs::create_symlink(other / "vantro-accelerator.lock", lockFile);
    EXPECT_FALSE(platform::SingleInstance::IsHeld(folder));
    EXPECT_TRUE(platform::SingleInstance::IsHeld(other));
}

}  // namespace
}  // namespace lumora
