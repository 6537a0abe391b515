#include "core/app_controller.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>

#include "config/settings.h"
#include "files/app_files.h"
#include "platform/data_protection.h"
#include "platform/process.h"
#include "tests/support/namespaces.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_folders.h"
#include "tests/support/test_helpers.h"
#include "tests/support/tls_test_server.h"
#include "tests/support/write_faults.h"

namespace lumora {
namespace {

using test::Behaviour;
using test::RecordedRequest;
using test::TestCertificateAuthority;
using test::TestFolders;
using test::TlsTestServer;

constexpr unsigned short kProxyPort = 8443;
// The proxy reports its stop once, and only when it was listening.
constexpr const char* kProxyStopped = "原生 HTTPS 反向代理已停止";
constexpr const char* kBegin = "# --- BEGIN LUMORA MANAGED BLOCK ---";
constexpr const char* kEnd = "# --- END LUMORA MANAGED BLOCK ---\n";

// Store and community pages, one static-content host, the Web API host and the Steam China
// directory host (not intercepted). Candidates come from the pools only (no resolvers).
constexpr const char* kRules = R"([
  {"Host": "store.steampowered.com", "Group": "Store", "Provider": "Akamai"},
  {"Host": "api.steampowered.com", "Group": "Account", "Provider": "Akamai"},
  {"Host": "api.steamchina.com", "Group": "Account", "Provider": "Akamai", "Intercept": false},
  {"Host": "steamcommunity.com", "Group": "Community", "Provider": "Akamai"},
  {"Host": "cdn.steamstatic.com", "Group": "Resources", "Provider": "Fastly"}
])";

// Collects application log messages and lets a test wait for one.
class LogWatch {
  public:
    explicit LogWatch(Logger& logger) {
        logger.SetHandler([this](std::string message) {
            std::lock_guard lock(mutex);
            messages.push_back(std::move(message));
            changed.notify_all();
        });
    }
    bool WaitFor(const std::string& text) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60),
                                [&] { return ContainsLocked(text); });
    }
    bool Contains(const std::string& text) {
        std::lock_guard lock(mutex);
        return ContainsLocked(text);
    }
    std::vector<std::string> Messages() {
        std::lock_guard lock(mutex);
        return messages;
    }

  private:
    bool ContainsLocked(const std::string& text) const {
        for (const auto& message : messages) {
            if (message.find(text) != std::string::npos) return true;
        }
        return false;
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> messages;
};

