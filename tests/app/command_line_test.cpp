// The built executable's answers to its command line: help and version, and refusals of unknown
// options and stray arguments, before it touches any file.
#include "app/command_line.h"

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/test_folders.h"

namespace lumora {
namespace {

struct CommandLineCase {
    const char* label;
    std::vector<std::string> arguments;
    int exitCode;
    std::string standardOutput;  // expected to be contained ("" = must be empty)
    std::string standardError;   // likewise
};

class CommandLineAnswers : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineAnswers, ExitCodeAndOutput) {
    const auto& param = GetParam();
    test::TestFolders folders;
    std::vector<std::string> arguments{std::string(LUMORA_APP_DIR) + "/VantroAccelerator"};
    arguments.insert(arguments.end(), param.arguments.begin(), param.arguments.end());
    // No display variables: nothing may open a window.
    test::ChildProcess child(arguments,
                             {"LOCALAPPDATA=" + (folders.Root() / "data").string(),
                              "HOME=" + (folders.Root() / "home").string(), "LANG=C.UTF-8"},
                             folders.Root() / "out", folders.Root() / "err");
    EXPECT_EQ(child.Wait(), param.exitCode);
    const auto check = [](const std::string& actual, const std::string& expected) {
        if (expected.empty()) {
            EXPECT_EQ(actual, "");
        } else {
            EXPECT_NE(actual.find(expected), std::string::npos) << actual;
        }
    };
    check(child.Output(), param.standardOutput);
    check(child.ErrorOutput(), param.standardError);
    // Answering the command line writes nothing into the data folder.
    EXPECT_FALSE(std::filesystem::exists(folders.DataRoot() / "settings.json"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineAnswers,
    ::testing::Values(
        CommandLineCase{"Help", {"--help"}, 0, "--remove-certificate", ""},
        CommandLineCase{"ShortHelp", {"-h"}, 0, "用法：", ""},
        CommandLineCase{"HelpWinsOverStart", {"--start", "--help"}, 0, "用法：", ""},
        CommandLineCase{"Version", {"--version"}, 0, "0.4.0\n", ""},
        CommandLineCase{"UnknownOption", {"--bogus"}, 2, "", "未知选项：--bogus"},
        CommandLineCase{"StartWithValue", {"--start=no"}, 2, "", "未知选项：--start=no"},
        CommandLineCase{"StartAsPrefix", {"--headless", "--starter"}, 2, "", "用法："},
        CommandLineCase{"StrayArgument", {"start"}, 2, "", "多余的参数：start"},
        CommandLineCase{"RemoveWithStart",
                        {"--remove-certificate", "--start"},
                        2,
                        "",
                        "--start 与 --remove-certificate 不能同时使用"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ParseCommandLine, MatchesWholeArgumentsOnly) {
    const CommandLine accepted = ParseCommandLine({"--headless", "--start"});
    EXPECT_TRUE(accepted.start);
    EXPECT_TRUE(accepted.headless);
    EXPECT_EQ(accepted.error, "");

    const CommandLine joined = ParseCommandLine({"x--start", "--headless=yes"});
    EXPECT_FALSE(joined.start);
    EXPECT_FALSE(joined.headless);
    EXPECT_EQ(joined.error, "多余的参数：x--start");

    // The removal runs without a window.
    EXPECT_TRUE(ParseCommandLine({"--remove-certificate"}).headless);
}

}  // namespace
}  // namespace lumora
