// Runs the real executable headless, as root, inside private network and mount namespaces: a
// temporary file is mounted over /etc/hosts and temporary folders over the trust store's
// folders, and the Steam hosts are served by loopback edges with certificates of a test CA.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <algorithm>
#include <fstream>

#include "base/text.h"
#include "config/settings.h"
#include "files/app_files.h"
#include "tests/support/child_process.h"
#include "tests/support/doh_test_server.h"
#include "tests/support/listening_process.h"
#include "tests/support/namespaces.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_folders.h"
#include "tests/support/test_helpers.h"
#include "tests/support/tls_test_server.h"

namespace lumora {
namespace {

using test::ChildProcess;
using test::DohTestServer;
using test::RecordedRequest;
using test::TestCertificateAuthority;
using test::TestFolders;
using test::TlsTestServer;

constexpr const char* kUserHosts =
    "127.0.0.1\tlocalhost\r\n# user comment\r\n::1 localhost ip6-localhost\r\n\r\n\r\n";

void BindMount(const std::filesystem::path& source, const std::filesystem::path& target) {
    ASSERT_EQ(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0)
        << target << ": " << std::strerror(errno);
}

class HeadlessEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        LUMORA_REQUIRE_NAMESPACES();
        root = folders.Root();
        appDir = root / "installed";
        std::filesystem::create_directories(appDir);
        const std::filesystem::path built(LUMORA_APP_DIR);
        ASSERT_TRUE(std::filesystem::exists(built / "VantroAccelerator")) << built;
        for (const char* name :
             {"VantroAccelerator", "appsettings.json", "steam-rules.json", "version.txt"}) {
            std::filesystem::copy_file(built / name, appDir / name);
        }
        // Test edges and resolver: the CA bundle of the test CA, pools and DoH on loopback. The
        // probes' time limits hold for a loaded machine: a probe of an edge that answers must
        // not run out of time (a failing probe here is refused at once).
        ca.WriteBundle(appDir);
        WriteTextFile(appDir / "cdn-ip-pools.json", R"({"Akamai": [], "Fastly": []})");
        WriteTextFile(appDir / "appsettings.json",
                      R"({"Network": {"DnsProviders": [")" + doh.Url("/resolve") +
                          R"("], "ProbeTimeoutSeconds": 20, "ConnectTimeoutSeconds": 10}})");
        doh.SetAddresses("steamstore-a.akamaihd.net", {"127.0.0.2"});
        doh.SetAddresses("steamcommunity-a.akamaihd.net", {"127.0.0.2"});

        // System files of this mount namespace only.
        hostsFile = root / "etc-hosts";
        WriteTextFile(hostsFile, kUserHosts);
        BindMount(hostsFile, "/etc/hosts");
        // Root instances lock in /run, one per machine: each test gets a /run of its own.
        std::filesystem::create_directories(root / "run");
        BindMount(root / "run", "/run");
        // The trust store: the anchor folder and the bundle are this test's own, and the
        // distribution's refresh tool (which rehashes every certificate and runs the machine's
        // hooks, tens of seconds on a loaded machine) is replaced by a stand-in that rebuilds
        // the bundle from the machine's bundle and the anchors in milliseconds.
        const auto anchors = root / "anchors";
        const auto certs = root / "etc-ssl-certs";
        std::filesystem::create_directories(anchors);
        std::filesystem::create_directories(certs);
        std::filesystem::copy_file("/etc/ssl/certs/ca-certificates.crt",
                                   root / "machine-bundle.crt");
        std::filesystem::copy_file(root / "machine-bundle.crt", certs / "ca-certificates.crt");
        BindMount(anchors, "/usr/local/share/ca-certificates");
        BindMount(certs, "/etc/ssl/certs");
        WriteRefreshTool("cat '" + (root / "machine-bundle.crt").string() +
                         "' > /etc/ssl/certs/ca-certificates.crt\n"
                         "for anchor in /usr/local/share/ca-certificates/*.crt; do\n"
                         "  if [ -f \"$anchor\" ]; then cat \"$anchor\" >> "
                         "/etc/ssl/certs/ca-certificates.crt; fi\n"
                         "done\n");

        std::filesystem::create_directories(root / "home");
        environment = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                       "LOCALAPPDATA=" + (root / "data").string(),
                       "HOME=" + (root / "home").string(), "LANG=C.UTF-8"};
    }

    // Mounts a shell script with `body` over the distribution's trust-store refresh tool.
    void WriteRefreshTool(const std::string& body) {
        const auto tool = root / "update-ca-certificates";
        WriteTextFile(tool, "#!/bin/sh\n" + body);
        std::filesystem::permissions(
            tool, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                      std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                      std::filesystem::perms::others_exec);
        if (!refreshToolMounted) BindMount(tool, "/usr/sbin/update-ca-certificates");
        refreshToolMounted = true;
    }

    std::unique_ptr<ChildProcess> Run(std::vector<std::string> arguments,
                                      const std::string& outputName) {
        arguments.insert(arguments.begin(), (appDir / "VantroAccelerator").string());
        return std::make_unique<ChildProcess>(arguments, environment, root / outputName);
    }

    // After a stop signal during the start: exit 0 with the cancel line, the signal-to-exit time
    // recorded, and the hosts file, the session marker and the trusted anchors as before the start.
    void ExpectStartCancelledWithNothingLeft(ChildProcess& app) {
        EXPECT_EQ(app.Wait(), 0) << app.Output();
        RecordProperty("SignalToExitMilliseconds",
                       static_cast<int>(app.TimeFromSignalToExit().count()));
        EXPECT_NE(app.Output().find("已取消启动，所有更改已撤销"), std::string::npos)
            << app.Output();
        EXPECT_EQ(ReadTextFile(hostsFile), kUserHosts);
        EXPECT_FALSE(MarkerExists());
        EXPECT_TRUE(std::filesystem::is_empty(root / "anchors"));
    }

    std::filesystem::path DataRoot() const { return root / "data" / "Lumora"; }
    bool MarkerExists() const {
        return std::filesystem::exists(DataRoot() / "acceleration-session.json");
    }

    // curl as a browser would use it: the name resolves through /etc/hosts, and the local root
    // (exported to PEM) is the only trusted authority.
    std::string Curl(const std::string& url) {
        const auto pem = root / "local-root.pem";
        WriteTextFile(pem,
                      test::CertificateDerToPem(ReadTextFile(DataRoot() / "native-root-cert.der")));
        const auto body = root / "curl-body";
        ChildProcess curl({"/usr/bin/curl", "-sS", "--max-time", "20", "--cacert", pem.string(),
                           "-o", body.string(), url},
                          {"PATH=/usr/bin:/bin"}, root / "curl-output");
        EXPECT_EQ(curl.Wait(), 0) << curl.Output();
        return std::filesystem::exists(body) ? ReadTextFile(body) : "";
    }

    TestFolders folders;
    TestCertificateAuthority ca;
    DohTestServer doh{ca};
    std::filesystem::path root, appDir, hostsFile;
    std::vector<std::string> environment;
    bool refreshToolMounted = false;
};