class AppControllerTest : public ::testing::Test {
  public:
    void SetUp() override {
        LUMORA_REQUIRE_NAMESPACES();
        platform::OverrideDataProtectionScopeForTesting(
            platform::DataProtectionScope{folders.Root() / "config", "0", "test-machine"});
        folders.WriteAppFile("appsettings.json", R"({"Network": {"DnsProviders": [],
            "ProbeTimeoutSeconds": 3, "ConnectTimeoutSeconds": 2}})");
        folders.WriteAppFile("steam-rules.json", kRules);
        folders.WriteAppFile("cdn-ip-pools.json",
                             R"({"Akamai": ["127.0.0.2"], "Fastly": ["127.0.0.3"]})");
        ca.WriteBundle(folders.AppDir());
        hostsPath = folders.Root() / "hosts";
        WriteTextFile(hostsPath, userHosts);
        logger = std::make_unique<Logger>();
        watch = std::make_unique<LogWatch>(*logger);
    }

    void TearDown() override {
        controller.reset();
        platform::OverrideDataProtectionScopeForTesting(std::nullopt);
    }

    ControllerEnvironment Environment() {
        ControllerEnvironment environment;
        environment.hostsPath = hostsPath;
        environment.trustStore =
            std::make_shared<platform::DirectoryTrustStore>(folders.Root() / "trust");
        environment.proxyPort = kProxyPort;
        environment.isAdministrator = [this] { return administrator; };
        return environment;
    }

    AppController& Controller() {
        if (!controller) controller = std::make_unique<AppController>(*logger, Environment());
        return *controller;
    }

    // An upstream edge for the page hosts at 127.0.0.2 (the Akamai pool address).
    std::unique_ptr<TlsTestServer> StartPageEdge(std::vector<std::string> names = {
                                                     "store.steampowered.com", "steamcommunity.com",
                                                     "api.steampowered.com"}) {
        return std::make_unique<TlsTestServer>(ca, names, "127.0.0.2");
    }

    std::string Hosts() { return ReadTextFile(hostsPath); }
    bool MarkerExists() {
        return std::filesystem::exists(folders.DataRoot() / "acceleration-session.json");
    }
    // Certificates in the test's trust store.
    std::size_t TrustedCount() {
        std::size_t count = 0;
        std::error_code error;
        for (std::filesystem::directory_iterator it(folders.Root() / "trust", error), end;
             !error && it != end; it.increment(error)) {
            ++count;
        }
        return count;
    }

    // True when nothing listens on the proxy port any more.
    static bool ProxyPortFree() {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor acceptor(io);
        boost::system::error_code error;
        acceptor.open(boost::asio::ip::tcp::v4(), error);
        // Connections the proxy closed may linger in TIME_WAIT; only a listener counts.
        acceptor.set_option(boost::asio::socket_base::reuse_address(true), error);
        acceptor.bind({boost::asio::ip::make_address("127.0.0.1"), kProxyPort}, error);
        return !error;
    }

    // The local root in PEM, for a client that should trust the proxy.
    std::string LocalRootPem() {
        return test::CertificateDerToPem(ReadTextFile(folders.DataRoot() / "native-root-cert.der"));
    }

    // One GET through the local proxy, as a browser would send it. Answers the status (0 when
    // the transfer failed).
    long GetThroughProxy(const std::string& host, const std::string& target) {
        const std::string pem = LocalRootPem();
        CURL* curl = curl_easy_init();
        const std::string url = "https://" + host + ":" + std::to_string(kProxyPort) + target;
        curl_slist* resolve = curl_slist_append(
            nullptr, (host + ":" + std::to_string(kProxyPort) + ":127.0.0.1").c_str());
        curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
        curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
        curl_easy_setopt(
            curl, CURLOPT_WRITEFUNCTION,
            +[](char*, size_t size, size_t count, void*) { return size * count; });
        long status = 0;
        if (curl_easy_perform(curl) == CURLE_OK)
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(resolve);
        curl_easy_cleanup(curl);
        return status;
    }

    TestFolders folders;
    TestCertificateAuthority ca;
    std::filesystem::path hostsPath;
    const std::string userHosts = "127.0.0.1 localhost\r\n# user comment\r\n\r\n";
    std::unique_ptr<Logger> logger;
    std::unique_ptr<LogWatch> watch;
    std::unique_ptr<AppController> controller;
    bool administrator = true;
};

