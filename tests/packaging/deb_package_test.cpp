// The Debian package made by cpack: its files, its control fields, lintian's verdict, and the
// application unpacked from it running headless.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/child_process.h"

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

}  // namespace
}  // namespace lumora
