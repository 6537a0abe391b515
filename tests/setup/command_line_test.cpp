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

TEST(SetupCommandLine, InstallsSilentlyAndAnswersExitCodes) {
    SetupHome home;
    const fs::path parent = home.Root() / "chosen place";
    auto [code, output] = RunProgram(
        {LUMORA_SETUP_EXECUTABLE, "--install", parent.string(), "--desktop"}, home.Environment());
    EXPECT_EQ(code, 0) << output;
    EXPECT_EQ(output, "");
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

// An ordinary account (uid 65534) installs, upgrades and starts the application without root.
TEST(SetupCommandLine, UserWithoutRootInstallsUpgradesAndRuns) {
    SetupHome home;
    for (const auto& item : fs::recursive_directory_iterator(home.Root())) {
        ASSERT_EQ(::chown(item.path().c_str(), 65534, 65534), 0) << item.path();
    }
    ASSERT_EQ(::chown(home.Root().c_str(), 65534, 65534), 0);
    const std::vector<std::string> asUser = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups"};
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
