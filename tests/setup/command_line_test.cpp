// The setup executable's command-line mode, run as a separate process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/setup/setup_fixture.h"

namespace lumora::setup {
namespace {

namespace fs = std::filesystem;
using test::RunProgram;
using test::SetupHome;

// Files and links below `folder`, as paths relative to it.
std::vector<std::string> FilesBelow(const fs::path& folder) {
    std::vector<std::string> files;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        if (!item.is_directory()) files.push_back(fs::relative(item.path(), folder).string());
    }
    return files;
}

TEST(SetupCommandLine, HelpPrintsTheUsageWithOrWithoutADisplay) {
    SetupHome home;
    auto withDisplay = home.Environment();
    withDisplay.push_back("DISPLAY=:4711");  // no such display
    for (const auto& environment : {home.Environment(), withDisplay}) {
        for (const char* option : {"--help", "-h"}) {
            const auto [code, output] = RunProgram({LUMORA_SETUP_EXECUTABLE, option}, environment);
            EXPECT_EQ(code, 0) << output;
            EXPECT_TRUE(output.starts_with("用法：")) << output;
            for (const char* mentioned : {"--install", "--desktop", "--uninstall",
                                          "--keep-certificate", "/usr/local/libexec/"}) {
                EXPECT_NE(output.find(mentioned), std::string::npos) << mentioned;
            }
            EXPECT_EQ(output.find("display"), std::string::npos) << output;
        }
    }
    // "--help" wins over everything, also after "--uninstall": nothing is removed by asking.
    const fs::path target = home.Root() / "VantroAccelerator";
    ASSERT_EQ(
        RunProgram({LUMORA_SETUP_EXECUTABLE, "--install", target.string()}, home.Environment())
            .first,
        0);
    EXPECT_EQ(
        RunProgram({LUMORA_SETUP_EXECUTABLE, "--uninstall", "--help"}, home.Environment()).first,
        0);
    EXPECT_TRUE(fs::is_regular_file(target / "VantroAccelerator"));
    const auto [code, output] =
        RunProgram({LUMORA_SETUP_EXECUTABLE, "--uninstall", "--keep"}, home.Environment());
    EXPECT_EQ(code, 2);
    EXPECT_TRUE(output.starts_with("用法：")) << output;
    EXPECT_TRUE(fs::is_regular_file(target / "VantroAccelerator"));
}

TEST(SetupCommandLine, InstallsAndAnswersExitCodes) {
    SetupHome home;
    const fs::path parent = home.Root() / "chosen place";
    auto [code, output] = RunProgram(
        {LUMORA_SETUP_EXECUTABLE, "--install", parent.string(), "--desktop"}, home.Environment());
    EXPECT_EQ(code, 0) << output;
    EXPECT_EQ(output, "已安装到：" + (parent / "VantroAccelerator").string() + "\n");
    EXPECT_TRUE(fs::is_regular_file(parent / "VantroAccelerator" / "VantroAccelerator"));
    EXPECT_TRUE(fs::is_regular_file(home.Home() / "Desktop" / "vantro-accelerator.desktop"));
    // A successful run leaves no working folder behind.
    EXPECT_TRUE(fs::is_empty(home.Root() / "tmp"));

    std::tie(code, output) =
        RunProgram({LUMORA_SETUP_EXECUTABLE, "--install", "relative/place"}, home.Environment());
    EXPECT_EQ(code, 1);
    EXPECT_EQ(output, "请选择有效的绝对安装路径\n");

    std::tie(code, output) =
        RunProgram({LUMORA_SETUP_EXECUTABLE, "--install", "  "}, home.Environment());
    EXPECT_EQ(code, 1);
    EXPECT_EQ(output, "安装路径无效\n");
}

TEST(SetupCommandLine, UnwritableTargetFails) {
    SetupHome home;
    const fs::path blocker = home.Root() / "file";
    test::WriteFile(blocker, "not a folder");
    const auto [code, output] =
        RunProgram({LUMORA_SETUP_EXECUTABLE, "--install", (blocker / "VantroAccelerator").string()},
                   home.Environment());
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(output.starts_with("Install helper failed\n")) << output;
    EXPECT_FALSE(fs::exists(home.InstallRecord()));
}

// Uninstalling takes away everything the install wrote into the home; a second install into
// another folder moves the first there (configuration included) instead of leaving it behind.
TEST(SetupCommandLine, SecondInstallMovesTheFirstAndUninstallLeavesNothing) {
    SetupHome home;
    const fs::path first = home.Root() / "first" / "VantroAccelerator";
    const fs::path second = home.Root() / "second" / "VantroAccelerator";
    auto [code, output] = RunProgram(
        {LUMORA_SETUP_EXECUTABLE, "--install", first.string(), "--desktop"}, home.Environment());
    ASSERT_EQ(code, 0) << output;
    test::WriteFile(first / "steam-rules.json", "{\"edited\": true}");

    std::tie(code, output) = RunProgram(
        {LUMORA_SETUP_EXECUTABLE, "--install", second.string(), "--desktop"}, home.Environment());
    ASSERT_EQ(code, 0) << output;
    EXPECT_EQ(output, "已安装到：" + second.string() + "\n已移除此前在另一位置的安装：" +
                          first.string() + "\n");
    EXPECT_FALSE(fs::exists(first));
    EXPECT_EQ(test::ReadFile(second / "steam-rules.json"), "{\"edited\": true}");
    EXPECT_NE(test::ReadFile(home.InstallRecord()).find(second.string()), std::string::npos);
    EXPECT_NE(test::ReadFile(home.MenuLauncher()).find(second.string()), std::string::npos);

    std::tie(code, output) =
        RunProgram({LUMORA_SETUP_EXECUTABLE, "--uninstall"}, home.Environment());
    EXPECT_EQ(code, 0) << output;
    EXPECT_EQ(output, "已卸载：" + second.string() + "\n");
    EXPECT_EQ(FilesBelow(home.Root()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(second));

    std::tie(code, output) =
        RunProgram({LUMORA_SETUP_EXECUTABLE, "--uninstall"}, home.Environment());
    EXPECT_EQ(code, 1);
    EXPECT_EQ(output, "No installation found\n");
}

// An ordinary account (uid 65534) installs, upgrades and starts the application without root.
TEST(SetupCommandLine, UserWithoutRootInstallsUpgradesAndRuns) {
    SetupHome home;
    for (const auto& item : fs::recursive_directory_iterator(home.Root())) {
        ASSERT_EQ(::chown(item.path().c_str(), 65534, 65534), 0) << item.path();
    }
    ASSERT_EQ(::chown(home.Root().c_str(), 65534, 65534), 0);
    const std::vector<std::string> asUser = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups"};
    // Whether the administrator step succeeds does not change the exit code; that step is the
    // subject of system_helper_test.
    const auto run = [&](std::vector<std::string> command) {
        command.insert(command.begin(), asUser.begin(), asUser.end());
        return RunProgram(command, home.Environment());
    };
    const fs::path target = home.Home() / "Apps" / "VantroAccelerator";
    auto [code, output] = run({LUMORA_SETUP_EXECUTABLE, "--install", target.string()});
    ASSERT_EQ(code, 0) << output;
    test::WriteFile(target / "appsettings.json", "{\"edited\": true}");
    std::tie(code, output) = run({LUMORA_SETUP_EXECUTABLE, "--install", target.string()});
    ASSERT_EQ(code, 0) << output;
    EXPECT_EQ(test::ReadFile(target / "appsettings.json"), "{\"edited\": true}");

    struct stat info {};
    ASSERT_EQ(::stat((target / "VantroAccelerator").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534u);
    ASSERT_EQ(::stat(home.MenuLauncher().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534u);

    // The shipped configuration is needed to start: put it back, then run headless.
    fs::remove(target / "appsettings.json");
    std::tie(code, output) = run({LUMORA_SETUP_EXECUTABLE, "--install", target.string()});
    ASSERT_EQ(code, 0) << output;
    std::tie(code, output) = run({(target / "VantroAccelerator").string(), "--headless"});
    EXPECT_EQ(code, 0) << output;
}

}  // namespace
}  // namespace lumora::setup
