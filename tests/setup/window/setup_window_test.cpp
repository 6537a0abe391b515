// Runs the real setup executable with its window on a virtual display (the test program runs
// under xvfb-run) and installs through its page, driven by WebKitWebDriver, into a temporary
// home. Pictures of the window go to build/screenshots.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/app/desktop/web_driver_client.h"
#include "tests/setup/setup_fixture.h"
#include "tests/support/child_process.h"

namespace lumora::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lumora::test::ChildProcess;
using lumora::test::WaitUntil;

constexpr const char* kInspectorAddress = "127.0.0.1:9334";
constexpr const char* kDriverPort = "4445";
constexpr const char* kTitle = "Vantro 加速器安装向导";

std::string Variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Read before any test home clears it from the environment.
const std::string kDisplay = Variable("DISPLAY");

class SetupWindowEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        if (kDisplay.empty()) GTEST_SKIP() << "needs a display (run under xvfb-run)";
        display = kDisplay;
        const fs::path runtime = home.Root() / "runtime";
        fs::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);
        environment = home.Environment();
        environment.push_back("DISPLAY=" + display);
        // A UTF-8 locale, or xdotool cannot match the window's Chinese title.
        environment.push_back("LANG=C.UTF-8");
        environment.push_back("XAUTHORITY=" + Variable("XAUTHORITY"));
        environment.push_back("XDG_RUNTIME_DIR=" + runtime.string());
        environment.push_back(std::string("WEBKIT_INSPECTOR_SERVER=") + kInspectorAddress);
        // Used by AddressSanitizer builds only: leaks of system libraries are not the setup's.
        environment.push_back("LSAN_OPTIONS=suppressions=" LUMORA_SOURCE_DIR
                              "/tests/setup/window/leak-suppressions.txt");
    }

    std::unique_ptr<ChildProcess> Launch(const std::vector<std::string>& arguments,
                                         const std::string& outputName) {
        std::vector<std::string> command = {LUMORA_SETUP_EXECUTABLE};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return std::make_unique<ChildProcess>(command, environment, home.Root() / outputName);
    }

    std::string X(std::vector<std::string> arguments) {
        arguments[0] = "/usr/bin/" + arguments[0];
        ChildProcess tool(arguments, environment, home.Root() / "x-tool.log");
        tool.Wait(30s);
        return tool.Output();
    }

    // The identifier of the setup window, empty while there is none on the screen. Only a
    // mapped window counts: GTK creates the window (title included) before it moves it to its
    // place and maps it, so a window found earlier may still sit at 0,0. Only lines that are
    // identifiers count: xdotool also reports passing X errors on the same output.
    std::string FindWindow() {
        std::istringstream lines(
            X({"xdotool", "search", "--onlyvisible", "--name", std::string("^") + kTitle + "$"}));
        std::string line;
        while (std::getline(lines, line)) {
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
                return line;
            }
        }
        return {};
    }

    // Waits until the page's animations (the check mark's entrance) have played, so that a
    // picture shows the finished state; a picture after the bound is still taken.
    static void AnimationsEnded(lumora::test::WebDriverClient& page) {
        WaitUntil(
            [&] {
                return page.Execute("return document.getAnimations().every("
                                    "a => a.playState !== 'running');") == true;
            },
            30s);
    }

    fs::path Screenshot(const std::string& name) {
        const auto folder = fs::path(LUMORA_BINARY_DIR) / "screenshots";
        fs::create_directories(folder);
        const auto file = folder / name;
        fs::remove(file);
        X({"import", "-window", "root", file.string()});
        return file;
    }

    test::SetupHome home;
    std::string display;
    std::vector<std::string> environment;
};