TEST_F(AppControllerTest, StartAndStopAsOneTransaction) {
    auto edge = StartPageEdge();
    edge->SetDefault({.Status = 200, .Body = "edge answer"});
    auto& controller = Controller();

    EXPECT_EQ(controller.Health(),
              (std::map<ServiceGroup, std::string>{{ServiceGroup::Store, "等待启动"},
                                                   {ServiceGroup::Account, "等待启动"},
                                                   {ServiceGroup::Community, "等待启动"},
                                                   {ServiceGroup::Resources, "等待启动"}}));

    controller.Start();
    EXPECT_TRUE(controller.IsRunning());
    // The user's lines end with an empty line already: no separator goes in front of the block.
    EXPECT_EQ(Hosts(), userHosts + std::string(kBegin) +
                           "\n# separator-lf: 0\n"
                           "127.0.0.1 api.steampowered.com\n127.0.0.1 cdn.steamstatic.com\n"
                           "127.0.0.1 steamcommunity.com\n127.0.0.1 store.steampowered.com\n"
                           "# --- END LUMORA MANAGED BLOCK ---\n");
    EXPECT_EQ(ReadTextFile(folders.DataRoot() / "acceleration-session.json"),
              "{\"Accelerating\":true,\"ProcessId\":" + std::to_string(::getpid()) + "}");
    EXPECT_TRUE(watch->Contains("证书准备耗时 "));
    EXPECT_TRUE(watch->Contains("主线路准备耗时 "));
    EXPECT_TRUE(watch->Contains("原生 Steam 加速已启动，总耗时 "));
    EXPECT_NE(ReadTextFile(logger->FileFor(LogChannel::Operations)).find("玩家操作：启动加速"),
              std::string::npos);

    EXPECT_EQ(GetThroughProxy("store.steampowered.com", "/app/10"), 200);
    // The background pass probes the same edge meanwhile: find the forwarded request.
    const auto requests = edge->Requests();
    const auto forwarded =
        std::find_if(requests.begin(), requests.end(),
                     [](const RecordedRequest& r) { return r.Target == "/app/10"; });
    ASSERT_NE(forwarded, requests.end());
    EXPECT_EQ(forwarded->Header("Host"), "store.steampowered.com");

    // The background pass ends; the static host has no working edge (nothing at 127.0.0.3).
    ASSERT_TRUE(watch->WaitFor("线路检查完成"));
    // The pass logs its end just before the background flag is cleared.
    auto health = controller.Health();
    for (int i = 0; i < 2000 && health.at(ServiceGroup::Resources) == "后台检测中"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        health = controller.Health();
    }
    EXPECT_EQ(health.at(ServiceGroup::Store), "加速成功");
    EXPECT_EQ(health.at(ServiceGroup::Community), "加速成功");
    EXPECT_EQ(health.at(ServiceGroup::Resources), "连接失败");

    controller.Start();  // already running: nothing happens
    EXPECT_TRUE(controller.IsRunning());

    controller.Stop();
    EXPECT_FALSE(controller.IsRunning());
    EXPECT_EQ(Hosts(), userHosts);  // byte for byte
    EXPECT_FALSE(MarkerExists());
    EXPECT_TRUE(ProxyPortFree());
    EXPECT_TRUE(watch->Contains("原生 Steam 加速已停止"));
    EXPECT_NE(ReadTextFile(logger->FileFor(LogChannel::Operations)).find("玩家操作：停止加速"),
              std::string::npos);
}

TEST_F(AppControllerTest, FailedStartsRollBack) {
    struct Case {
        const char* name;
        std::function<void(AppControllerTest&)> arrange;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no essential endpoint", [](AppControllerTest&) {}, "商店和社区均未找到可用主线路"},
        {"trust store cannot be read",
         [](AppControllerTest& t) { WriteTextFile(t.folders.Root() / "trust", "not a folder"); },
         "无法打开当前用户根证书存储"},
        {"hosts file cannot be written",
         [](AppControllerTest& t) { t.hostsPath = t.folders.Root() / "missing" / "hosts"; },
         "无法写入文件："},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        controller.reset();
        watch = std::make_unique<LogWatch>(*logger);
        std::filesystem::remove_all(folders.DataRoot());
        std::filesystem::remove_all(folders.Root() / "trust");
        hostsPath = folders.Root() / "hosts";
        WriteTextFile(hostsPath, userHosts);
        auto edge = c.message == "商店和社区均未找到可用主线路" ? nullptr : StartPageEdge();
        c.arrange(*this);
        auto& controller = Controller();
        try {
            controller.Start();
            ADD_FAILURE() << "start succeeded";
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
        }
        EXPECT_FALSE(controller.IsRunning());
        EXPECT_FALSE(MarkerExists());
        EXPECT_TRUE(ProxyPortFree());
        EXPECT_EQ(TrustedCount(), 0u) << "the trust this start added is taken back";
        const auto messages = watch->Messages();
        EXPECT_EQ(std::count(messages.begin(), messages.end(), kProxyStopped),
                  c.message == "无法写入文件：" ? 1 : 0)
            << "once, and only when the proxy was listening";
        if (std::filesystem::exists(hostsPath)) {
            EXPECT_EQ(Hosts(), userHosts);
        }
        // The transition flag was cleared: a new attempt runs (and fails) again.
        EXPECT_THROW(controller.Start(), std::exception);
        EXPECT_FALSE(controller.IsRunning());
    }
}

