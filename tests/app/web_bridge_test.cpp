// The page bridge and the window's close and end-of-session decisions against a recording fake
// window and a real controller (temporary hosts file, directory trust store, loopback edge).
#include "app/web_bridge.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "app/dialog_texts.h"
#include "app/window_lifecycle.h"
#include "base/errors.h"
#include "config/settings.h"
#include "files/app_files.h"
#include "platform/data_protection.h"
#include "tests/support/namespaces.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_folders.h"
#include "tests/support/tls_test_server.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRules = R"([
  {"Host": "store.steampowered.com", "Group": "Store", "Provider": "Akamai"},
  {"Host": "steamcommunity.com", "Group": "Community", "Provider": "Akamai"},
  {"Host": "cdn.steamstatic.com", "Group": "Resources", "Provider": "Fastly"}
])";
constexpr const char* kStopped =
    R"({"busy":false,"running":false,"steamChinaCm":false,"type":"state"})";
constexpr const char* kWaitingHealth =
    R"({"items":[{"group":"Store","text":"等待启动"},{"group":"Community","text":"等待启动"},)"
    R"({"group":"Resources","text":"等待启动"}],"type":"health"})";

// Records what the bridge asks of the window; the test thread plays the UI thread and runs the
// queued tasks with Pump.
class FakeWindow : public WindowHost {
  public:
    void PostToPage(const std::string& json) override { posted.push_back(json); }
    void ShowMessage(const std::string& title, const std::string& text, DialogIcon) override {
        calls.push_back("message " + title + ": " + text);
    }
    bool AskOkCancel(const std::string& title, const std::string& text, DialogIcon) override {
        calls.push_back("ask " + title);
        questions.push_back(text);
        if (answers.empty()) return false;
        const bool answer = answers.front();
        answers.pop_front();
        return answer;
    }
    void Minimize() override { calls.push_back("minimize"); }
    void ToggleMaximize() override { calls.push_back("maximize"); }
    void RequestClose() override { calls.push_back("close"); }
    void BeginDrag() override { calls.push_back("drag"); }
    void OpenUri(const std::string& uri) override { calls.push_back("open " + uri); }
    void Destroy(int exitCode) override { calls.push_back("destroy " + std::to_string(exitCode)); }
    void RunOnUiThread(std::function<void()> task) override {
        std::lock_guard lock(mutex);
        tasks.push_back(std::move(task));
    }

    // Runs queued tasks until `done` holds or the time is up.
    bool PumpUntil(const std::function<bool()>& done, std::chrono::seconds timeout = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            Pump();
            if (done()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
    }
    void Pump() {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(mutex);
                if (tasks.empty()) return;
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            task();
        }
    }
    std::vector<std::string> TakePosted() { return std::exchange(posted, {}); }
    std::vector<std::string> TakeCalls() { return std::exchange(calls, {}); }

    std::deque<bool> answers;            // answers to the OK/Cancel questions, in order
    std::vector<std::string> questions;  // their texts

  private:
    std::vector<std::string> posted;
    std::vector<std::string> calls;
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
};

class WebBridgeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::OverrideDataProtectionScopeForTesting(
            platform::DataProtectionScope{folders.Root() / "config", "0", "test-machine"});
        folders.WriteAppFile("appsettings.json",
                             R"({"Network": {"DnsProviders": [], "UseSteamChinaCm": false,
            "ProbeTimeoutSeconds": 2, "ConnectTimeoutSeconds": 1}})");
        folders.WriteAppFile("steam-rules.json", kRules);
        folders.WriteAppFile("cdn-ip-pools.json",
                             R"({"Akamai": ["127.0.0.2"], "Fastly": ["127.0.0.3"]})");
        ca.WriteBundle(folders.AppDir());
        hostsPath = folders.Root() / "hosts";
        WriteTextFile(hostsPath, "127.0.0.1 localhost\n");

        logger = std::make_unique<Logger>();
        ControllerEnvironment environment;
        environment.hostsPath = hostsPath;
        environment.trustStore =
            std::make_shared<platform::DirectoryTrustStore>(folders.Root() / "trust");
        environment.proxyPort = 8443;
        environment.isAdministrator = [this] { return administrator; };
        controller = std::make_unique<AppController>(*logger, environment);
        AdministratorRights rights{[this] { return administrator; }, [this] { acquire(); }};
        bridge = std::make_unique<WebBridge>(window, *controller, *logger, rights);
        lifecycle = std::make_unique<WindowLifecycle>(window, *bridge, *controller, *logger);
    }

    void TearDown() override {
        lifecycle.reset();
        bridge.reset();
        controller.reset();
        platform::OverrideDataProtectionScopeForTesting(std::nullopt);
    }

    std::unique_ptr<test::TlsTestServer> StartEdge() {
        auto edge = std::make_unique<test::TlsTestServer>(
            ca, std::vector<std::string>{"store.steampowered.com", "steamcommunity.com"},
            "127.0.0.2");
        edge->SetDefault({.Status = 200, .Body = "edge"});
        return edge;
    }

    // Sends "start" and waits until the start worker's result reached the page.
    std::vector<std::string> StartAndFinish() {
        bridge->HandleMessage(R"({"action":"start"})");
        EXPECT_TRUE(bridge->Busy());
        EXPECT_TRUE(window.PumpUntil([&] { return !bridge->Busy(); }));
        return window.TakePosted();
    }

    bool HostsBlockPresent() { return ReadTextFile(hostsPath).find("LUMORA") != std::string::npos; }
    std::string OperationsLog() { return ReadTextFile(logger->FileFor(LogChannel::Operations)); }

    test::TestFolders folders;
    test::TestCertificateAuthority ca;
    std::filesystem::path hostsPath;
    bool administrator = true;
    std::function<void()> acquire = [] {};
    FakeWindow window;
    std::unique_ptr<Logger> logger;
    std::unique_ptr<AppController> controller;
    std::unique_ptr<WebBridge> bridge;
    std::unique_ptr<WindowLifecycle> lifecycle;
};

TEST_F(WebBridgeTest, StartAndStopFromThePage) {
    LUMORA_REQUIRE_NAMESPACES();
    auto edge = StartEdge();

    // First use: the consent is asked; declining changes nothing and sends nothing.
    window.answers = {false};
    bridge->HandleMessage(R"({"action":"start"})");
    EXPECT_EQ(window.TakeCalls(), std::vector<std::string>{"ask 首次使用安全确认"});
    EXPECT_TRUE(window.TakePosted().empty());
    EXPECT_FALSE(bridge->Busy());
    EXPECT_FALSE(ReadConsent());

    // Accepting saves the consent; state goes out busy, then running after the worker.
    window.answers = {true};
    bridge->HandleMessage(R"({"action":"start"})");
    EXPECT_TRUE(ReadConsent());
    ASSERT_TRUE(window.PumpUntil([&] { return !bridge->Busy(); }));
    auto posted = window.TakePosted();
    ASSERT_EQ(posted.size(), 4u) << ::testing::PrintToString(posted);
    EXPECT_EQ(posted[0], R"({"busy":true,"running":false,"steamChinaCm":false,"type":"state"})");
    EXPECT_EQ(posted[1], kWaitingHealth);
    EXPECT_EQ(posted[2], R"({"busy":false,"running":true,"steamChinaCm":false,"type":"state"})");
    EXPECT_NE(posted[3].find(R"({"group":"Store","text":"加速成功"})"), std::string::npos)
        << posted[3];
    EXPECT_TRUE(HostsBlockPresent());

    // A second start while running does nothing; the consent is not asked again.
    window.TakeCalls();
    bridge->HandleMessage(R"({"action":"start"})");
    EXPECT_TRUE(window.TakeCalls().empty());
    EXPECT_TRUE(window.TakePosted().empty());

    // The timer publishes while running.
    lifecycle->OnTimer();
    EXPECT_EQ(window.TakePosted().size(), 2u);

    // Removing the certificate while running is refused with the controller's text.
    bridge->HandleMessage(R"({"action":"remove-certificate"})");
    EXPECT_EQ(window.TakePosted(),
              std::vector<std::string>{R"({"message":"请先停止加速，再移除证书","type":"error"})"});

    // Stop: busy and running state, then stopped; the hosts file is restored.
    bridge->HandleMessage(R"({"action":"stop"})");
    posted = window.TakePosted();
    ASSERT_EQ(posted.size(), 4u);
    EXPECT_EQ(posted[0], R"({"busy":true,"running":true,"steamChinaCm":false,"type":"state"})");
    EXPECT_EQ(posted[2], kStopped);
    EXPECT_EQ(posted[3], kWaitingHealth);
    EXPECT_FALSE(HostsBlockPresent());
    lifecycle->OnTimer();
    EXPECT_TRUE(window.TakePosted().empty()) << "no timer publishing while stopped";

    // After removing the certificate the consent is asked again.
    bridge->HandleMessage(R"({"action":"remove-certificate"})");
    EXPECT_TRUE(window.TakePosted().empty());
    EXPECT_FALSE(ReadConsent());
    EXPECT_NE(OperationsLog().find("玩家操作：start"), std::string::npos);
}

