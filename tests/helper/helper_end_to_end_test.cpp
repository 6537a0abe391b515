// The real application, run headless as an unprivileged desktop user, gets its rights from the
// real helper started through a stand-in for pkexec: a request through the proxy is answered,
// a kill -9 of the application leaves the hosts file restored by the helper, and the next
// launch has no hosts block to recover.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "files/app_files.h"
#include "tests/helper/helper_test_env.h"
#include "tests/helper/pkexec_stand_in.h"
#include "tests/support/app_world.h"
#include "tests/support/child_process.h"
#include "tests/support/namespaces.h"
#include "tests/support/tls_test_server.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kBegin = "# --- BEGIN LUMORA MANAGED BLOCK ---";

class HelperEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        LUMORA_REQUIRE_NAMESPACES();
        world.emplace();
        ASSERT_TRUE(fs::exists(world->AppDir() / "vantro-privileged-helper"));
        test::InstallPkexecStandIn(LUMORA_FAKE_PKEXEC, world->Root());
        test::MountPrivateHelperState();
        test::GiveFoldersToDesktopUser(world->Root(), {"data", "home"});
    }

    // The application as the desktop user (uid and gid 4242, no supplementary groups).
    std::unique_ptr<test::ChildProcess> RunAsDesktopUser(const std::vector<std::string>& arguments,
                                                         const std::string& outputName) {
        std::vector<std::string> command = {"/usr/bin/setpriv", "--reuid=4242", "--regid=4242",
                                            "--clear-groups"};
        for (auto& part : world->Command(arguments)) command.push_back(part);
        return std::make_unique<test::ChildProcess>(command, world->Environment(),
                                                    world->Root() / outputName);
    }

    std::string Hosts() const { return ReadTextFile(world->HostsFile()); }

    std::optional<test::AppWorld> world;
};

TEST_F(HelperEndToEnd, AKilledApplicationLeavesTheHostsFileRestoredByTheHelper) {
    test::TlsTestServer edge(world->Ca(), test::AppWorld::kEdgeNames, test::AppWorld::kEdgeAddress);
    edge.SetDefault({.Status = 200, .Body = "store page from the edge"});

    auto app = RunAsDesktopUser({"--headless", "--start"}, "run.log");
    ASSERT_TRUE(app->WaitForOutput("原生 Steam 加速已启动")) << app->Output();
    EXPECT_NE(Hosts().find("127.0.0.1 store.steampowered.com\n"), std::string::npos);
    EXPECT_EQ(world->Curl("https://store.steampowered.com/"), "store page from the edge");
    // The data files belong to the desktop user, not to root.
    struct stat owner {};
    ASSERT_EQ(::stat((world->DataRoot() / "native-root-cert.der").c_str(), &owner), 0);
    EXPECT_EQ(owner.st_uid, test::kDesktopUid);

    app->Signal(SIGKILL);
    app->Wait();
    // The test's hosts file is a bind mount, rewritten in place: the wait is for the finished
    // content, the user's lines without the block (the deadline only ends a helper that never
    // restores).
    EXPECT_TRUE(test::WaitUntil(
        [&] {
            const std::string hosts = Hosts();
            return hosts.find(kBegin) == std::string::npos &&
                   hosts.find("# user comment") != std::string::npos;
        },
        120s))
        << Hosts();

    // Only the marker is left, which the user's own launch removes without asking for rights.
    auto next = RunAsDesktopUser({"--headless"}, "next.log");
    EXPECT_EQ(next->Wait(), 0) << next->Output();
    EXPECT_EQ(next->Output().find("需要管理员权限"), std::string::npos) << next->Output();
    EXPECT_FALSE(world->MarkerExists());
    EXPECT_EQ(Hosts().find("LUMORA"), std::string::npos);

    // In sanitizer builds: neither the application nor the helper (whose standard error is the
    // application's) reported anything.
    for (const auto* process : {app.get(), next.get()}) {
        EXPECT_EQ(process->Output().find("Sanitizer"), std::string::npos) << process->Output();
    }
}

// A stop signal while the helper refreshes the trust store for the start: the helper ends the
// refresh, the start rolls back and the application exits 0 with nothing left behind. A refresh
// that is not interrupted would hang here until ctest's timeout.
TEST_F(HelperEndToEnd, AStopSignalEndsTheHelpersTrustRefreshAndRollsTheStartBack) {
    world->ReplaceRefreshTool("exec sleep 600\n");
    test::TlsTestServer edge(world->Ca(), test::AppWorld::kEdgeNames, test::AppWorld::kEdgeAddress);

    auto app = RunAsDesktopUser({"--headless", "--start"}, "run.log");
    ASSERT_TRUE(app->WaitForOutput("主线路准备耗时")) << app->Output();
    app->Signal(SIGINT);
    EXPECT_EQ(app->Wait(), 0) << app->Output();
    RecordProperty("SignalToExitMilliseconds",
                   static_cast<int>(app->TimeFromSignalToExit().count()));
    EXPECT_NE(app->Output().find("已取消启动，所有更改已撤销"), std::string::npos) << app->Output();
    EXPECT_EQ(Hosts(), test::AppWorld::kUserHosts);
    EXPECT_FALSE(world->MarkerExists());
    EXPECT_TRUE(fs::is_empty(world->Root() / "anchors"));
}

}  // namespace
}  // namespace lumora
