// Where the privileged helper may be started from, and what an authentication that gave no
// helper is reported as: real folders and files with real owners and modes (the tests run as
// root), and a real program in place of pkexec.
#include "privileged/helper_launch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/errors.h"
#include "files/app_files.h"
#include "platform/secure_path.h"
#include "tests/support/namespaces.h"
#include "tests/support/test_folders.h"
#include "tests/support/test_helpers.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;
using test::ErrorOf;
constexpr uid_t kUser = 4242;

void MakeFile(const fs::path& path, mode_t mode, uid_t owner = 0) {
    fs::create_directories(path.parent_path());
    WriteTextFile(path, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0);
}

void MakeFolder(const fs::path& path, mode_t mode, uid_t owner = 0) {
    fs::create_directories(path);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
}

class HelperLocationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The temporary root itself: root's, under the sticky /tmp.
        ASSERT_EQ(::chmod(folders.Root().c_str(), 0755), 0);
    }
    fs::path Root() const { return folders.Root(); }
    test::TestFolders folders;
};

TEST_F(HelperLocationTest, OnlyAPlaceNoOneButRootCanChangeQualifies) {
    const struct {
        const char* name;
        std::function<fs::path(const fs::path&)> arrange;
        bool accepted;
    } cases[] = {
        {"root's folders and file",
         [](const fs::path& r) {
             MakeFolder(r / "opt" / "app", 0755);
             MakeFile(r / "opt" / "app" / "helper", 0755);
             return r / "opt" / "app" / "helper";
         },
         true},
        {"the user's install folder",
         [](const fs::path& r) {
             MakeFolder(r / "home" / "Programs", 0755, kUser);
             MakeFile(r / "home" / "Programs" / "helper", 0755);
             return r / "home" / "Programs" / "helper";
         },
         false},
        {"a folder its group may write",
         [](const fs::path& r) {
             MakeFolder(r / "shared", 0775);
             MakeFile(r / "shared" / "helper", 0755);
             return r / "shared" / "helper";
         },
         false},
        {"a folder anyone may write, without the sticky bit",
         [](const fs::path& r) {
             MakeFolder(r / "open", 0777);
             MakeFile(r / "open" / "helper", 0755);
             return r / "open" / "helper";
         },
         false},
        {"root's folder inside a sticky folder anyone may write",
         [](const fs::path& r) {
             MakeFolder(r / "sticky", 01777);
             MakeFolder(r / "sticky" / "app", 0755);
             MakeFile(r / "sticky" / "app" / "helper", 0755);
             return r / "sticky" / "app" / "helper";
         },
         true},
        {"the user's file directly in a sticky folder",
         [](const fs::path& r) {
             MakeFolder(r / "sticky2", 01777);
             MakeFile(r / "sticky2" / "helper", 0755, kUser);
             return r / "sticky2" / "helper";
         },
         false},
        {"a file others may write",
         [](const fs::path& r) {
             MakeFile(r / "writable" / "helper", 0757);
             return r / "writable" / "helper";
         },
         false},
        {"the user's link to root's helper",
         [](const fs::path& r) {
             MakeFile(r / "real" / "helper", 0755);
             fs::create_directories(r / "links");
             fs::create_symlink(r / "real" / "helper", r / "links" / "helper");
             EXPECT_EQ(::lchown((r / "links" / "helper").c_str(), kUser, kUser), 0);
             return r / "links" / "helper";
         },
         false},
        {"root's relative link to root's helper",
         [](const fs::path& r) {
             MakeFile(r / "real2" / "helper", 0755);
             fs::create_directories(r / "links2");
             fs::create_symlink("../real2/helper", r / "links2" / "helper");
             return r / "links2" / "helper";
         },
         true},
        {"root's link into the user's folder",
         [](const fs::path& r) {
             MakeFolder(r / "user3", 0755, kUser);
             MakeFile(r / "user3" / "helper", 0755);
             fs::create_directories(r / "links3");
             fs::create_symlink(r / "user3" / "helper", r / "links3" / "helper");
             return r / "links3" / "helper";
         },
         false},
        {"a missing file", [](const fs::path& r) { return r / "missing" / "helper"; }, false},
        {"a folder",
         [](const fs::path& r) {
             MakeFolder(r / "folder" / "helper", 0755);
             return r / "folder" / "helper";
         },
         false},
        {"a relative path", [](const fs::path&) { return fs::path("helper"); }, false},
    };
    for (const auto& c : cases) {
        const fs::path path = c.arrange(Root());
        EXPECT_EQ(platform::IsRootControlled(path), c.accepted) << c.name << ": " << path;
    }
}

