// The privileged helper of a per-user installation: the root step that places it, and the
// setup run by an ordinary account (uid 65534) whose pkexec (a stand-in) agrees, dismisses the
// prompt or finds no authentication agent. Everything root writes lands in private tmpfs
// folders over /usr/local and /usr/share/polkit-1.
#include "setup/system_helper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/helper/pkexec_stand_in.h"
#include "tests/setup/setup_fixture.h"
#include "tests/support/namespaces.h"

namespace lumora::setup {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::RunProgram;
using test::SetupHome;
using test::WriteFile;

struct stat StatOf(const char* file) {
    struct stat info {};
    if (::lstat(file, &info) != 0) info.st_mode = 0;
    return info;
}

// Root copies the file it was given into place only when the copy holds the bytes whose SHA-256
// the setup computed: a file swapped in meanwhile by another program of the user is refused.
TEST(SystemHelper, RootStepPlacesOnlyTheCheckedBytes) {
    LUMORA_REQUIRE_NAMESPACES();
    test::MountPrivateSystemFolders();
    SetupHome home;
    const fs::path helper = home.Root() / "helper";
    const fs::path policy = home.Root() / "policy";
    WriteFile(helper, "swapped in by someone else");
    WriteFile(policy, "<policyconfig/>");

    auto result = RunAsAdministrator(SystemHelperInstallCommand(
        helper, Sha256Hex("the helper the setup carries"), policy, Sha256Hex("<policyconfig/>")));
    EXPECT_EQ(result.outcome, AdministratorOutcome::Failed);
    EXPECT_NE(result.detail.find("changed before root copied it"), std::string::npos)
        << result.detail;
    EXPECT_FALSE(fs::exists(kSystemHelperFile));
    EXPECT_FALSE(fs::exists(kSystemPolicyFile));
    EXPECT_TRUE(fs::is_empty(kSystemHelperFolder));  // no temporary copy left

    WriteFile(helper, "the helper the setup carries");
    result = RunAsAdministrator(SystemHelperInstallCommand(
        helper, Sha256Hex("the helper the setup carries"), policy, Sha256Hex("<policyconfig/>")));
    ASSERT_EQ(result.outcome, AdministratorOutcome::Done) << result.detail;
    EXPECT_EQ(ReadFile(kSystemHelperFile), "the helper the setup carries");
    EXPECT_EQ(ReadFile(kSystemPolicyFile), "<policyconfig/>");
    for (const auto& [file, mode] :
         {std::pair{kSystemHelperFile, 0755u}, std::pair{kSystemPolicyFile, 0644u},
          std::pair{kSystemHelperFolder, 0755u}}) {
        const struct stat info = StatOf(file);
        EXPECT_EQ(info.st_uid, 0u) << file;
        EXPECT_EQ(info.st_mode & 07777, mode) << file;
    }

    result = RunAsAdministrator(SystemHelperRemoveCommand());
    ASSERT_EQ(result.outcome, AdministratorOutcome::Done) << result.detail;
    EXPECT_FALSE(fs::exists(kSystemHelperFolder));
    EXPECT_FALSE(fs::exists(kSystemPolicyFile));
}

class SetupAsUser : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!lumora::test::InPrivateNamespaces()) {
            GTEST_SKIP() << "needs root for private mount namespaces";
        }
        test::MountPrivateSystemFolders();
        lumora::test::InstallPkexecStandIn(LUMORA_SETUP_PKEXEC, home.Root());
        for (const auto& item : fs::recursive_directory_iterator(home.Root())) {
            if (item.path().filename() != "elevation" &&
                item.path().parent_path().filename() != "elevation") {
                ASSERT_EQ(::chown(item.path().c_str(), 65534, 65534), 0) << item.path();
            }
        }
        ASSERT_EQ(::chown(home.Root().c_str(), 65534, 65534), 0);
    }

    // Runs the setup as uid 65534 with the stand-in's `answer` ("" agrees).
    std::pair<int, std::string> Setup(std::vector<std::string> arguments,
                                      const std::string& answer = "") {
        std::vector<std::string> command = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups", LUMORA_SETUP_EXECUTABLE};
        command.insert(command.end(), arguments.begin(), arguments.end());
        auto environment = home.Environment();
        environment.push_back("LUMORA_TEST_PKEXEC=" + answer);
        return RunProgram(command, environment);
    }

    SetupHome home;
    const fs::path target = home.Root() / "Apps" / "VantroAccelerator";
};

TEST_F(SetupAsUser, InstallPlacesTheHelperOnceAndUninstallTakesItAway) {
    auto [code, output] = Setup({"--install", target.string()});
    ASSERT_EQ(code, 0) << output;
    EXPECT_EQ(output, "已安装到：" + target.string() + "\n");
    // The package's own helper, root-owned; the action names exactly that file.
    EXPECT_EQ(ReadFile(kSystemHelperFile),
              ReadFile(fs::path(LUMORA_APP_DIR) / "vantro-privileged-helper"));
    EXPECT_EQ(StatOf(kSystemHelperFile).st_uid, 0u);
    const std::string policy = ReadFile(kSystemPolicyFile);
    EXPECT_NE(policy.find("<action id=\"com.vantro.accelerator.local-helper\">"), std::string::npos)
        << policy;
    EXPECT_NE(policy.find(std::string(">") + kSystemHelperFile + "</annotate>"), std::string::npos)
        << policy;

    // A reinstall of the same helper asks for nothing: a dismissing pkexec changes no outcome.
    std::tie(code, output) = Setup({"--install", target.string()}, "dismiss");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(output, "已安装到：" + target.string() + "\n");

    // Declined at uninstall: the rest goes, the helper stays and the user is told how to
    // remove it.
    std::tie(code, output) = Setup({"--uninstall"}, "dismiss");
    EXPECT_EQ(code, 0) << output;
    EXPECT_NE(output.find("没有移除"), std::string::npos) << output;
    EXPECT_NE(output.find(std::string("sudo rm -f ") + kSystemHelperFile), std::string::npos)
        << output;
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::exists(kSystemHelperFile));

    std::tie(code, output) = Setup({"--install", target.string()});
    ASSERT_EQ(code, 0) << output;
    std::tie(code, output) = Setup({"--uninstall"});
    EXPECT_EQ(code, 0) << output;
    EXPECT_EQ(output, "已卸载：" + target.string() + "\n");
    EXPECT_FALSE(fs::exists(kSystemHelperFolder));
    EXPECT_FALSE(fs::exists(kSystemPolicyFile));
}

// Without the administrator step the application is installed all the same, and the user is
// told plainly that acceleration needs that step, why it did not happen and what to do.
TEST_F(SetupAsUser, InstallWithoutTheAdministratorStepSaysWhatIsMissing) {
    const struct {
        const char* answer;
        const char* told;
    } cases[] = {
        {"dismiss", "管理员授权已取消"},
        {"no-agent", "没有正在运行的身份验证代理"},
    };
    for (const auto& item : cases) {
        const auto [code, output] = Setup({"--install", target.string()}, item.answer);
        EXPECT_EQ(code, 0) << output;
        EXPECT_TRUE(output.starts_with("已安装到：" + target.string() + "\n")) << output;
        EXPECT_NE(output.find("启动加速需要一个由管理员安装的系统组件"), std::string::npos)
            << output;
        EXPECT_NE(output.find(item.told), std::string::npos) << item.answer << ": " << output;
        EXPECT_TRUE(fs::is_regular_file(target / "VantroAccelerator"));
        EXPECT_FALSE(fs::exists(kSystemHelperFile));
    }
}

}  // namespace
}  // namespace lumora::setup