TEST_F(WebBridgeTest, WhileBusyStartAndStopAreRefusedAndTheSessionEndWaits) {
    LUMORA_REQUIRE_NAMESPACES();
    auto edge = StartEdge();
    SaveConsent(true);
    std::mutex gate;
    std::unique_lock hold(gate);
    administrator = false;
    acquire = [&] {  // keeps the worker inside the start until the test lets it go
        std::lock_guard wait(gate);
        administrator = true;
    };
    window.answers = {true};  // the rights question
    bridge->HandleMessage(R"({"action":"start"})");
    EXPECT_EQ(window.TakeCalls(), std::vector<std::string>{"ask 需要管理员授权"});
    ASSERT_TRUE(bridge->Busy());
    window.TakePosted();

    bridge->HandleMessage(R"({"action":"start"})");
    bridge->HandleMessage(R"({"action":"stop"})");
    EXPECT_TRUE(window.TakePosted().empty());

    // The end of the session waits for the start, then stops once and destroys the window.
    lifecycle->OnEndOfSession();
    lifecycle->OnEndOfSession();
    EXPECT_TRUE(window.TakeCalls().empty());
    hold.unlock();
    ASSERT_TRUE(window.PumpUntil([&] { return !bridge->Busy(); }));
    EXPECT_EQ(window.TakeCalls(), std::vector<std::string>{"destroy 0"});
    EXPECT_FALSE(controller->IsRunning());
    EXPECT_FALSE(HostsBlockPresent());
    EXPECT_EQ(ReadTextFile(logger->FileFor(LogChannel::App))
                      .find("会话结束（关机或注销）：自动停止加速并恢复配置") != std::string::npos,
              true);
}