// Starts and stops, and starts ended by a kill and recovered, leave the user's hosts file byte
// for byte, whatever its line ends and final lines; nothing accumulates.
TEST_F(AppControllerTest, TwentyStartsAndStopsLeaveTheHostsFileByteForByte) {
    auto edge = StartPageEdge();
    edge->SetDefault({.Status = 200, .Body = "edge answer"});
    const std::string files[] = {
        "127.0.0.1 localhost\n::1 localhost ip6-localhost\n",
        "127.0.0.1 localhost\n::1 localhost ip6-localhost",
        "127.0.0.1\tlocalhost\r\n# user comment\r\n::1 localhost ip6-localhost\r\n\r\n\r\n",
        "127.0.0.1 localhost\r\n::1 localhost",
    };
    int round = 0;
    for (const auto& user : files) {
        SCOPED_TRACE(testing::PrintToString(user));
        WriteTextFile(hostsPath, user);
        for (int cycle = 0; cycle < 5; ++cycle, ++round) {
            Controller().Start();
            ASSERT_TRUE(Controller().IsRunning());
            ASSERT_EQ(Hosts().substr(0, user.size()), user);
            if (round % 4 == 3) {
                // An unclean end: the next launch's controller recovers the file.
                controller.reset();
                ASSERT_TRUE(Controller().NeedsRecovery());
                Controller().RecoverIfNeeded();
            } else {
                Controller().Stop();
            }
            ASSERT_EQ(Hosts(), user) << "cycle " << round;
        }
    }
    EXPECT_EQ(round, 20);
}

// A trust store whose every change runs a system program that does not end by itself, as a
// trust-store refresh with slow hooks does: the change finishes only when it is interrupted.
class EndlessRefreshStore final : public platform::TrustStore {
  public:
    explicit EndlessRefreshStore(std::filesystem::path folder) : store(std::move(folder)) {}
    bool Contains(const platform::Thumbprint& thumbprint) override {
        return store.Contains(thumbprint);
    }
    void Add(std::string_view der) override {
        const int status = platform::RunProgram({"/bin/sleep", "3600"});
        refreshes.push_back(status);
        if (status != 0) throw platform::TrustStoreError("刷新被中断");
        store.Add(der);
    }
    void Remove(std::string_view der) noexcept override { store.Remove(der); }
    void DeleteBySubject(std::string_view subject) noexcept override {
        store.DeleteBySubject(subject);
    }
    std::vector<int> refreshes;

  private:
    platform::DirectoryTrustStore store;
};

// No endpoint answers: the start fails with the probes' failure and its cause as soon as the
// probes have failed, ending the trust refresh it would only have taken back.
TEST_F(AppControllerTest, StartWithoutEndpointsDoesNotWaitForTheTrustRefresh) {
    auto store = std::make_shared<EndlessRefreshStore>(folders.Root() / "trust");
    auto environment = Environment();
    environment.trustStore = store;
    controller = std::make_unique<AppController>(*logger, std::move(environment));
    try {
        controller->Start();
        ADD_FAILURE() << "start succeeded";
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()).rfind("商店和社区均未找到可用主线路", 0), 0u)
            << error.what();
    }
    EXPECT_EQ(store->refreshes, std::vector<int>{128 + SIGTERM});
    EXPECT_FALSE(controller->IsRunning());
    EXPECT_EQ(Hosts(), userHosts);
    EXPECT_EQ(TrustedCount(), 0u);
    const std::string cause = controller->StartFailureCause();
    EXPECT_EQ(cause.rfind("原因：", 0), 0u) << cause;
    EXPECT_NE(cause.find("重试"), std::string::npos) << cause;
    EXPECT_TRUE(watch->Contains(cause + "网络日志："));
}

// A trust store whose browser part is trusted at once and whose machine-wide part waits until
// the test lets it end, with success or with a failure.
class SlowAnchorsStore final : public platform::TrustStore {
  public:
    explicit SlowAnchorsStore(std::filesystem::path folder) : store(std::move(folder)) {}
    bool Contains(const platform::Thumbprint& thumbprint) override {
        return store.Contains(thumbprint);
    }
    void Add(std::string_view der) override { store.Add(der); }
    bool AddFirst(std::string_view der) override {
        store.Add(der);
        return true;
    }
    void AddRemaining(std::string_view) override {
        std::unique_lock lock(mutex);
        waiting = true;
        changed.notify_all();
        changed.wait(lock, [this] { return outcome.has_value(); });
        if (!*outcome) throw platform::TrustStoreError("证书目录刷新失败");
    }
    void Remove(std::string_view der) noexcept override { store.Remove(der); }
    void DeleteBySubject(std::string_view subject) noexcept override {
        store.DeleteBySubject(subject);
    }
    bool Waiting() {
        std::lock_guard lock(mutex);
        return waiting;
    }
    void Finish(bool success) {
        std::lock_guard lock(mutex);
        outcome = success;
        changed.notify_all();
    }

