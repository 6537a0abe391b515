// The Debian package made by cpack: its files, its control fields, lintian's verdict, the
// application unpacked from it running headless, and its maintainer scripts at work.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "files/app_files.h"
#include "tests/support/app_world.h"
#include "tests/support/child_process.h"
#include "tests/support/namespaces.h"
#include "tests/support/tls_test_server.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;

const fs::path kDeb = LUMORA_DEB_FILE;

class TemporaryFolder {
  public:
    TemporaryFolder() {
        std::string pattern = (fs::temp_directory_path() / "deb-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    fs::path root;
};

// Runs a tool to its end; answers the exit code and its output (standard output and error).
std::pair<int, std::string> RunTool(const std::vector<std::string>& command,
                                    const std::vector<std::string>& environment,
                                    const fs::path& outputFile,
                                    std::chrono::seconds timeout = 120s) {
    ChildProcess tool(command, environment, outputFile);
    const int code = tool.Wait(timeout);
    return {code, tool.Output()};
}

const std::vector<std::string> kPlainEnvironment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                                    "LC_ALL=C.UTF-8"};

TEST(DebPackage, HoldsTheApplicationLauncherIconAndPolicy) {
    ASSERT_TRUE(fs::is_regular_file(kDeb)) << kDeb;
    EXPECT_EQ(kDeb.filename(), "vantro-accelerator_0.4.0_amd64.deb");
    TemporaryFolder folder;
    const auto [code, contents] = RunTool({"/usr/bin/dpkg-deb", "--contents", kDeb.string()},
                                          kPlainEnvironment, folder.root / "contents.txt");
    ASSERT_EQ(code, 0) << contents;
    for (const char* expected : {
             "./opt/vantro-accelerator/VantroAccelerator",
             "./opt/vantro-accelerator/appsettings.json",
             "./opt/vantro-accelerator/steam-rules.json",
             "./opt/vantro-accelerator/cdn-ip-pools.json",
             "./opt/vantro-accelerator/cacert.pem",
             "./opt/vantro-accelerator/version.txt",
             "./opt/vantro-accelerator/ui/index.html",
             "./opt/vantro-accelerator/icons/vantro-accelerator-48.png",
             "./usr/share/applications/vantro-accelerator.desktop",
             "./usr/share/icons/hicolor/16x16/apps/vantro-accelerator.png",
             "./usr/share/icons/hicolor/256x256/apps/vantro-accelerator.png",
             "./usr/share/polkit-1/actions/com.vantro.accelerator.policy",
             "./usr/share/doc/vantro-accelerator/copyright",
         }) {
        EXPECT_NE(contents.find(std::string(expected) + "\n"), std::string::npos) << expected;
    }
    // The scripts that clean up on removal, in the control archive.
    const auto [infoCode, info] = RunTool({"/usr/bin/dpkg-deb", "--info", kDeb.string()},
                                          kPlainEnvironment, folder.root / "info.txt");
    ASSERT_EQ(infoCode, 0) << info;
    for (const char* script : {" prerm ", " postrm "}) {
        EXPECT_NE(info.find(script), std::string::npos) << info;
    }
    // Owned by root, the executable runnable by everyone.
    EXPECT_NE(contents.find("-rwxr-xr-x root/root"), std::string::npos) << contents;
    EXPECT_EQ(contents.find(" 1000/"), std::string::npos) << contents;

    const auto [fieldsCode, depends] =
        RunTool({"/usr/bin/dpkg-deb", "--field", kDeb.string(), "Depends"}, kPlainEnvironment,
                folder.root / "depends.txt");
    ASSERT_EQ(fieldsCode, 0) << depends;
    // Computed from the binaries: the libraries they link, with version bounds.
    for (const char* package : {"libc6 (>=", "libcurl4 (>=", "libssl3 (>=", "libgtk-3-0 (>=",
                                "libwebkit2gtk-4.1-0 (>="}) {
        EXPECT_NE(depends.find(package), std::string::npos) << depends;
    }
}

TEST(DebPackage, LintianReportsNoError) {
    TemporaryFolder folder;
    const auto [code, output] = RunTool({"/usr/bin/lintian", "--fail-on", "error", kDeb.string()},
                                        kPlainEnvironment, folder.root / "lintian.txt", 280s);
    EXPECT_EQ(code, 0) << output;
    EXPECT_EQ(output.find("E: "), std::string::npos) << output;
}

TEST(DebPackage, UnpackedApplicationRunsHeadless) {
    TemporaryFolder folder;
    const fs::path unpacked = folder.root / "root";
    const auto [code, output] =
        RunTool({"/usr/bin/dpkg-deb", "-x", kDeb.string(), unpacked.string()}, kPlainEnvironment,
                folder.root / "unpack.txt");
    ASSERT_EQ(code, 0) << output;
    const fs::path home = folder.root / "home";
    fs::create_directories(home);
    const std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=" + home.string(),
                                                  "LOCALAPPDATA=" + (home / "local").string(),
                                                  "XDG_RUNTIME_DIR=" + home.string()};
    const auto [runCode, runOutput] =
        RunTool({(unpacked / "opt/vantro-accelerator/VantroAccelerator").string(), "--headless"},
                environment, folder.root / "run.txt", 60s);
    EXPECT_EQ(runCode, 0) << runOutput;
}

