// Real installs into temporary homes: the shipped package, upgrades that keep the user's
// configuration, incomplete packages, missing libraries and the launchers.
#include "setup/perform_install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "setup/embedded/embedded_files.h"
#include "setup/install_path.h"
#include "setup/uninstall.h"
#include "tests/setup/setup_fixture.h"
#include "tests/support/test_helpers.h"

namespace lumora::setup {
namespace {

namespace fs = std::filesystem;
using lumora::test::ErrorOf;
using test::MakeZip;
using test::ReadFile;
using test::SetupHome;
using test::SmallPackageFiles;
using test::WriteFile;

}  // namespace

namespace test {
// Sources with a small package of our own; the launcher parts are the shipped ones.
struct SmallSources {
    explicit SmallSources(const std::map<std::string, std::string>& files) : zip(MakeZip(files)) {
        sources = EmbeddedInstallSources();
        sources.package = {reinterpret_cast<const unsigned char*>(zip.data()), zip.size()};
    }
    std::string zip;
    InstallSources sources;
};
}  // namespace test

namespace {
using test::SmallSources;

bool IsExecutable(const fs::path& file) {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 && (info.st_mode & S_IXUSR) != 0;
}

TEST(PerformInstall, ShippedPackageInstallsIntoAnOddFolderAndRuns) {
    SetupHome home;
    const fs::path target =
        ValidateInstallPath((home.Root() / "Ana's ‘quoted’ 程序 folder").string());
    PerformInstall(target, false, home.Working(), EmbeddedInstallSources());

    for (const char* name : {"appsettings.json", "steam-rules.json", "cdn-ip-pools.json",
                             "cacert.pem", "version.txt", "ui/index.html", "ui/app.js"}) {
        EXPECT_TRUE(fs::is_regular_file(target / name)) << name;
    }
    EXPECT_TRUE(IsExecutable(target / "VantroAccelerator"));
    EXPECT_EQ(nlohmann::json::parse(ReadFile(home.InstallRecord())),
              (nlohmann::json{{"InstallPath", target.string()}, {"Version", "0.4.0"}}));
    EXPECT_EQ(ReadFile(home.InstallRecord()).back(), '}');
    for (const char* size : {"16x16", "32x32", "48x48", "256x256"}) {
        const auto icon = home.DataHome() / "icons/hicolor" / size / "apps/vantro-accelerator.png";
        EXPECT_EQ(ReadFile(icon).substr(1, 3), "PNG") << icon;
    }
    EXPECT_FALSE(fs::exists(home.Home() / "Desktop" / "vantro-accelerator.desktop"));

    // The menu launcher is a valid desktop entry that starts the installed copy; headless, the
    // copy finds nothing to recover and exits 0.
    const auto [valid, problems] = test::RunProgram(
        {"/usr/bin/desktop-file-validate", home.MenuLauncher().string()}, home.Environment());
    EXPECT_EQ(valid, 0) << problems;
    const std::string entry = ReadFile(home.MenuLauncher());
    auto command = test::LauncherCommand(entry);
    ASSERT_EQ(command, std::vector<std::string>{(target / "VantroAccelerator").string()});
    command.push_back("--headless");
    const auto [code, output] =
        test::RunProgram(command, home.Environment(), test::LauncherValue(entry, "Path"));
    EXPECT_EQ(code, 0) << output;
}

TEST(PerformInstall, UpgradeKeepsEditedConfigurationAndUserFiles) {
    SetupHome home;
    const fs::path target = home.Root() / "apps" / "VantroAccelerator";
    PerformInstall(target, false, home.Working(), SmallSources(SmallPackageFiles("v1")).sources);
    EXPECT_EQ(ReadFile(target / "appsettings.json"), "v1 appsettings.json");

    WriteFile(target / "appsettings.json", "edited settings");
    WriteFile(target / "steam-rules.json", "edited rules");
    fs::remove(target / "cdn-ip-pools.json");
    WriteFile(target / "notes.txt", "mine");
    WriteFile(target / "ui" / "extra.css", "mine too");

    PerformInstall(target, false, home.Working(), SmallSources(SmallPackageFiles("v2")).sources);
    EXPECT_EQ(ReadFile(target / "appsettings.json"), "edited settings");
    EXPECT_EQ(ReadFile(target / "steam-rules.json"), "edited rules");
    EXPECT_EQ(ReadFile(target / "cdn-ip-pools.json"), "v2 cdn-ip-pools.json");  // was missing
    EXPECT_EQ(ReadFile(target / "VantroAccelerator"), "v2 VantroAccelerator");
    EXPECT_EQ(ReadFile(target / "ui" / "index.html"), "v2 ui/index.html");
    EXPECT_EQ(ReadFile(target / "version.txt"), "v2 version.txt");
    EXPECT_EQ(ReadFile(target / "notes.txt"), "mine");
    EXPECT_EQ(ReadFile(target / "ui" / "extra.css"), "mine too");
    EXPECT_TRUE(IsExecutable(target / "VantroAccelerator"));
    // No partly written copies are left beside the replaced files.
    for (const auto& item : fs::recursive_directory_iterator(target)) {
        EXPECT_EQ(item.path().filename().string().find(".vantro-new"), std::string::npos);
    }
}

TEST(PerformInstall, IncompletePackageIsRefusedBeforeAnythingIsCopied) {
    for (const char* required :
         {"VantroAccelerator", "ui/index.html", "appsettings.json", "version.txt"}) {
        SetupHome home;
        auto files = SmallPackageFiles("v1");
        files.erase(std::string("VantroAccelerator/") + required);
        const fs::path target = home.Root() / "apps" / "VantroAccelerator";
        EXPECT_EQ(ErrorOf([&] {
                      PerformInstall(target, true, home.Working(), SmallSources(files).sources);
                  }),
                  "Install helper failed")
            << required;
        EXPECT_FALSE(fs::exists(target.parent_path())) << required;
        EXPECT_FALSE(fs::exists(home.InstallRecord())) << required;
        EXPECT_FALSE(fs::exists(home.MenuLauncher())) << required;
    }
}

TEST(PerformInstall, BrokenOrEscapingPackagesFail) {
    SetupHome home;
    const fs::path target = home.Root() / "apps" / "VantroAccelerator";
    auto escaping = SmallPackageFiles("v1");
    escaping["VantroAccelerator/../../escaped.txt"] = "outside";
    for (const std::string& zip : {std::string("not a zip at all"), MakeZip(escaping)}) {
        SmallSources sources({});
        sources.zip = zip;
        sources.sources.package = {reinterpret_cast<const unsigned char*>(sources.zip.data()),
                                   sources.zip.size()};
        EXPECT_EQ(ErrorOf([&] { PerformInstall(target, false, home.Working(), sources.sources); }),
                  "Install helper failed");
    }
    EXPECT_FALSE(fs::exists(home.Root() / "escaped.txt"));
    EXPECT_FALSE(fs::exists(home.Working() / "escaped.txt"));
    EXPECT_FALSE(fs::exists(target));
}

TEST(PerformInstall, MissingRuntimeLibraryNamesThePackageAndTheCommand) {
    SetupHome home;
    SmallSources small(SmallPackageFiles("v1"));
    small.sources.runtimeLibraries.push_back({"libvantro-missing.so.7", "libvantro-missing7"});
    const fs::path target = home.Root() / "apps" / "VantroAccelerator";
    EXPECT_EQ(ErrorOf([&] { PerformInstall(target, false, home.Working(), small.sources); }),
              "Missing runtime libraries: libvantro-missing7. Install them with: sudo apt-get "
              "install libvantro-missing7");
    EXPECT_FALSE(fs::exists(target));
}

TEST(PerformInstall, DesktopLauncherGoesToTheUsersDesktopFolder) {
    SetupHome home;
    WriteFile(home.ConfigHome() / "user-dirs.dirs",
              "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/下载\"\n"
              "XDG_DESKTOP_DIR=\"$HOME/桌面\"\n");
    const fs::path target = home.Root() / "apps" / "VantroAccelerator";
    PerformInstall(target, true, home.Working(), SmallSources(SmallPackageFiles("v1")).sources);
    const fs::path launcher = home.Home() / "桌面" / "vantro-accelerator.desktop";
    EXPECT_EQ(ReadFile(launcher), ReadFile(home.MenuLauncher()));
    EXPECT_TRUE(IsExecutable(launcher));
    EXPECT_FALSE(fs::exists(home.Home() / "Desktop"));
}

}  // namespace
}  // namespace lumora::setup

