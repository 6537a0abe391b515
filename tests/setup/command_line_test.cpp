// The setup executable's command-line mode, run as a separate process.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace lumora::setup