// Our anchors in the system anchor folder.
std::vector<std::string> OurAnchors() {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator("/usr/local/share/ca-certificates")) {
        const std::string name = item.path().filename().string();
        if (name.starts_with("vantro-local-root-")) names.push_back(name);
    }
    return names;
}

// Links of the certificate folder that point at our anchors or at nothing.
std::vector<std::string> StaleLinks() {
    std::vector<std::string> stale;
    for (const auto& item : fs::directory_iterator("/etc/ssl/certs")) {
        if (!item.is_symlink()) continue;
        const std::string target = fs::read_symlink(item.path()).string();
        std::error_code error;
        if (target.find("vantro-local-root-") != std::string::npos ||
            !fs::exists(item.path(), error)) {
            stale.push_back(item.path().filename().string() + " -> " + target);
        }
    }
    return stale;
}

// The package's prerm and postrm, run as dpkg runs them on the system of this test's mount
// namespace: the application folder of the world mounted where the package puts it, an
// accelerating instance that must stop (hosts file given back), one that was killed and left its
// block, our root in the anchors (with its links) that must go while another root stays, and
// the helper's run-time state that purge removes.
TEST(DebPackage, MaintainerScriptsStopAccelerationAndRemoveOurAnchors) {
    LUMORA_REQUIRE_NAMESPACES();
    TemporaryFolder folder;
    const fs::path control = folder.root / "control";
    const auto [code, output] =
        RunTool({"/usr/bin/dpkg-deb", "-e", kDeb.string(), control.string()}, kPlainEnvironment,
                folder.root / "control.txt");
    ASSERT_EQ(code, 0) << output;

    test::AppWorld world;
    test::TlsTestServer edge(world.Ca(), test::AppWorld::kEdgeNames, test::AppWorld::kEdgeAddress);
    edge.SetDefault({.Status = 200, .Body = "store page from the edge"});
    ASSERT_EQ(::mount("tmpfs", "/opt", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    const fs::path installed = "/opt/vantro-accelerator";
    fs::create_directories(installed);
    ASSERT_EQ(::mount(world.AppDir().c_str(), installed.c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    WriteTextFile("/usr/local/share/ca-certificates/someone-else.crt",
                  ReadTextFile(world.AppDir() / "cacert.pem"));

    const auto maintainerScript = [&](const char* script, const char* action) {
        return RunTool({"/bin/sh", (control / script).string(), action},
                       {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C.UTF-8"},
                       folder.root / (std::string(script) + "-" + action + ".txt"));
    };

    // The start trusts the root through a quick stand-in of the refresh tool that adds it to the
    // bundle and links it as the real one does; the real tool is back for the scripts.
    world.ReplaceRefreshTool(
        "for f in /usr/local/share/ca-certificates/*.crt; do\n"
        "  cat \"$f\" >> /etc/ssl/certs/ca-certificates.crt\n"
        "  n=${f##*/}; ln -sf \"$f\" \"/etc/ssl/certs/${n%.crt}.pem\"\n"
        "done\n");

    // A running instance stops: its hosts block goes and it ends as after SIGTERM.
    ChildProcess app({(installed / "VantroAccelerator").string(), "--headless", "--start"},
                     world.Environment(), world.Root() / "app.log");
    ASSERT_TRUE(app.WaitForOutput("原生 Steam 加速已启动", 120s)) << app.Output();
    EXPECT_NE(ReadTextFile(world.HostsFile()).find("LUMORA MANAGED BLOCK"), std::string::npos);
    ASSERT_EQ(OurAnchors().size(), 1u);
    EXPECT_TRUE(fs::is_symlink("/etc/ssl/certs/" +
                               OurAnchors()[0].substr(0, OurAnchors()[0].size() - 4) + ".pem"));
    ASSERT_EQ(::umount2("/usr/sbin/update-ca-certificates", 0), 0) << std::strerror(errno);
    auto [scriptCode, scriptOutput] = maintainerScript("prerm", "remove");
    EXPECT_EQ(scriptCode, 0) << scriptOutput;
    EXPECT_EQ(app.Wait(0s), 0) << app.Output();
    EXPECT_EQ(ReadTextFile(world.HostsFile()).find("LUMORA MANAGED BLOCK"), std::string::npos);

    // A killed instance left its block: the application's recovery takes it out. (Written in
    // place: the world's file is mounted over /etc/hosts.)
    std::ofstream("/etc/hosts", std::ios::binary | std::ios::trunc)
        << test::AppWorld::kUserHosts << "# --- BEGIN LUMORA MANAGED BLOCK ---\n"
        << "127.0.0.1 store.steampowered.com\n"
        << "# --- END LUMORA MANAGED BLOCK ---\n";
    std::tie(scriptCode, scriptOutput) = maintainerScript("prerm", "remove");
    EXPECT_EQ(scriptCode, 0) << scriptOutput;
    EXPECT_EQ(ReadTextFile("/etc/hosts").find("LUMORA MANAGED BLOCK"), std::string::npos)
        << scriptOutput;

    // Our root leaves the anchors with every link to it; the other root stays.
    std::tie(scriptCode, scriptOutput) = maintainerScript("postrm", "remove");
    EXPECT_EQ(scriptCode, 0) << scriptOutput;
    EXPECT_EQ(OurAnchors(), std::vector<std::string>{});
    EXPECT_EQ(StaleLinks(), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists("/usr/local/share/ca-certificates/someone-else.crt"));

    // Purge: the helper's state and the root instances' folder go too.
    fs::create_directories("/run/vantro-privileged-helper/Lumora");
    WriteTextFile("/run/vantro-privileged-helper/Lumora/hosts.backup", "127.0.0.1 localhost\n");
    std::tie(scriptCode, scriptOutput) = maintainerScript("postrm", "purge");
    EXPECT_EQ(scriptCode, 0) << scriptOutput;
    EXPECT_FALSE(fs::exists("/run/vantro-privileged-helper"));
    EXPECT_FALSE(fs::exists("/run/vantro-accelerator"));

    // An upgrade touches nothing.
    for (const auto& [script, action] : {std::pair{"prerm", "upgrade"}, {"postrm", "upgrade"}}) {
        std::tie(scriptCode, scriptOutput) = maintainerScript(script, action);
        EXPECT_EQ(scriptCode, 0) << script << " " << action << ": " << scriptOutput;
    }
}

}  // namespace
}  // namespace lumora
