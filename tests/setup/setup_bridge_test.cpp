// The setup page's messages against a stand-in window: replies, the install worker, refused
// closes, finish with and without launch.
#include "setup/setup_bridge.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace lumora::setup {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class FakeWindow : public SetupWindowHost {
  public:
    void PostToPage(const std::string& text) override { posted.push_back(text); }
    void Minimize() override { ++minimized; }
    void Close() override { ++closed; }
    void BeginDrag() override { ++drags; }
    std::optional<std::filesystem::path> ChooseFolder() override { return chosen; }
    void LaunchApplication(const std::filesystem::path& path) override { launched.push_back(path); }

    // The UI thread's queue: tasks from the worker wait here until the test runs them.
    void Post(std::function<void()> task) {
        std::lock_guard lock(mutex);
        tasks.push_back(std::move(task));
        ready.notify_all();
    }
    bool RunNextTask() {
        std::unique_lock lock(mutex);
        if (!ready.wait_for(lock, 60s, [&] { return !tasks.empty(); })) return false;
        auto task = std::move(tasks.front());
        tasks.pop_front();
        lock.unlock();
        task();
        return true;
    }
    json Last() const { return json::parse(posted.back()); }

    std::vector<std::string> posted;
    std::vector<std::filesystem::path> launched;
    std::optional<std::filesystem::path> chosen;
    int minimized = 0, closed = 0, drags = 0;

  private:
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> tasks;
};

struct BridgeUnderTest {
    explicit BridgeUnderTest(InstallFunction install = {}, UninstallFunction uninstall = {},
                             std::optional<std::filesystem::path> recorded = {})
        : bridge(
              window, [this](std::function<void()> task) { window.Post(std::move(task)); },
              install ? install
                      : [this](const std::filesystem::path& target, bool desktop) {
                            installs.emplace_back(target, desktop);
                            return InstallReport{};
                        },
              "0.4.0", "/home/ana/.local/share/Programs/VantroAccelerator", uninstall,
              [recorded] { return recorded; }) {}
    FakeWindow window;
    std::vector<std::pair<std::filesystem::path, bool>> installs;
    SetupBridge bridge;
};

TEST(SetupBridge, RepliesAndWindowActions) {
    BridgeUnderTest test;
    test.bridge.HandleMessage(R"({"action":"ready"})");
    EXPECT_EQ(
        test.window.posted.back(),
        R"({"type":"ready","version":"0.4.0","path":"/home/ana/.local/share/Programs/VantroAccelerator","installedPath":""})");

    test.window.chosen = "/data/with \"quote\" and \\ back\nslash";
    test.bridge.HandleMessage(R"({"action":"browse"})");
    EXPECT_EQ(test.window.Last(),
              (json{{"type", "path"},
                    {"path", "/data/with \"quote\" and \\ back\nslash/VantroAccelerator"}}));
    const auto count = test.window.posted.size();
    test.window.chosen.reset();  // cancelled picker: no reply
    test.bridge.HandleMessage(R"({"action":"browse"})");
    EXPECT_EQ(test.window.posted.size(), count);

    for (const char* ignored : {"", "not json", "[1,2]", R"({"action":7})", R"({"action":"fly"})",
                                R"({"type":"ready"})"}) {
        test.bridge.HandleMessage(ignored);
    }
    EXPECT_EQ(test.window.posted.size(), count);
    test.bridge.HandleMessage(R"({"action":"minimize"})");
    test.bridge.HandleMessage(R"({"action":"drag"})");
    EXPECT_EQ(test.window.minimized, 1);
    EXPECT_EQ(test.window.drags, 1);
    test.bridge.HandleMessage(R"({"action":"close"})");
    EXPECT_EQ(test.window.closed, 1);
}