namespace lumora::setup {
namespace {

// A package whose application only answers "--remove-certificate": it notes the request and
// removes the root's file (or fails as an application without the rights does).
std::map<std::string, std::string> PackageWithCertificateRemoval(bool succeeds) {
    auto files = test::SmallPackageFiles("v1");
    files["VantroAccelerator/VantroAccelerator"] =
        succeeds ? "#!/bin/sh\necho \"$@\" > \"$LOCALAPPDATA/asked\"\n"
                   "rm -f \"$LOCALAPPDATA/Lumora/native-root-cert.der\"\n"
                 : "#!/bin/sh\necho 需要管理员权限才能从系统信任中移除证书 >&2\nexit 1\n";
    return files;
}

TEST(Uninstall, RemovesTheCertificateFirstThenEverythingThatWasInstalled) {
    SetupHome home;
    test::SmallSources small(PackageWithCertificateRemoval(true));
    const fs::path target = home.Root() / "apps" / "VantroAccelerator";
    PerformInstall(target, true, home.Working(), small.sources);
    const fs::path certificate = home.Root() / "local" / "Lumora" / "native-root-cert.der";
    WriteFile(certificate, "root");
    WriteFile(target / "ui" / "notes.txt", "the user's own");

    const UninstallResult result =
        PerformUninstall(small.sources.package, small.sources.launchers, true);
    EXPECT_EQ(result.path, target);
    EXPECT_EQ(ReadFile(home.Root() / "local" / "asked"), "--remove-certificate\n");
    EXPECT_FALSE(fs::exists(certificate));
    // Only the user's file is left, and the notice says where.
    EXPECT_EQ(result.notice, "安装文件夹中不属于安装包的文件已保留：" + target.string());
    std::vector<fs::path> left;
    for (const auto& item : fs::recursive_directory_iterator(target)) left.push_back(item.path());
    EXPECT_EQ(left, (std::vector<fs::path>{target / "ui", target / "ui" / "notes.txt"}));
    EXPECT_FALSE(fs::exists(home.MenuLauncher()));
    EXPECT_FALSE(fs::exists(home.Home() / "Desktop" / "vantro-accelerator.desktop"));
    EXPECT_FALSE(fs::exists(home.InstallRecord()));
    EXPECT_FALSE(fs::exists(home.DataHome() / "icons"));
    EXPECT_FALSE(RecordedInstallPath());
}

// Nothing is removed while the application runs or when its root cannot be removed: the
// application is needed to try again.
TEST(Uninstall, RefusesWhileRunningOrWhenTheCertificateStays) {
    SetupHome home;
    const fs::path target = home.Root() / "apps" / "VantroAccelerator";
    const fs::path certificate = home.Root() / "local" / "Lumora" / "native-root-cert.der";
    test::SmallSources failing(PackageWithCertificateRemoval(false));
    PerformInstall(target, false, home.Working(), failing.sources);
    WriteFile(certificate, "root");
    EXPECT_EQ(ErrorOf([&] {
                  PerformUninstall(failing.sources.package, failing.sources.launchers, true);
              }),
              "Cannot remove the local root certificate: "
              "需要管理员权限才能从系统信任中移除证书");
    EXPECT_TRUE(fs::is_regular_file(target / "VantroAccelerator"));
    EXPECT_TRUE(fs::is_regular_file(home.InstallRecord()));

    // The running application holds its instance lock in the runtime folder.
    const fs::path runtime = home.Root() / "runtime";
    fs::create_directories(runtime);
    const int lock =
        ::open((runtime / "vantro-accelerator.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    EXPECT_EQ(ErrorOf([&] {
                  PerformUninstall(failing.sources.package, failing.sources.launchers, false);
              }),
              "Vantro Accelerator is running; quit it first");
    ::close(lock);
    EXPECT_TRUE(fs::is_regular_file(target / "VantroAccelerator"));

    // Kept by choice: the application is not asked, everything else goes.
    const auto result = PerformUninstall(failing.sources.package, failing.sources.launchers, false);
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(result.notice, "");
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::exists(certificate));
}

}  // namespace
}  // namespace lumora::setup
