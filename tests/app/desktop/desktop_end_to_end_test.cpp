// Runs the real executable with its window on a virtual display (the test program runs under
// xvfb-run), as root inside private network and mount namespaces with the loopback world of the
// end-to-end tests. The page in the window is driven through WebKitWebDriver, the native dialogs
// through X input (xdotool), and the tray through a panel of the test's own on a private
// session bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <iostream>
#include <sstream>

#include "files/app_files.h"
#include "tests/app/desktop/tray_host.h"
#include "tests/app/desktop/web_driver_client.h"
#include "tests/helper/pkexec_stand_in.h"
#include "tests/support/app_world.h"
#include "tests/support/child_process.h"
#include "tests/support/namespaces.h"
#include "tests/support/tls_test_server.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;
using test::AppWorld;
using test::ChildProcess;
using test::TlsTestServer;
using test::WaitUntil;

constexpr const char* kInspectorAddress = "127.0.0.1:9333";
constexpr const char* kDriverPort = "4444";
// Used by AddressSanitizer builds only: leaks of system libraries are not the application's.
const std::string kLeakSuppressions =
    "LSAN_OPTIONS=suppressions=" LUMORA_SOURCE_DIR "/tests/app/desktop/leak-suppressions.txt";
// Used by ThreadSanitizer builds only: races inside the desktop libraries, whose own locks the
// sanitizer cannot see.
const std::string kThreadSuppressions =
    "TSAN_OPTIONS=suppressions=" LUMORA_SOURCE_DIR "/tests/app/desktop/thread-suppressions.txt";
// The hosts file comes back byte for byte.
const std::string kRestoredHosts = AppWorld::kUserHosts;

std::string Variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

class DesktopEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        LUMORA_REQUIRE_NAMESPACES();
        if (Variable("DISPLAY").empty()) GTEST_SKIP() << "needs a display (run under xvfb-run)";
        world = std::make_unique<AppWorld>();
        tray = std::make_unique<test::TrayHost>(world->Root());
        const auto runtime = world->Root() / "runtime";
        std::filesystem::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);
        environment = world->Environment({
            "DISPLAY=" + Variable("DISPLAY"),
            "XAUTHORITY=" + Variable("XAUTHORITY"),
            "XDG_RUNTIME_DIR=" + runtime.string(),
            tray->BusVariable(),
            // The page is driven through WebKit's automation, reached over this address.
            std::string("WEBKIT_INSPECTOR_SERVER=") + kInspectorAddress,
            kLeakSuppressions,
            kThreadSuppressions,
        });
    }

    std::unique_ptr<ChildProcess> Launch(const std::vector<std::string>& arguments,
                                         const std::string& outputName) {
        return std::make_unique<ChildProcess>(world->Command(arguments), environment,
                                              world->Root() / outputName);
    }

    // The application as an ordinary desktop user (uid and gid 4242, no groups) with its own
    // folders, a copy of the display's authority it can read, and no session bus.
    std::unique_ptr<ChildProcess> LaunchAsDesktopUser() {
        constexpr const char* kUser = "4242";
        ::chmod(world->Root().c_str(), 0755);
        const auto authority = world->Root() / "xauthority";
        std::filesystem::copy_file(Variable("XAUTHORITY"), authority);
        for (const auto& path : {world->Root() / "data", world->Root() / "home",
                                 world->Root() / "runtime", authority}) {
            X({"chown", "-R", std::string(kUser) + ":" + kUser, path.string()});
        }
        environment = world->Environment({
            "DISPLAY=" + Variable("DISPLAY"),
            "XAUTHORITY=" + authority.string(),
            "XDG_RUNTIME_DIR=" + (world->Root() / "runtime").string(),
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (world->Root() / "no-bus").string(),
            "NO_AT_BRIDGE=1",
            std::string("WEBKIT_INSPECTOR_SERVER=") + kInspectorAddress,
            kLeakSuppressions,
            kThreadSuppressions,
        });
        std::vector<std::string> command{"/usr/bin/setpriv", std::string("--reuid=") + kUser,
                                         std::string("--regid=") + kUser, "--clear-groups", "--"};
        for (const auto& part : world->Command({"--automation"})) command.push_back(part);
        return std::make_unique<ChildProcess>(command, environment, world->Root() / "app.log");
    }

    // Starts WebKit's WebDriver on the application's automation server and opens the page, which
    // must show the idle state; empty (with the failure recorded) otherwise.
    std::unique_ptr<test::WebDriverClient> OpenIdlePage(const ChildProcess& app) {
        driver = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/WebKitWebDriver",
                                     std::string("--port=") + kDriverPort,
                                     std::string("--target=") + kInspectorAddress},
            environment, world->Root() / "driver.log");
        auto page =
            std::make_unique<test::WebDriverClient>(std::string("http://127.0.0.1:") + kDriverPort);
        try {
            page->Open(60s);
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what() << "\n" << driver->Output() << app.Output();
            return nullptr;
        }
        if (!page->WaitForText("尚未启动", 60s)) {
            ADD_FAILURE() << page->PageText();
            return nullptr;
        }
        return page;
    }

    // Runs an X tool (xdotool, import) to its end; answers its output.
    std::string X(std::vector<std::string> arguments) {
        if (arguments[0].find('/') == std::string::npos) arguments[0] = "/usr/bin/" + arguments[0];
        ChildProcess tool(arguments, environment, world->Root() / "x-tool.log");
        tool.Wait(30s);
        return tool.Output();
    }

    // Identifiers of the mapped top-level windows whose title is exactly `title`. A window
    // counts once it is mapped: GTK names it before it moves it to its place and maps it, so
    // one found earlier may still sit at 0,0 and cannot take the focus yet.
    std::string FindWindow(const std::string& title) {
        return X({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
    }

    // A picture of the whole virtual screen under the build folder, for people to look at.
    std::filesystem::path Screenshot(const std::string& name) {
        const auto folder = std::filesystem::path(LUMORA_BINARY_DIR) / "screenshots";
        std::filesystem::create_directories(folder);
        const auto file = folder / name;
        std::filesystem::remove(file);
        X({"import", "-window", "root", file.string()});
        return file;
    }

    // Presses `key` in the dialog titled `title` once it shows, after a picture when one is named.
    bool AnswerDialog(const std::string& title, const std::string& key,
                      const std::string& screenshot = "") {
        std::string window;
        if (!WaitUntil([&] { return !(window = FindWindow(title)).empty(); }, 60s)) return false;
        window = window.substr(0, window.find('\n'));
        if (!screenshot.empty()) Screenshot(screenshot);
        X({"xdotool", "windowfocus", "--sync", window});
        X({"xdotool", "key", "--clearmodifiers", key});
        // The dialog goes once the application has handled the key (slowly on a loaded machine).
        return WaitUntil([&] { return FindWindow(title).empty(); }, 60s);
    }
    // A script in place of pkexec, in this mount namespace only: it notes that it ran in
    // `trace`, then runs `body` (what pkexec prints and how it ends).
    void ReplacePkexec(const std::string& body, const std::filesystem::path& trace) {
        const auto folder = world->Root() / "pkexec-script";
        std::filesystem::create_directories(folder);
        const auto script = folder / "pkexec";
        WriteTextFile(script, "#!/bin/sh\necho \"$1\" > '" + trace.string() + "'\n" + body);
        ::chmod(script.c_str(), 0755);
        ::chmod(folder.c_str(), 0755);
        // The trace folder is the desktop user's to write.
        std::filesystem::create_directories(trace.parent_path());
        X({"chown", "4242:4242", trace.parent_path().string()});
        const char* target =
            std::filesystem::exists("/usr/bin/pkexec") ? "/usr/bin/pkexec" : "/usr/local/bin";
        const auto source = std::filesystem::exists("/usr/bin/pkexec") ? script : folder;
        ASSERT_EQ(::mount(source.c_str(), target, nullptr, MS_BIND, nullptr), 0) << target;
    }

    // Return picks the dialog's default button, OK; Escape is Cancel.
    bool AcceptDialog(const std::string& title, const std::string& screenshot = "") {
        return AnswerDialog(title, "Return", screenshot);
    }
    bool DismissDialog(const std::string& title) { return AnswerDialog(title, "Escape"); }

    std::unique_ptr<AppWorld> world;
    std::unique_ptr<test::TrayHost> tray;
    std::vector<std::string> environment;
    std::unique_ptr<ChildProcess> driver;
};

TEST_F(DesktopEndToEnd, StartFromThePageStopAndExitFromTheTray) {
    TlsTestServer edge(world->Ca(), AppWorld::kEdgeNames, AppWorld::kEdgeAddress);
    edge.SetDefault({.Status = 200, .Body = "store page from the edge"});

    auto app = Launch({"--automation"}, "app.log");
    ASSERT_TRUE(app->Started());

    // The tray: the item registers with the panel, with its tooltip title and its menu.
    ASSERT_TRUE(tray->WaitForItem(60s)) << app->Output();
    EXPECT_EQ(tray->ItemTitle(), "Vantro 加速器 - 免费 Steam 加速");
    EXPECT_EQ(tray->MenuLabels(), (std::vector<std::string>{"打开 Vantro 加速器", "退出"}));

    // The window: its title, 1120 by 780 centred on the 1600 by 1000 screen.
    std::string window;
    ASSERT_TRUE(WaitUntil([&] { return !(window = FindWindow("Vantro 加速器")).empty(); }, 60s));
    window = window.substr(0, window.find('\n'));
    const std::string geometry = X({"xdotool", "getwindowgeometry", window});
    EXPECT_NE(geometry.find("Position: 240,110"), std::string::npos) << geometry;
    EXPECT_NE(geometry.find("Geometry: 1120x780"), std::string::npos) << geometry;

    auto page = OpenIdlePage(*app);
    ASSERT_TRUE(page);
    EXPECT_NE(page->PageText().find("等待启动"), std::string::npos);

    // A second launch hands over to this window and ends at once.
    auto second = Launch({}, "second.log");
    EXPECT_EQ(second->Wait(60s), 0) << second->Output();
    EXPECT_FALSE(app->Exited());

    // First start: the consent dialog, then acceleration with its health texts.
    page->Click("#start");
    ASSERT_TRUE(AcceptDialog("首次使用安全确认", "desktop-consent.png")) << app->Output();
    ASSERT_TRUE(page->WaitForText("加速运行中", 90s)) << page->PageText();
    EXPECT_TRUE(page->WaitForText("加速成功", 60s)) << page->PageText();
    EXPECT_NE(ReadTextFile(world->HostsFile()).find("127.0.0.1 store.steampowered.com\n"),
              std::string::npos);
    EXPECT_TRUE(world->MarkerExists());

    // A request through the proxy is answered by the edge.
    EXPECT_EQ(world->Curl("https://store.steampowered.com/app/10?secret=1"),
              "store page from the edge");

    EXPECT_TRUE(std::filesystem::exists(Screenshot("desktop-running.png")));

    // Stop from the page restores the hosts file.
    page->Click("#start");
    ASSERT_TRUE(page->WaitForText("尚未启动", 60s)) << page->PageText();
    EXPECT_EQ(ReadTextFile(world->HostsFile()), kRestoredHosts);
    EXPECT_FALSE(world->MarkerExists());

    // The consent was kept: the second start asks nothing.
    page->Click("#start");
    ASSERT_TRUE(page->WaitForText("加速运行中", 90s)) << page->PageText();
    EXPECT_EQ(FindWindow("首次使用安全确认"), "");

    // The tray's "退出" while running stops acceleration and ends the application with 0.
    tray->ClickMenuItem("退出");
    EXPECT_EQ(app->Wait(60s), 0) << app->Output();
    EXPECT_EQ(ReadTextFile(world->HostsFile()), kRestoredHosts);
    EXPECT_FALSE(world->MarkerExists());

    // Nothing the browser sent is in the application's logs.
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(world->DataRoot() / "Logs")) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(ReadTextFile(entry.path()).find("secret"), std::string::npos) << entry.path();
        }
    }
}