TEST_F(HelperLocationTest, BesideTheProgramFirstThenTheInstalledLocation) {
    MakeFolder(Root() / "opt", 0755);
    MakeFile(Root() / "opt" / "helper", 0755);
    MakeFolder(Root() / "user", 0755, kUser);
    MakeFile(Root() / "user" / "helper", 0755, kUser);
    MakeFile(Root() / "libexec" / "helper", 0755);
    const fs::path beside = Root() / "opt" / "helper";
    const fs::path userCopy = Root() / "user" / "helper";
    const fs::path installed = Root() / "libexec" / "helper";

    EXPECT_EQ(ChooseHelperExecutable(beside, installed), beside);
    EXPECT_EQ(ChooseHelperExecutable(userCopy, installed), installed);
    EXPECT_EQ(ChooseHelperExecutable(userCopy, Root() / "nothing"), std::nullopt);
}

// A stand-in for pkexec that notes that it ran, prints what pkexec prints and ends as it does.
class ElevationStandIn {
  public:
    ElevationStandIn(const fs::path& folder, const std::string& body) : trace(folder / "ran") {
        const fs::path program = folder / "pkexec";
        WriteTextFile(program, "#!/bin/sh\necho \"$1\" > '" + trace.string() + "'\n" + body);
        ::chmod(program.c_str(), 0755);
        platform::OverrideElevationProgramForTesting(program);
    }
    ~ElevationStandIn() { platform::OverrideElevationProgramForTesting(std::nullopt); }
    ElevationStandIn(const ElevationStandIn&) = delete;
    ElevationStandIn& operator=(const ElevationStandIn&) = delete;
    bool Ran() const { return fs::exists(trace); }

  private:
    fs::path trace;
};

TEST_F(HelperLocationTest, AHelperTheUserCanReplaceIsRefusedBeforeThePrompt) {
    ElevationStandIn pkexec(Root(), "exit 0\n");
    MakeFolder(Root() / "Programs", 0755, kUser);
    MakeFile(Root() / "Programs" / "vantro-privileged-helper", 0755, kUser);
    HelperLauncher launcher(Root() / "no-installed-helper");
    EXPECT_EQ(ErrorOf([&] { launcher.Start(Root() / "Programs" / "vantro-privileged-helper"); }),
              kHelperNeedsAdminInstall);
    EXPECT_FALSE(pkexec.Ran());
}

TEST_F(HelperLocationTest, AMissingElevationProgramIsNamed) {
    platform::OverrideElevationProgramForTesting(Root() / "no-pkexec");
    MakeFile(Root() / "opt" / "helper", 0755);
    HelperLauncher launcher(Root() / "none");
    EXPECT_EQ(ErrorOf([&] { launcher.Start(Root() / "opt" / "helper"); }), kNoElevationProgram);
    platform::OverrideElevationProgramForTesting(std::nullopt);
}

// What pkexec printed decides the message; the helper that ran gets the lines it printed.
TEST_F(HelperLocationTest, TheFailureIsNamedFromWhatTheElevationProgramPrinted) {
    MakeFile(Root() / "opt" / "helper", 0755);
    const struct {
        const char* output;
        int exit;
        std::string message;
    } cases[] = {
        {"Error executing command as another user: No authentication agent found.", 127,
         kNoAuthenticationAgent},
        {"Error executing command as another user: Request dismissed", 126, "用户取消管理员授权"},
        {"Error executing command as another user: Not authorized\\n\\nThis incident has been "
         "reported.",
         127, kAuthorisationRefused},
        {"无法监听 127.0.0.1:443", 1, std::string(kHelperFailedPrefix) + "无法监听 127.0.0.1:443"},
        {"", 126, "用户取消管理员授权"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        fs::remove(Root() / "ran");
        ElevationStandIn pkexec(Root(), "printf '" + std::string(c.output) + "\\n' >&2\nexit " +
                                            std::to_string(c.exit) + "\n");
        HelperLauncher launcher(Root() / "none");
        auto process = launcher.Start(Root() / "opt" / "helper");
        ASSERT_TRUE(process);
        EXPECT_EQ(platform::WaitForExit(process->pid, std::chrono::seconds(30)), c.exit);
        EXPECT_TRUE(pkexec.Ran());
        EXPECT_EQ(launcher.ExplainFailure("用户取消管理员授权"), c.message);
    }
}

TEST_F(HelperLocationTest, CancelEndsAPromptStillWaiting) {
    MakeFile(Root() / "opt" / "helper", 0755);
    ElevationStandIn pkexec(Root(), "exec sleep 3600\n");
    HelperLauncher launcher(Root() / "none");
    auto process = launcher.Start(Root() / "opt" / "helper");
    ASSERT_TRUE(process);
    launcher.CancelPrompt();
    EXPECT_EQ(platform::WaitForExit(process->pid, std::chrono::seconds(30)), 128 + SIGTERM);
}

}  // namespace
}  // namespace lumora