// Closing while the start waits for the password: the prompt is given up, the start rolls back
// and the window goes, with nothing left in the hosts file.
TEST_F(WebBridgeTest, CloseDuringTheStartGivesItUpAndCloses) {
    LUMORA_REQUIRE_NAMESPACES();
    SaveConsent(true);
    administrator = false;
    std::mutex gate;
    std::condition_variable released;
    bool promptEnded = false;
    acquire = [&] {  // a prompt that stays open until the start is given up
        std::unique_lock wait(gate);
        released.wait(wait, [&] { return promptEnded; });
        throw AppError("用户取消管理员授权");
    };
    window.answers = {true};
    bridge->HandleMessage(R"({"action":"start"})");
    ASSERT_TRUE(bridge->Busy());
    window.TakeCalls();
    window.TakePosted();

    lifecycle->OnCloseRequested();
    lifecycle->OnCloseRequested();  // a second click changes nothing
    EXPECT_TRUE(window.TakeCalls().empty()) << "no refusal box";
    {
        std::lock_guard lock(gate);
        promptEnded = true;
    }
    released.notify_all();
    ASSERT_TRUE(window.PumpUntil([&] { return !bridge->Busy(); }));
    EXPECT_EQ(window.TakeCalls(), std::vector<std::string>{"destroy 0"});
    EXPECT_FALSE(controller->IsRunning());
    EXPECT_EQ(ReadTextFile(hostsPath), "127.0.0.1 localhost\n");
    EXPECT_NE(ReadTextFile(logger->FileFor(LogChannel::App)).find("正在取消启动并关闭窗口"),
              std::string::npos);
}