TEST_F(HeadlessEndToEnd, AcceleratesAndRestoresOnSigterm) {
    TlsTestServer edge(ca, {"steamstore-a.akamaihd.net", "steamcommunity-a.akamaihd.net"},
                       "127.0.0.2");
    edge.SetDefault({.Status = 200, .Body = "store page from the edge"});

    auto app = Run({"--headless", "--start"}, "run.log");
    ASSERT_TRUE(app->WaitForOutput("原生 Steam 加速已启动")) << app->Output();
    EXPECT_NE(app->Output().find("首次使用安全确认"), std::string::npos);
    EXPECT_NE(ReadTextFile(hostsFile).find("127.0.0.1 store.steampowered.com\n"),
              std::string::npos);
    EXPECT_TRUE(MarkerExists());

    EXPECT_EQ(Curl("https://store.steampowered.com/app/10?secret=1"), "store page from the edge");
    // The background pass may probe the same edge after the forwarded request: find it.
    const auto requests = edge.Requests();
    const auto forwarded =
        std::find_if(requests.begin(), requests.end(),
                     [](const RecordedRequest& r) { return r.Target == "/app/10?secret=1"; });
    ASSERT_NE(forwarded, requests.end());
    EXPECT_EQ(forwarded->ServerName, "steamstore-a.akamaihd.net");
    EXPECT_EQ(forwarded->Header("Host"), "store.steampowered.com");

    app->Signal(SIGTERM);
    EXPECT_EQ(app->Wait(), 0) << app->Output();
    EXPECT_FALSE(MarkerExists());
    // The user's file comes back byte for byte.
    EXPECT_EQ(ReadTextFile(hostsFile), kUserHosts);
    EXPECT_NE(app->Output().find("原生 Steam 加速已停止"), std::string::npos);
    EXPECT_EQ(app->Output().find("secret"), std::string::npos);
}