TEST(SetupBridge, InstallRunsOnceAndRefusesClosingUntilItEnds) {
    std::mutex gate;
    std::unique_lock held(gate);  // keeps the worker inside the install until released
    BridgeUnderTest test([&](const std::filesystem::path&, bool) {
        std::lock_guard wait(gate);
        return InstallReport{};
    });
    test.bridge.HandleMessage(R"({"action":"install","path":"/opt/x  ","desktop":true})");
    EXPECT_EQ(test.window.Last(),
              (json{{"type", "status"}, {"message", "正在解压并写入安装文件…"}}));
    EXPECT_TRUE(test.bridge.Installing());
    EXPECT_FALSE(test.bridge.CloseAllowed());

    const auto count = test.window.posted.size();
    test.bridge.HandleMessage(R"({"action":"install","path":"/elsewhere"})");  // ignored
    test.bridge.HandleMessage(R"({"action":"close"})");                        // refused
    EXPECT_EQ(test.window.posted.size(), count);
    EXPECT_EQ(test.window.closed, 0);

    held.unlock();
    ASSERT_TRUE(test.window.RunNextTask());
    EXPECT_EQ(test.window.Last(),
              (json{{"type", "installed"}, {"path", "/opt/x/VantroAccelerator"}, {"notice", ""}}));
    EXPECT_TRUE(test.bridge.CloseAllowed());

    test.bridge.HandleMessage(R"({"action":"finish","launch":true})");
    EXPECT_EQ(test.window.launched, std::vector<std::filesystem::path>{"/opt/x/VantroAccelerator"});
    EXPECT_EQ(test.window.closed, 1);
}

TEST(SetupBridge, ErrorsReachThePageAndAllowAnotherTry) {
    BridgeUnderTest failing([](const std::filesystem::path&, bool) -> InstallReport {
        throw std::runtime_error("Install helper failed");
    });
    failing.bridge.HandleMessage(R"({"action":"install","path":"relative/place"})");
    EXPECT_EQ(failing.window.Last(),
              (json{{"type", "error"}, {"message", "请选择有效的绝对安装路径"}}));
    EXPECT_FALSE(failing.bridge.Installing());
    failing.bridge.HandleMessage(R"({"action":"install","desktop":true})");  // no path at all
    EXPECT_EQ(failing.window.Last(), (json{{"type", "error"}, {"message", "安装路径无效"}}));

    failing.bridge.HandleMessage(R"({"action":"install","path":"/opt/y"})");
    ASSERT_TRUE(failing.window.RunNextTask());
    EXPECT_EQ(failing.window.Last(),
              (json{{"type", "error"}, {"message", "Install helper failed"}}));
    EXPECT_FALSE(failing.bridge.Installing());

    // After a failed installation "finish" with launch only closes.
    failing.bridge.HandleMessage(R"({"action":"finish","launch":true})");
    EXPECT_TRUE(failing.window.launched.empty());
    EXPECT_EQ(failing.window.closed, 1);
}

// An installation failing with a text that is not UTF-8 (a file name, a system message in the
// locale's encoding) still reaches the page, the bad bytes replaced.
TEST(SetupBridge, ErrorTextThatIsNotUtf8ReachesThePage) {
    BridgeUnderTest failing([](const std::filesystem::path&, bool) -> InstallReport {
        throw std::runtime_error("cannot remove /opt/y/VantroAccelerator/\xff\xfe.txt");
    });
    failing.bridge.HandleMessage(R"({"action":"install","path":"/opt/y"})");
    ASSERT_TRUE(failing.window.RunNextTask());
    EXPECT_EQ(failing.window.Last(),
              (json{{"type", "error"},
                    {"message", "cannot remove /opt/y/VantroAccelerator/\uFFFD\uFFFD.txt"}}));
    EXPECT_FALSE(failing.bridge.Installing());
}

