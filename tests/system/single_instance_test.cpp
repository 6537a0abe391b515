// One accelerator per machine for root: instances with different runtime folders meet in /run.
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

}  // namespace
}  // namespace lumora
