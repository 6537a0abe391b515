// Runs the real executable headless, as root, inside private network and mount namespaces: a
// temporary file is mounted over /etc/hosts and temporary folders over the trust store's
// folders, and the Steam hosts are served by loopback edges with certificates of a test CA.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "config/helpers.h"
#include "tests/support/doh_test_server.h"
#include "tests/support/namespaces.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_folders.h"
#include "tests/support/test_helpers.h"
#include "tests/support/tls_test_server.h"

extern char** environ;

namespace lumora {
namespace {

using namespace std::chrono_literals;
using test::DohTestServer;
using test::TestCertificateAuthority;
using test::TestFolders;
using test::TlsTestServer;

constexpr const char* kUserHosts =
    "127.0.0.1\tlocalhost\r\n# user comment\r\n::1 localhost ip6-localhost\r\n\r\n\r\n";

void BindMount(const std::filesystem::path& source, const std::filesystem::path& target) {
    ASSERT_EQ(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0)
        << target << ": " << std::strerror(errno);
}

// A child process with its standard output and error in a file.
class Child {
  public:
    Child(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
          const std::filesystem::path& output)
        : output(output) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> argv, envp;
        for (const auto& item : arguments) argv.push_back(const_cast<char*>(item.c_str()));
        argv.push_back(nullptr);
        for (const auto& item : environment) envp.push_back(const_cast<char*>(item.c_str()));
        envp.push_back(nullptr);
        const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) pid = -1;
    }
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    std::string Output() const {
        try {
            return ReadTextFile(output);
        } catch (...) {
            return {};
        }
    }
    bool WaitForOutput(const std::string& text, std::chrono::seconds timeout = 60s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (Output().find(text) != std::string::npos) return true;
            if (Exited()) return Output().find(text) != std::string::npos;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    bool Exited() const {
        if (pid <= 0 || status >= 0) return true;
        int raw = 0;
        if (::waitpid(pid, &raw, WNOHANG) == pid) {
            status = raw;
            pid = -1;
            return true;
        }
        return false;
    }
    // Waits for the exit; answers the exit code, or -1 when the child did not end in time.
    int Wait(std::chrono::seconds timeout = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!Exited()) {
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            std::this_thread::sleep_for(20ms);
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void Signal(int signal) const {
        if (pid > 0) ::kill(pid, signal);
    }

  private:
    std::filesystem::path output;
    mutable pid_t pid = -1;
    mutable int status = -1;
};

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
        // Test edges and resolver: the CA bundle of the test CA, pools and DoH on loopback.
        ca.WriteBundle(appDir);
        WriteTextFile(appDir / "cdn-ip-pools.json", R"({"Akamai": [], "Fastly": []})");
        WriteTextFile(appDir / "appsettings.json",
                      R"({"Network": {"DnsProviders": [")" + doh.Url("/resolve") +
                          R"("], "ProbeTimeoutSeconds": 3, "ConnectTimeoutSeconds": 2}})");
        doh.SetAddresses("steamstore-a.akamaihd.net", {"127.0.0.2"});
        doh.SetAddresses("steamcommunity-a.akamaihd.net", {"127.0.0.2"});

        // System files of this mount namespace only.
        hostsFile = root / "etc-hosts";
        WriteTextFile(hostsFile, kUserHosts);
        BindMount(hostsFile, "/etc/hosts");
        const auto anchors = root / "anchors";
        const auto certs = root / "etc-ssl-certs";
        std::filesystem::create_directories(anchors);
        std::filesystem::copy("/etc/ssl/certs", certs,
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::copy_symlinks);
        BindMount(anchors, "/usr/local/share/ca-certificates");
        BindMount(certs, "/etc/ssl/certs");
        // The machine's own hooks of the trust-store update (Java key stores and the like) are
        // no part of this test and take long; they get an empty folder.
        std::filesystem::create_directories(root / "update.d");
        if (std::filesystem::is_directory("/etc/ca-certificates/update.d")) {
            BindMount(root / "update.d", "/etc/ca-certificates/update.d");
        }

        std::filesystem::create_directories(root / "home");
        environment = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                       "LOCALAPPDATA=" + (root / "data").string(),
                       "HOME=" + (root / "home").string(), "LANG=C.UTF-8"};
    }

    std::unique_ptr<Child> Run(std::vector<std::string> arguments, const std::string& outputName) {
        arguments.insert(arguments.begin(), (appDir / "VantroAccelerator").string());
        return std::make_unique<Child>(arguments, environment, root / outputName);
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
        Child curl({"/usr/bin/curl", "-sS", "--max-time", "20", "--cacert", pem.string(), "-o",
                    body.string(), url},
                   {"PATH=/usr/bin:/bin"}, root / "curl-output");
        EXPECT_EQ(curl.Wait(), 0) << curl.Output();
        return std::filesystem::exists(body) ? ReadTextFile(body) : "";
    }

    TestFolders folders;
    TestCertificateAuthority ca;
    DohTestServer doh{ca};
    std::filesystem::path root, appDir, hostsFile;
    std::vector<std::string> environment;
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
    const auto requests = edge.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().ServerName, "steamstore-a.akamaihd.net");
    EXPECT_EQ(requests.back().Header("Host"), "store.steampowered.com");
    EXPECT_EQ(requests.back().Target, "/app/10?secret=1");

    app->Signal(SIGTERM);
    EXPECT_EQ(app->Wait(), 0) << app->Output();
    EXPECT_FALSE(MarkerExists());
    // Every user line is kept; once a block was there the line ends are plain LF.
    EXPECT_EQ(ReadTextFile(hostsFile),
              "127.0.0.1\tlocalhost\n# user comment\n::1 localhost ip6-localhost\n\n");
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
    auto second = Run({"--headless"}, "second.log");
    EXPECT_EQ(second->Wait(), 0) << second->Output();
    EXPECT_FALSE(first->Exited());
    first->Signal(SIGHUP);  // end of session: stop, then quit
    EXPECT_EQ(first->Wait(), 0) << first->Output();
    EXPECT_NE(first->Output().find("Windows 关机或注销：自动停止加速并恢复配置"),
              std::string::npos);
    EXPECT_FALSE(MarkerExists());
}

}  // namespace
}  // namespace lumora