TEST(SetupBridge, DesktopAndLaunchFlagsMustBeTrue) {
    BridgeUnderTest test;
    for (const char* flag : {"false", "\"true\"", "1", "null"}) {
        test.bridge.HandleMessage(std::string(R"({"action":"install","path":"/a","desktop":)") +
                                  flag + "}");
        ASSERT_TRUE(test.window.RunNextTask());
    }
    test.bridge.HandleMessage(R"({"action":"install","path":"/a","desktop":true})");
    ASSERT_TRUE(test.window.RunNextTask());
    ASSERT_EQ(test.installs.size(), 5u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_FALSE(test.installs[i].second) << i;
    EXPECT_TRUE(test.installs[4].second);

    test.bridge.HandleMessage(R"({"action":"finish","launch":"yes"})");
    EXPECT_TRUE(test.window.launched.empty());
}

// What the installation could not do (the system helper) and the earlier installation it
// replaced reach the complete page as one notice.
TEST(SetupBridge, InstallNoticeTellsWhatIsMissingAndWhatWasReplaced) {
    BridgeUnderTest test([](const std::filesystem::path&, bool) {
        return InstallReport{"/home/ana/old/VantroAccelerator", "启动加速需要系统组件。"};
    });
    test.bridge.HandleMessage(R"({"action":"install","path":"/opt/x"})");
    ASSERT_TRUE(test.window.RunNextTask());
    EXPECT_EQ(test.window.Last(),
              (json{{"type", "installed"},
                    {"path", "/opt/x/VantroAccelerator"},
                    {"notice",
                     "已移除此前在另一位置的安装：/home/ana/old/VantroAccelerator\n"
                     "启动加速需要系统组件。"}}));
}

TEST(SetupBridge, UninstallRunsOnTheWorkerAndReportsItsResult) {
    std::mutex gate;
    std::unique_lock held(gate);
    std::vector<bool> certificateFlags;
    BridgeUnderTest test(
        {},
        [&](bool removeCertificate) {
            std::lock_guard wait(gate);
            certificateFlags.push_back(removeCertificate);
            if (certificateFlags.size() == 1) {
                throw std::runtime_error("Vantro Accelerator is running; quit it first");
            }
            return UninstallResult{"/home/ana/Apps/VantroAccelerator", "系统组件没有移除。"};
        },
        "/home/ana/Apps/VantroAccelerator");
    test.bridge.HandleMessage(R"({"action":"ready"})");
    EXPECT_EQ(test.window.Last()["installedPath"], "/home/ana/Apps/VantroAccelerator");

    test.bridge.HandleMessage(R"({"action":"uninstall","removeCertificate":true})");
    EXPECT_EQ(test.window.Last(),
              (json{{"type", "status"}, {"message", "正在卸载 Vantro 加速器…"}}));
    const auto count = test.window.posted.size();
    test.bridge.HandleMessage(R"({"action":"uninstall"})");            // ignored while it runs
    test.bridge.HandleMessage(R"({"action":"install","path":"/a"})");  // likewise
    test.bridge.HandleMessage(R"({"action":"close"})");                // refused
    EXPECT_EQ(test.window.posted.size(), count);
    EXPECT_EQ(test.window.closed, 0);
    held.unlock();
    ASSERT_TRUE(test.window.RunNextTask());
    EXPECT_EQ(
        test.window.Last(),
        (json{{"type", "error"}, {"message", "Vantro Accelerator is running; quit it first"}}));

    test.bridge.HandleMessage(R"({"action":"uninstall","removeCertificate":"yes"})");
    ASSERT_TRUE(test.window.RunNextTask());
    EXPECT_EQ(test.window.Last(), (json{{"type", "uninstalled"},
                                        {"path", "/home/ana/Apps/VantroAccelerator"},
                                        {"notice", "系统组件没有移除。"}}));
    EXPECT_EQ(certificateFlags, (std::vector<bool>{true, false}));
    EXPECT_TRUE(test.installs.empty());

    // Finish after an uninstall only closes: there is nothing to start.
    test.bridge.HandleMessage(R"({"action":"finish","launch":true})");
    EXPECT_TRUE(test.window.launched.empty());
    EXPECT_EQ(test.window.closed, 1);
}

}  // namespace
}  // namespace lumora::setup