// A desktop user without rights: "start" asks one question (the rights and, the first time, the
// consent). Cancel changes nothing; after OK the start asks the system for the rights, and with
// no authentication agent to show the password prompt the page names the missing agent and what
// to install, while the window stays as it was.
TEST_F(DesktopEndToEnd, StartWithoutAnAuthenticationAgentSaysWhatToInstall) {
    const auto trace = world->Root() / "traces" / "pkexec-ran";
    ReplacePkexec(
        "echo 'Error executing command as another user: No authentication agent found.' >&2\n"
        "exit 127\n",
        trace);
    auto app = LaunchAsDesktopUser();

    auto page = OpenIdlePage(*app);
    ASSERT_TRUE(page);

    page->Click("#start");
    ASSERT_TRUE(DismissDialog("需要管理员授权")) << app->Output();
    EXPECT_TRUE(page->WaitForText("尚未启动", 60s));
    EXPECT_FALSE(std::filesystem::exists(trace));

    page->Click("#start");
    ASSERT_TRUE(AcceptDialog("需要管理员授权", "desktop-rights-question.png")) << app->Output();
    // One question only: no separate consent box follows.
    ASSERT_TRUE(page->WaitForText("没有运行中的身份验证代理", 60s)) << page->PageText();
    EXPECT_EQ(FindWindow("首次使用安全确认"), "");
    EXPECT_NE(page->PageText().find("policykit-1-gnome"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(trace));
    Screenshot("desktop-no-agent.png");
    EXPECT_EQ(ReadTextFile(world->HostsFile()), AppWorld::kUserHosts);
    EXPECT_FALSE(world->MarkerExists());

    // The page's close button ends the application as the user's close does (the driver may
    // answer the click with an error, as the browser it drives goes away with it).
    try {
        page->Click("#close");
    } catch (const std::exception&) {
    }
    EXPECT_EQ(app->Wait(), 0) << app->Output();
}

// A per-user install: the program folder is the user's own, so the helper there could be
// replaced by any program of the user. It is never run as root: the start is refused before
// pkexec runs, with the step that is missing.
TEST_F(DesktopEndToEnd, AHelperInAFolderTheUserCanWriteIsRefusedBeforePkexecRuns) {
    const auto trace = world->Root() / "traces" / "pkexec-ran";
    ReplacePkexec("exit 0\n", trace);
    X({"chown", "-R", "4242:4242", world->AppDir().string()});
    auto app = LaunchAsDesktopUser();

    auto page = OpenIdlePage(*app);
    ASSERT_TRUE(page);
    page->Click("#start");
    ASSERT_TRUE(AcceptDialog("需要管理员授权")) << app->Output();
    ASSERT_TRUE(page->WaitForText("加速需要先完成管理员安装步骤", 60s)) << page->PageText();
    EXPECT_FALSE(std::filesystem::exists(trace)) << "pkexec was run";
    EXPECT_EQ(ReadTextFile(world->HostsFile()), AppWorld::kUserHosts);
    try {
        page->Click("#close");
    } catch (const std::exception&) {
    }
    EXPECT_EQ(app->Wait(), 0) << app->Output();
}

// No endpoint answers and the machine's trust-store refresh never ends by itself: the start
// ends with the probes' failure, its cause and what to do on the page, without waiting for the
// refresh; a start that waits for the refresh can be ended by closing the window.
TEST_F(DesktopEndToEnd, OfflineStartEndsWithItsCauseAndTheWindowClosesDuringAStart) {
    world->ReplaceRefreshTool("exec sleep 3600\n");
    auto app = Launch({"--automation"}, "app.log");
    auto page = OpenIdlePage(*app);
    ASSERT_TRUE(page);

    const auto clicked = std::chrono::steady_clock::now();
    page->Click("#start");
    ASSERT_TRUE(AcceptDialog("首次使用安全确认")) << app->Output();
    ASSERT_TRUE(page->WaitForText("加速未能启动", 90s)) << page->PageText() << app->Output();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - clicked).count();
    std::cout << "offline start ended after " << seconds << " s\n";
    const std::string text = page->PageText();
    EXPECT_NE(text.find("商店和社区均未找到可用主线路"), std::string::npos) << text;
    EXPECT_NE(text.find("原因："), std::string::npos) << text;
    EXPECT_NE(text.find("重试"), std::string::npos) << text;
    EXPECT_NE(text.find("打开日志"), std::string::npos) << text;
    Screenshot("desktop-offline-failure.png");
    EXPECT_EQ(ReadTextFile(world->HostsFile()), AppWorld::kUserHosts);
    EXPECT_FALSE(world->MarkerExists());
    EXPECT_TRUE(std::filesystem::is_empty(world->Root() / "anchors"));

    // With an edge the probes succeed; the start runs once the browsers trust the root while the
    // machine-wide refresh (endless here) goes on behind it. The window closes at once all the
    // same, and the session and the trust it added are undone.
    TlsTestServer edge(world->Ca(), AppWorld::kEdgeNames, AppWorld::kEdgeAddress);
    edge.SetDefault({.Status = 200, .Body = "store page from the edge"});
    page->Click("#start");
    ASSERT_TRUE(page->WaitForText("请稍候", 60s)) << page->PageText();
    try {
        page->Click("#close");
    } catch (const std::exception&) {
    }
    EXPECT_EQ(app->Wait(60s), 0) << app->Output();
    EXPECT_EQ(ReadTextFile(world->HostsFile()), AppWorld::kUserHosts);
    EXPECT_FALSE(world->MarkerExists());
    EXPECT_TRUE(std::filesystem::is_empty(world->Root() / "anchors"));
}