  private:
    platform::DirectoryTrustStore store;
    std::mutex mutex;
    std::condition_variable changed;
    bool waiting = false;
    std::optional<bool> outcome;
};

// The start completes while the machine-wide trust is still being refreshed; when that refresh
// fails later, acceleration stops and every trace of the session is gone.
TEST_F(AppControllerTest, StartRunsBeforeTheMachineWideTrustAndStopsWhenItFails) {
    // The failure comes first: it takes the trust back, so the second start trusts anew.
    for (const bool success : {false, true}) {
        SCOPED_TRACE(success ? "refresh succeeds" : "refresh fails");
        auto edge = StartPageEdge();
        auto store = std::make_shared<SlowAnchorsStore>(folders.Root() / "trust");
        auto environment = Environment();
        environment.trustStore = store;
        controller = std::make_unique<AppController>(*logger, std::move(environment));
        controller->Start();
        EXPECT_TRUE(controller->IsRunning());
        EXPECT_TRUE(store->Waiting()) << "the start did not wait for the machine-wide trust";
        EXPECT_TRUE(watch->Contains("系统证书目录将在后台更新"));
        EXPECT_NE(Hosts(), userHosts);
        store->Finish(success);
        if (success) {
            ASSERT_TRUE(watch->WaitFor("系统证书目录已信任 Vantro 加速器本地根证书"));
            EXPECT_TRUE(controller->IsRunning());
            EXPECT_EQ(TrustedCount(), 1u);
            controller->Stop();
        } else {
            ASSERT_TRUE(watch->WaitFor("系统证书目录未能信任本地根证书，已停止加速"));
            EXPECT_FALSE(controller->IsRunning());
            EXPECT_EQ(TrustedCount(), 0u);
            EXPECT_FALSE(MarkerExists());
        }
        EXPECT_EQ(Hosts(), userHosts);
        controller.reset();
    }
}

TEST_F(AppControllerTest, BusyPortIsToldFirstWithItsHolder) {
    auto edge = StartPageEdge();
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor blocker(
        io, {boost::asio::ip::make_address("127.0.0.1"), kProxyPort});
    auto& controller = Controller();
    EXPECT_EQ(test::ErrorOf([&] { controller.Start(); }),
              "端口 8443 已被占用（core_tests，进程号 " + std::to_string(::getpid()) + "）");
    EXPECT_FALSE(controller.IsRunning());
    EXPECT_EQ(Hosts(), userHosts);
    EXPECT_FALSE(MarkerExists());
    EXPECT_EQ(TrustedCount(), 0u);
    EXPECT_FALSE(std::filesystem::exists(folders.DataRoot() / "native-root-cert.der"))
        << "told before the certificate step";
    EXPECT_FALSE(watch->Contains("证书准备耗时"));
    blocker.close();
    controller.Start();
    EXPECT_TRUE(controller.IsRunning()) << "the next start works";
    controller.Stop();
}

TEST_F(AppControllerTest, WithoutAdministratorRightsNothingChanges) {
    administrator = false;
    auto& controller = Controller();
    try {
        controller.Start();
        ADD_FAILURE() << "start succeeded";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "需要管理员权限才能修改 hosts");
    }
    EXPECT_EQ(Hosts(), userHosts);
    EXPECT_FALSE(std::filesystem::exists(folders.DataRoot() / "native-root-cert.der"));
}

TEST_F(AppControllerTest, CommunityAloneIsEnough) {
    auto edge = StartPageEdge({"steamcommunity.com"});  // the store's TLS name fails there
    auto& controller = Controller();
    controller.Start();
    EXPECT_TRUE(controller.IsRunning());
    EXPECT_EQ(controller.Health().at(ServiceGroup::Community), "加速成功");
    controller.Stop();
}