TEST_F(SetupWindowEndToEnd, InstallsThroughThePage) {
    auto setup = Launch({"--automation"}, "setup.log");
    ASSERT_TRUE(setup->Started());

    // The window: its title, 760 by 540 centred on the 1600 by 1000 screen.
    std::string window;
    ASSERT_TRUE(WaitUntil([&] { return !(window = FindWindow()).empty(); }, 60s))
        << setup->Output();
    const std::string geometry = X({"xdotool", "getwindowgeometry", window});
    EXPECT_NE(geometry.find("Position: 420,230"), std::string::npos) << geometry;
    EXPECT_NE(geometry.find("Geometry: 760x540"), std::string::npos) << geometry;

    ChildProcess driver({"/usr/bin/WebKitWebDriver", std::string("--port=") + kDriverPort,
                         std::string("--target=") + kInspectorAddress},
                        environment, home.Root() / "driver.log");
    lumora::test::WebDriverClient page(std::string("http://127.0.0.1:") + kDriverPort);
    ASSERT_NO_THROW(page.Open(60s)) << driver.Output() << setup->Output();
    ASSERT_TRUE(page.WaitForText("版本 0.4.0", 60s)) << page.PageText();
    EXPECT_EQ(page.Execute("return document.getElementById('install-path').value;"),
              (home.DataHome() / "Programs" / "VantroAccelerator").string());

    // A second start hands over to this window and ends at once.
    auto second = Launch({}, "second.log");
    EXPECT_EQ(second->Wait(60s), 0) << second->Output();
    EXPECT_FALSE(setup->Exited());

    // A relative path comes back as an error notice; the page stays usable.
    page.Execute("document.getElementById('install-path').value = 'relative/place';");
    page.Click("#install");
    ASSERT_TRUE(page.WaitForText("请选择有效的绝对安装路径", 60s)) << page.PageText();

    const fs::path parent = home.Root() / "Ana's ‘apps’ 程序";
    page.Execute("document.getElementById('install-path').value = " +
                 nlohmann::json(parent.string()).dump() + ";");
    Screenshot("setup-window-welcome.png");
    page.Click("#install");
    ASSERT_TRUE(page.WaitForText("Vantro 加速器安装完成", 60s)) << page.PageText();
    EXPECT_NE(page.PageText().find((parent / "VantroAccelerator").string()), std::string::npos);
    AnimationsEnded(page);
    Screenshot("setup-window-complete.png");

    // Finish without the launch closes the window and ends the setup (the driver may answer
    // the click with an error, as the window it drives goes away with it).
    page.Execute("document.getElementById('launch-after').click();");
    try {
        page.Click("#finish");
    } catch (const std::exception&) {
    }
    EXPECT_EQ(setup->Wait(60s), 0) << setup->Output();

    const fs::path target = parent / "VantroAccelerator";
    EXPECT_TRUE(fs::is_regular_file(target / "VantroAccelerator"));
    EXPECT_TRUE(fs::is_regular_file(target / "ui" / "index.html"));
    EXPECT_TRUE(fs::is_regular_file(home.MenuLauncher()));
    EXPECT_TRUE(fs::is_regular_file(home.Home() / "Desktop" / "vantro-accelerator.desktop"));
    EXPECT_NE(test::ReadFile(home.InstallRecord()).find(target.string()), std::string::npos);

    // The next start offers the installation for removal; the uninstall takes it all away.
    setup = Launch({"--automation"}, "uninstall.log");
    ASSERT_TRUE(WaitUntil([&] { return !FindWindow().empty(); }, 60s)) << setup->Output();
    // A driver of its own: the first one still counts the ended window's session.
    ChildProcess secondDriver(
        {"/usr/bin/WebKitWebDriver", "--port=4446", std::string("--target=") + kInspectorAddress},
        environment, home.Root() / "driver-2.log");
    lumora::test::WebDriverClient again("http://127.0.0.1:4446");
    ASSERT_NO_THROW(again.Open(60s)) << secondDriver.Output() << setup->Output();
    ASSERT_TRUE(again.WaitForText("已安装于 " + target.string(), 60s)) << again.PageText();
    again.Click("#uninstall-open");
    ASSERT_TRUE(again.WaitForText("卸载 Vantro 加速器", 60s)) << again.PageText();
    Screenshot("setup-window-uninstall.png");
    again.Click("#uninstall");
    ASSERT_TRUE(again.WaitForText("Vantro 加速器已卸载", 60s)) << again.PageText();
    AnimationsEnded(again);
    Screenshot("setup-window-uninstalled.png");
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(home.MenuLauncher()));
    EXPECT_FALSE(fs::exists(home.Home() / "Desktop" / "vantro-accelerator.desktop"));
    EXPECT_FALSE(fs::exists(home.InstallRecord()));
    try {
        again.Click("#uninstall-finish");
    } catch (const std::exception&) {
    }
    EXPECT_EQ(setup->Wait(60s), 0) << setup->Output();
}

}  // namespace
}  // namespace lumora::setup