TEST_F(HeadlessEndToEnd, RecoversAfterAKill) {
    TlsTestServer edge(ca, {"steamstore-a.akamaihd.net", "steamcommunity-a.akamaihd.net"},
                       "127.0.0.2");
    auto app = Run({"--headless", "--start"}, "run.log");
    ASSERT_TRUE(app->WaitForOutput("原生 Steam 加速已启动")) << app->Output();
    app->Signal(SIGKILL);
    app->Wait();
    EXPECT_TRUE(MarkerExists());
    EXPECT_NE(ReadTextFile(hostsFile).find("# --- BEGIN LUMORA MANAGED BLOCK ---"),
              std::string::npos);

    auto recovery = Run({"--headless"}, "recovery.log");
    EXPECT_EQ(recovery->Wait(), 0) << recovery->Output();
    EXPECT_NE(recovery->Output().find("检测到上次异常退出或遗留配置，自动恢复 hosts"),
              std::string::npos)
        << recovery->Output();
    EXPECT_FALSE(MarkerExists());
    EXPECT_EQ(ReadTextFile(hostsFile).find("LUMORA"), std::string::npos);
}

TEST_F(HeadlessEndToEnd, SecondInstanceHandsOver) {
    TlsTestServer edge(ca, {"steamstore-a.akamaihd.net", "steamcommunity-a.akamaihd.net"},
                       "127.0.0.2");
    auto first = Run({"--headless", "--start"}, "first.log");
    ASSERT_TRUE(first->WaitForOutput("原生 Steam 加速已启动")) << first->Output();
    // Another runtime folder (as with sudo -E) and a start request of its own: still handed
    // over, and the first instance's block and marker stay.
    const std::string hostsWhileRunning = ReadTextFile(hostsFile);
    std::filesystem::create_directories(root / "runtime-b");
    environment.push_back("XDG_RUNTIME_DIR=" + (root / "runtime-b").string());
    auto second = Run({"--headless", "--start"}, "second.log");
    environment.pop_back();
    EXPECT_EQ(second->Wait(), 0) << second->Output();
    EXPECT_FALSE(first->Exited());
    EXPECT_EQ(ReadTextFile(hostsFile), hostsWhileRunning);
    EXPECT_NE(hostsWhileRunning.find("BEGIN LUMORA MANAGED BLOCK"), std::string::npos);
    EXPECT_TRUE(MarkerExists());
    first->Signal(SIGHUP);  // end of session: stop, then quit
    EXPECT_EQ(first->Wait(), 0) << first->Output();
    EXPECT_NE(first->Output().find("会话结束（关机或注销）：自动停止加速并恢复配置"),
              std::string::npos);
    EXPECT_FALSE(MarkerExists());
}

// Failures reach the terminal named and as valid UTF-8: a configuration file broken by bytes
// that are no UTF-8 is told with its name and line, a data folder that cannot be made below
// such a name with the system's text repaired. Nothing is changed.
TEST_F(HeadlessEndToEnd, FailuresReachTheTerminalNamedAndAsValidUtf8) {
    const std::string rules = ReadTextFile(appDir / "steam-rules.json");
    WriteTextFile(appDir / "steam-rules.json",
                  "[\n  {\"Host\": \"a\"},\n  {\"Host\": \"\xFF\xFE\"}\n]");
    auto broken = Run({"--headless", "--start"}, "broken-configuration-output");
    EXPECT_EQ(broken->Wait(), 1) << broken->Output();
    std::string output = broken->Output();
    EXPECT_NE(output.find("配置文件 steam-rules.json 第 3 行有误："), std::string::npos) << output;
    EXPECT_EQ(RepairUtf8(output), output);
    WriteTextFile(appDir / "steam-rules.json", rules);

    const auto blocked = root / "da\xFFta";
    WriteTextFile(blocked, "a file where the data folder should be");
    for (auto& variable : environment) {
        if (variable.rfind("LOCALAPPDATA=", 0) == 0) variable = "LOCALAPPDATA=" + blocked.string();
    }
    auto noData = Run({"--headless", "--start"}, "no-data-folder-output");
    EXPECT_EQ(noData->Wait(), 1) << noData->Output();
    output = noData->Output();
    EXPECT_NE(output.find((root / "da\uFFFDta").string()), std::string::npos) << output;
    EXPECT_EQ(RepairUtf8(output), output);

    EXPECT_EQ(ReadTextFile(hostsFile), kUserHosts) << "nothing changed";
}