TEST_F(AppControllerTest, FailedRestoreKeepsTheMarker) {
    auto edge = StartPageEdge();
    auto& controller = Controller();
    controller.Start();
    // A folder in place of the hosts file cannot be read back.
    std::filesystem::remove(hostsPath);
    std::filesystem::create_directory(hostsPath);
    EXPECT_THROW(controller.Stop(), std::exception);
    EXPECT_FALSE(controller.IsRunning());
    EXPECT_TRUE(ProxyPortFree());
    EXPECT_TRUE(MarkerExists());
    EXPECT_TRUE(controller.NeedsRecovery());
    EXPECT_FALSE(watch->Contains("原生 Steam 加速已停止"));
}

// The session marker through the controller's writer: a failing write is logged with its
// cause and the start goes on, since the hosts block alone makes the next launch recover.
TEST_F(AppControllerTest, MarkerThatCannotBeWrittenIsLoggedWithItsCause) {
    auto edge = StartPageEdge();
    const auto marker = folders.DataRoot() / "acceleration-session.json";
    auto& controller = Controller();
    {
        // Alive until the background thread has ended: the seam is read by every write.
        const test::WriteFault fault("written", EIO, marker);
        controller.Start();
        EXPECT_TRUE(controller.IsRunning());
        EXPECT_TRUE(watch->Contains("保存加速会话标记失败 | 无法写入文件：" + marker.string() +
                                    "（磁盘读写错误）"));
        EXPECT_FALSE(MarkerExists());
        EXPECT_NE(Hosts().find(kBegin), std::string::npos) << "the block tells the next launch";
        controller.Stop();
    }
    EXPECT_EQ(Hosts(), userHosts);
    for (const auto& entry : std::filesystem::directory_iterator(folders.DataRoot())) {
        EXPECT_NE(entry.path().filename().string().front(), '.')
            << "no temporary left: " << entry.path();
    }
}

TEST_F(AppControllerTest, StopAndRecoveryLogOnlyWhenThereWasSomethingToStop) {
    auto& controller = Controller();
    controller.Stop();
    EXPECT_TRUE(watch->Messages().empty()) << "no proxy ran, nothing to report";
    EXPECT_FALSE(controller.NeedsRecovery());

    // What a crash while accelerating leaves behind: the marker and the block.
    WriteTextFile(folders.DataRoot() / "acceleration-session.json", "{}");
    WriteTextFile(hostsPath, userHosts + kBegin + "\n127.0.0.1 store.steampowered.com\n" + kEnd);
    EXPECT_TRUE(controller.NeedsRecovery());
    controller.RecoverIfNeeded();
    EXPECT_EQ(watch->Messages(), (std::vector<std::string>{
                                     "检测到上次异常退出或遗留配置，自动恢复 hosts",
                                     "已恢复 Vantro 加速器 hosts 配置", "原生 Steam 加速已停止"}));
    EXPECT_FALSE(MarkerExists());
    // A block without a separator line (an earlier version's) goes by the line rules.
    EXPECT_EQ(Hosts(), "127.0.0.1 localhost\n# user comment\n\n");
    EXPECT_FALSE(controller.NeedsRecovery());
}

TEST_F(AppControllerTest, RecoveryTakesBackUserLinesAHostsWriteCutShortLost) {
    auto edge = StartPageEdge();
    Controller().Start();
    const std::string applied = Hosts();
    // The process dies while the hosts file is being written in place: emptied, or cut inside
    // the block. The marker and the synced backup are already on disk.
    for (const std::string& left : {std::string(), applied.substr(0, applied.find(kEnd) + 5)}) {
        SCOPED_TRACE(testing::PrintToString(left));
        controller.reset();
        WriteTextFile(hostsPath, left);
        ASSERT_TRUE(MarkerExists());
        auto& next = Controller();
        ASSERT_TRUE(next.NeedsRecovery());
        next.RecoverIfNeeded();
        EXPECT_EQ(Hosts(), userHosts) << "the user's lines, byte for byte";
        EXPECT_FALSE(MarkerExists());
        EXPECT_TRUE(watch->Contains("已从 hosts.backup 找回用户内容"));
        next.Start();
        EXPECT_TRUE(next.IsRunning()) << "the next start works";
    }
    controller->Stop();
    EXPECT_EQ(Hosts(), userHosts);
}