TEST_F(WebBridgeTest, ElevationAndStartFailures) {
    LUMORA_REQUIRE_NAMESPACES();
    administrator = false;
    // The first time, the first-use notice is part of the same one question.
    window.answers = {false};
    bridge->HandleMessage(R"({"action":"start"})");
    EXPECT_EQ(window.TakeCalls(), std::vector<std::string>{"ask 需要管理员授权"});
    ASSERT_EQ(window.questions.size(), 1u);
    EXPECT_NE(window.questions[0].find("本地根证书，用于白名单域名"), std::string::npos);
    EXPECT_FALSE(ReadConsent());
    window.questions.clear();

    SaveConsent(true);

    // One question before the password: what the rights are for, no restart; Cancel leaves
    // everything as it was.
    window.answers = {false};
    bridge->HandleMessage(R"({"action":"start"})");
    EXPECT_EQ(window.TakeCalls(), std::vector<std::string>{"ask 需要管理员授权"});
    ASSERT_EQ(window.questions.size(), 1u);
    EXPECT_NE(window.questions[0].find("监听本机 443 端口"), std::string::npos);
    EXPECT_EQ(window.questions[0].find("重新启动"), std::string::npos);
    EXPECT_EQ(window.questions[0].find("本地根证书，用于白名单域名"), std::string::npos)
        << "the consent was given already";
    EXPECT_TRUE(window.TakePosted().empty());
    EXPECT_FALSE(bridge->Busy());

    // A refused authentication is the start's failure, reported after the state.
    acquire = [] { throw AppError("用户取消管理员授权"); };
    window.answers = {true};
    auto posted = StartAndFinish();
    ASSERT_EQ(posted.size(), 6u);
    EXPECT_EQ(posted[2], kStopped);
    EXPECT_EQ(posted[4], R"({"cause":"","message":"用户取消管理员授权","type":"start-failed"})");
    EXPECT_EQ(posted[5], R"({"message":"用户取消管理员授权","type":"error"})");

    // With the rights but no edge the start itself fails and is rolled back; the page gets the
    // cause and what to do.
    administrator = true;
    posted = StartAndFinish();
    ASSERT_EQ(posted.size(), 6u);
    EXPECT_EQ(posted[2], kStopped);
    EXPECT_NE(posted[4].find(R"("cause":"原因：)"), std::string::npos) << posted[4];
    EXPECT_NE(posted[4].find(R"("message":"商店和社区均未找到可用主线路)"), std::string::npos)
        << posted[4];
    EXPECT_NE(posted[5].find(R"("type":"error")"), std::string::npos);
    EXPECT_FALSE(HostsBlockPresent());
}

TEST_F(WebBridgeTest, PageActionsAndMalformedMessages) {
    struct Case {
        const char* message;
        std::vector<std::string> calls;
        std::vector<std::string> posted;
    };
    const auto stateWith = [](bool steamChina) {
        return std::string(R"({"busy":false,"running":false,"steamChinaCm":)") +
               (steamChina ? "true" : "false") + R"(,"type":"state"})";
    };
    const std::string appFolder = "file://" + folders.AppDir().string();
    const Case cases[] = {
        {R"({"action":"refresh-health"})", {}, {kStopped, kWaitingHealth}},
        {R"({"action":"toggle-steam-china"})", {}, {stateWith(true), kWaitingHealth}},
        {R"({"action":"toggle-steam-china","enabled":false})", {}, {kStopped, kWaitingHealth}},
        {R"({"action":"toggle-steam-china","enabled":"yes"})",
         {},
         {R"({"message":"[json.exception.type_error.302] type must be boolean, but is string",)"
          R"("type":"error"})"}},
        {R"({"action":"open-store"})", {"open https://store.steampowered.com/"}, {}},
        {R"({"action":"open-community"})", {"open https://steamcommunity.com/"}, {}},
        {R"({"action":"open-market"})", {"open https://steamcommunity.com/market/"}, {}},
        {R"({"action":"open-config"})", {"open " + appFolder}, {}},
        {R"({"action":"open-log"})", {"open file://" + (folders.DataRoot() / "Logs").string()}, {}},
        {R"({"action":"minimize"})", {"minimize"}, {}},
        {R"({"action":"maximize"})", {"maximize"}, {}},
        {R"({"action":"close"})", {"close"}, {}},
        {R"({"action":"drag"})", {"drag"}, {}},
        {R"({"action":"dance"})", {}, {}},
        {R"({"other":1})", {}, {}},
        {R"({"action":3})",
         {},
         {R"({"message":"[json.exception.type_error.302] type must be string, but is number",)"
          R"("type":"error"})"}},
        {R"(["start"])",
         {},
         {R"({"message":"[json.exception.type_error.306] cannot use value() with array",)"
          R"("type":"error"})"}},
        {"{not json",
         {},
         {R"({"message":"[json.exception.parse_error.101] parse error at line 1, column 3: )"
          R"(syntax error while parsing object key - invalid literal; last read: '{no'; )"
          R"(expected string literal","type":"error"})"}},
    };
    for (const auto& item : cases) {
        bridge->HandleMessage(item.message);
        EXPECT_EQ(window.TakeCalls(), item.calls) << item.message;
        EXPECT_EQ(window.TakePosted(), item.posted) << item.message;
    }
    // Every parsed message is logged as a user action, also without an action.
    const std::string operations = OperationsLog();
    EXPECT_NE(operations.find("玩家操作：drag"), std::string::npos);
    EXPECT_NE(operations.find("玩家操作：dance"), std::string::npos);
    EXPECT_NE(operations.find("玩家操作：\n"), std::string::npos) << operations;
}

TEST_F(WebBridgeTest, LogLinesFromAnyThreadReachThePageInOrderAndRepaired) {
    logger->SetHandler(bridge->LogHandler());
    std::thread([&] {
        logger->Info("第一行");
        logger->Info(std::string("bad \xff\xfe bytes"));
        logger->Error("第三行");
    }).join();
    EXPECT_TRUE(window.TakePosted().empty()) << "only the UI thread talks to the page";
    window.Pump();
    EXPECT_EQ(window.TakePosted(),
              (std::vector<std::string>{R"({"message":"第一行","type":"log"})",
                                        R"({"message":"bad �� bytes","type":"log"})",
                                        R"({"message":"第三行","type":"log"})"}));
    logger->SetHandler({});
}

TEST_F(WebBridgeTest, CloseStopsAccelerationAndDestroysTheWindow) {
    LUMORA_REQUIRE_NAMESPACES();
    auto edge = StartEdge();
    SaveConsent(true);
    StartAndFinish();
    ASSERT_TRUE(controller->IsRunning());
    lifecycle->OnCloseRequested();
    EXPECT_EQ(window.TakeCalls(), std::vector<std::string>{"destroy 0"});
    EXPECT_FALSE(controller->IsRunning());
    EXPECT_FALSE(HostsBlockPresent());
}

}  // namespace
}  // namespace lumora