// Port 443 held by another program: the start fails at once, naming the program and its
// process id, before any certificate, trust or hosts work; nothing is left behind.
TEST_F(HeadlessEndToEnd, BusyPortIsNamedWithItsHolderBeforeAnythingChanges) {
    const test::ListeningProcess holder("127.0.0.1", 443);
    ASSERT_TRUE(holder.Listening());
    const std::string holderId = std::to_string(holder.Pid());

    auto app = Run({"--headless", "--start"}, "busy-port-output");
    EXPECT_EQ(app->Wait(), 1) << app->Output();
    const std::string output = app->Output();
    EXPECT_NE(output.find("端口 443 已被占用（app_tests，进程号 " + holderId + "）"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("证书准备耗时"), std::string::npos) << "told before the certificate step";
    EXPECT_FALSE(std::filesystem::exists(DataRoot() / "native-root-cert.der"));
    EXPECT_TRUE(std::filesystem::is_empty(root / "anchors"));
    EXPECT_EQ(ReadTextFile(hostsFile), kUserHosts);
    EXPECT_FALSE(MarkerExists());
}

TEST_F(HeadlessEndToEnd, WithoutStartOnlyChecksRecovery) {
    auto app = Run({}, "plain.log");
    EXPECT_EQ(app->Wait(), 0) << app->Output();
    EXPECT_NE(app->Output().find("未指定 --start"), std::string::npos) << app->Output();
    EXPECT_EQ(ReadTextFile(hostsFile), kUserHosts);
}

TEST_F(HeadlessEndToEnd, StartWithoutRootNamesTheCommandAndSavesNoConsent) {
    // The unprivileged user must reach the program and own its data folder.
    for (const auto& folder : {root, appDir}) {
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all |
                                                 std::filesystem::perms::group_exec |
                                                 std::filesystem::perms::others_exec);
    }
    std::filesystem::create_directories(root / "data");
    ASSERT_EQ(::chown((root / "data").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((root / "home").c_str(), 65534, 65534), 0);

    ChildProcess app({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                      (appDir / "VantroAccelerator").string(), "--headless", "--start"},
                     environment, root / "nobody.log");
    EXPECT_EQ(app.Wait(), 1) << app.Output();
    EXPECT_NE(app.Output().find("需要管理员权限才能修改 hosts"), std::string::npos) << app.Output();
    EXPECT_NE(app.Output().find("sudo " + (appDir / "VantroAccelerator").string() +
                                " --headless --start"),
              std::string::npos)
        << app.Output();
    EXPECT_EQ(app.Output().find("首次使用安全确认"), std::string::npos) << app.Output();
    EXPECT_FALSE(std::filesystem::exists(DataRoot() / "settings.json"));
    EXPECT_EQ(ReadTextFile(hostsFile), kUserHosts);
}

TEST_F(HeadlessEndToEnd, RemoveCertificateWhileStoppedReportsWhatWentAway) {
    TlsTestServer edge(ca, {"steamstore-a.akamaihd.net", "steamcommunity-a.akamaihd.net"},
                       "127.0.0.2");
    {
        auto app = Run({"--headless", "--start"}, "run.log");
        ASSERT_TRUE(app->WaitForOutput("原生 Steam 加速已启动")) << app->Output();
        app->Signal(SIGINT);
        ASSERT_EQ(app->Wait(), 0) << app->Output();
    }
    ASSERT_FALSE(std::filesystem::is_empty(root / "anchors"));

    auto removal = Run({"--remove-certificate"}, "remove.log");
    EXPECT_EQ(removal->Wait(), 0) << removal->Output();
    const std::string output = removal->Output();
    EXPECT_NE(output.find("已删除根证书文件：" + (DataRoot() / "native-root-cert.der").string()),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("已移除 Vantro 加速器本地根证书"), std::string::npos) << output;
    EXPECT_FALSE(std::filesystem::exists(DataRoot() / "native-root-cert.der"));
    EXPECT_FALSE(std::filesystem::exists(DataRoot() / "native-root-key.dpapi"));
    EXPECT_TRUE(std::filesystem::is_empty(root / "anchors"));
    EXPECT_FALSE(ReadConsent());

    // A second removal finds nothing and still succeeds.
    auto again = Run({"--remove-certificate"}, "remove-again.log");
    EXPECT_EQ(again->Wait(), 0) << again->Output();
    EXPECT_NE(again->Output().find("没有找到本地根证书文件"), std::string::npos) << again->Output();
}

TEST_F(HeadlessEndToEnd, RemoveCertificateIsRefusedWhileAnotherInstanceAccelerates) {
    TlsTestServer edge(ca, {"steamstore-a.akamaihd.net", "steamcommunity-a.akamaihd.net"},
                       "127.0.0.2");
    auto app = Run({"--headless", "--start"}, "run.log");
    ASSERT_TRUE(app->WaitForOutput("原生 Steam 加速已启动")) << app->Output();

    auto removal = Run({"--remove-certificate"}, "remove.log");
    EXPECT_EQ(removal->Wait(), 1) << removal->Output();
    EXPECT_NE(removal->Output().find("请先停止加速，再移除证书"), std::string::npos)
        << removal->Output();
    EXPECT_TRUE(std::filesystem::exists(DataRoot() / "native-root-cert.der"));
    EXPECT_FALSE(std::filesystem::is_empty(root / "anchors"));
    EXPECT_FALSE(app->Exited());

    app->Signal(SIGTERM);
    EXPECT_EQ(app->Wait(), 0) << app->Output();
}

// A stop signal during the start: the start is cut short, everything it did is undone and the
// program exits 0. A step that is not interrupted would hang here until ctest's timeout.
TEST_F(HeadlessEndToEnd, SignalDuringTheCertificateStepCancelsTheStart) {
    WriteRefreshTool("exec sleep 600\n");  // a refresh that never ends by itself
    TlsTestServer edge(ca, {"steamstore-a.akamaihd.net", "steamcommunity-a.akamaihd.net"},
                       "127.0.0.2");
    auto app = Run({"--headless", "--start"}, "run.log");
    ASSERT_TRUE(app->WaitForOutput("主线路准备耗时")) << app->Output();
    app->Signal(SIGINT);
    ExpectStartCancelledWithNothingLeft(*app);
}

TEST_F(HeadlessEndToEnd, SignalDuringProbingCancelsTheStartAndWithdrawsTheNewTrust) {
    // Probes that would wait ten minutes for an answer.
    WriteTextFile(appDir / "appsettings.json",
                  R"({"Network": {"DnsProviders": [")" + doh.Url("/resolve") +
                      R"("], "ProbeTimeoutSeconds": 600, "ConnectTimeoutSeconds": 2}})");
    TlsTestServer edge(ca, {"steamstore-a.akamaihd.net", "steamcommunity-a.akamaihd.net"},
                       "127.0.0.2");
    edge.SetDefault({.Delay = std::chrono::minutes(10)});
    auto app = Run({"--headless", "--start"}, "run.log");
    ASSERT_TRUE(app->WaitForOutput("证书准备耗时")) << app->Output();
    ASSERT_FALSE(std::filesystem::is_empty(root / "anchors"));
    app->Signal(SIGTERM);
    ExpectStartCancelledWithNothingLeft(*app);
}