// A desktop user without rights whose authentication succeeds (pkexec is a stand-in that agrees
// at once): OK in the elevation dialog and the consent start the privileged helper, and the start
// goes on in this same window, which answers through the proxy; stop and close leave the hosts
// file restored.
TEST_F(DesktopEndToEnd, StartWithoutRightsGoesOnInTheSameWindowOnceTheHelperRuns) {
    test::InstallPkexecStandIn(LUMORA_FAKE_PKEXEC, world->Root());
    test::MountPrivateHelperState();
    TlsTestServer edge(world->Ca(), AppWorld::kEdgeNames, AppWorld::kEdgeAddress);
    edge.SetDefault({.Status = 200, .Body = "store page from the edge"});
    auto app = LaunchAsDesktopUser();

    auto page = OpenIdlePage(*app);
    ASSERT_TRUE(page);
    // The page may answer before the window is mapped: wait for the window itself.
    std::string window;
    ASSERT_TRUE(WaitUntil([&] { return !(window = FindWindow("Vantro 加速器")).empty(); }, 60s));

    const auto clicked = std::chrono::steady_clock::now();
    page->Click("#start");
    ASSERT_TRUE(AcceptDialog("需要管理员授权")) << app->Output();
    ASSERT_TRUE(page->WaitForText("加速运行中", 90s)) << page->PageText() << app->Output();
    // From the answer to the question (the stand-in agrees at once) to running.
    std::cout << "first start: running after "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - clicked).count()
              << " s\n";
    EXPECT_TRUE(page->WaitForText("加速成功", 60s)) << page->PageText();
    // Still the one window of the first launch: nothing was restarted.
    EXPECT_FALSE(app->Exited());
    EXPECT_EQ(FindWindow("Vantro 加速器"), window);
    EXPECT_NE(ReadTextFile(world->HostsFile()).find("127.0.0.1 store.steampowered.com\n"),
              std::string::npos);
    EXPECT_EQ(world->Curl("https://store.steampowered.com/"), "store page from the edge");
    // The application's files stay the user's own.
    struct stat owner {};
    ASSERT_EQ(::stat((world->DataRoot() / "native-root-cert.der").c_str(), &owner), 0);
    EXPECT_EQ(owner.st_uid, 4242u);

    page->Click("#start");
    ASSERT_TRUE(page->WaitForText("尚未启动", 60s)) << page->PageText();
    EXPECT_EQ(ReadTextFile(world->HostsFile()), kRestoredHosts);
    EXPECT_FALSE(world->MarkerExists());
    try {
        page->Click("#close");
    } catch (const std::exception&) {
    }
    EXPECT_EQ(app->Wait(), 0) << app->Output();
    EXPECT_EQ(ReadTextFile(world->HostsFile()), kRestoredHosts);
}

// Unreadable rules: the application shows its initialisation failure and ends with 1 once the
// box is closed, leaving the hosts file alone.
TEST_F(DesktopEndToEnd, InitialisationFailureShowsTheErrorAndExitsWithOne) {
    WriteTextFile(world->AppDir() / "steam-rules.json", "[{\"Host\": ");
    auto app = Launch({}, "app.log");
    ASSERT_TRUE(AcceptDialog("Vantro 加速器初始化失败", "desktop-init-failure.png"))
        << app->Output();
    EXPECT_EQ(app->Wait(), 1) << app->Output();
    EXPECT_EQ(ReadTextFile(world->HostsFile()), AppWorld::kUserHosts);
}

}  // namespace
}  // namespace lumora
