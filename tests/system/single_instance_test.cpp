// One accelerator per machine for root: instances with different runtime folders meet in /run.
// Another program (the setup) can tell whether an instance holds the lock without taking it.
#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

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