TEST_F(AppControllerTest, BrokenConfigurationStillRecoversFirst) {
    for (const char* file : {"appsettings.json", "steam-rules.json", "cdn-ip-pools.json"}) {
        SCOPED_TRACE(file);
        std::filesystem::create_directories(folders.DataRoot());
        WriteTextFile(folders.DataRoot() / "acceleration-session.json", "{}");
        WriteTextFile(hostsPath,
                      userHosts + kBegin + "\n127.0.0.1 store.steampowered.com\n" + kEnd);
        const std::string saved = ReadTextFile(folders.AppDir() / file);
        folders.WriteAppFile(file, "{ broken");
        EXPECT_EQ(test::ErrorOf([&] {
                      AppController broken(*logger, Environment());
                  }).rfind("配置文件 " + std::string(file) + " 第 1 行有误：", 0),
                  0u)
            << "the message names the file and the line";
        // A block without a separator line (an earlier version's) goes by the line rules.
        EXPECT_EQ(Hosts(), "127.0.0.1 localhost\n# user comment\n\n");
        EXPECT_FALSE(MarkerExists());
        EXPECT_TRUE(watch->Contains("检测到上次异常退出或遗留配置，自动恢复 hosts"));
        folders.WriteAppFile(file, saved);
    }
}

TEST_F(AppControllerTest, SteamChinaSwitchAppliesToTheNextRequest) {
    auto edge = StartPageEdge();
    TlsTestServer china(ca, {"api.steamchina.com"}, "127.0.0.4");
    // The directory host is not intercepted and has no pool: its endpoint comes from the cache.
    std::filesystem::create_directories(folders.DataRoot());
    WriteTextFile(folders.DataRoot() / "native-endpoint-cache.json",
                  R"({"api.steamchina.com": [{"Address": "127.0.0.4", "LastSuccess": )" +
                      std::to_string(std::time(nullptr)) + R"(, "Latency": 1}]})");
    auto& controller = Controller();
    controller.Start();
    ASSERT_TRUE(watch->WaitFor("线路检查完成"));

    const std::string target = "/ISteamDirectory/GetCMListForConnect/v1/?cellid=0";
    EXPECT_EQ(GetThroughProxy("api.steampowered.com", target), 200);
    ASSERT_TRUE(china.WaitForRequests(2));  // probe + forwarded request
    EXPECT_EQ(china.Requests().back().Target, target + "&realm=steamchina");

    controller.SetUseSteamChinaCm(false);
    EXPECT_FALSE(controller.UseSteamChinaCm());
    const auto chinaBefore = china.RequestCount();
    EXPECT_EQ(GetThroughProxy("api.steampowered.com", target), 200);
    EXPECT_EQ(china.RequestCount(), chinaBefore);
    EXPECT_EQ(edge->Requests().back().Target, target);
    EXPECT_NE(
        ReadTextFile(folders.AppDir() / "appsettings.json").find("\"UseSteamChinaCm\": false"),
        std::string::npos);
    controller.Stop();
}

TEST_F(AppControllerTest, CertificatesAreRemovedOnlyWhenStopped) {
    auto edge = StartPageEdge();
    auto& controller = Controller();
    controller.Start();
    try {
        controller.RemoveCertificates();
        ADD_FAILURE() << "removal while running";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "请先停止加速，再移除证书");
    }
    EXPECT_TRUE(std::filesystem::exists(folders.DataRoot() / "native-root-cert.der"));
    controller.Stop();
    SaveConsent(true);
    controller.RemoveCertificates();
    EXPECT_FALSE(std::filesystem::exists(folders.DataRoot() / "native-root-cert.der"));
    EXPECT_FALSE(ReadConsent());
}

TEST(ElapsedSeconds, PrintsTwoDecimals) {
    const auto now = std::chrono::steady_clock::now();
    const std::string text = ElapsedSeconds(now - std::chrono::milliseconds(12345));
    EXPECT_EQ(text.substr(0, 4), "12.3");
    EXPECT_EQ(text.size(), 5u);
}

}  // namespace
}  // namespace lumora