// When neither essential host gets an endpoint, the failure says why and where the details are.
TEST_F(HeadlessEndToEnd, NoEndpointFailureNamesTheCauseAndTheNetworkLog) {
    struct Case {
        const char* label;
        bool defaultRoute;
        std::string resolver;  // DNS-over-HTTPS provider
        std::string cause;
    };
    const std::vector<Case> cases = {
        {"no route", false, doh.Url("/resolve"), "原因：本机没有可用的网络连接（没有默认路由）"},
        {"resolvers unreachable", true, "https://127.0.0.9/resolve", "原因：域名解析服务均无应答"},
        {"every probe failed", true, doh.Url("/resolve"),
         "原因：找到的候选线路均未通过 HTTPS 检测"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The test's network has loopback only; a default route over it stands for a machine
        // that is connected (nothing answers at 127.0.0.2, so every probe fails).
        ChildProcess route(
            c.defaultRoute
                ? std::vector<std::string>{"/usr/sbin/ip", "route", "replace", "default", "dev",
                                           "lo"}
                : std::vector<std::string>{"/usr/sbin/ip", "route", "flush", "exact", "0.0.0.0/0"},
            {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, root / "route.log");
        ASSERT_EQ(route.Wait(), 0) << route.Output();
        WriteTextFile(appDir / "appsettings.json",
                      R"({"Network": {"DnsProviders": [")" + c.resolver +
                          R"("], "ProbeTimeoutSeconds": 3, "ConnectTimeoutSeconds": 2}})");

        auto app = Run({"--headless", "--start"}, "run.log");
        EXPECT_EQ(app->Wait(), 1) << app->Output();
        const std::string output = app->Output();
        EXPECT_NE(output.find("商店和社区均未找到可用主线路"), std::string::npos) << output;
        EXPECT_NE(output.find(c.cause), std::string::npos) << output;
        EXPECT_NE(output.find("网络日志：" + (DataRoot() / "Logs").string() + "/network-"),
                  std::string::npos)
            << output;
        EXPECT_EQ(ReadTextFile(hostsFile), kUserHosts);
        EXPECT_FALSE(MarkerExists());
        EXPECT_TRUE(std::filesystem::is_empty(root / "anchors"));
    }
}

}  // namespace
}  // namespace lumora
