// The system trust store end to end, inside this test's private mount namespace: the Debian
// anchor folder, the generated bundle and the NSS shared database are copies mounted over the
// real ones, so the machine's own trust is never touched. Failing or missing certificate tools
// are files mounted over the real tools in the same namespace.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "certificates/certificate_manager.h"
#include "certificates/root_constraints.h"
#include "files/logger.h"
#include "platform/data_protection.h"
#include "platform/process.h"
#include "platform/trust_store.h"
#include "tests/certificates/certificate_test_helpers.h"
#include "tests/support/namespaces.h"
#include "tests/support/test_folders.h"
#include "tests/support/test_helpers.h"
#include "tests/support/tls_test_server.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;

// Copies of system folders (or stand-in files) mounted over the originals for the life of the
// object.
class FolderOverlays {
  public:
    void Add(const fs::path& copyFrom, const fs::path& mountOver, const fs::path& scratch) {
        fs::create_directories(scratch);
        if (!copyFrom.empty()) {
            fs::copy(copyFrom, scratch,
                     fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        }
        Mount(scratch, mountOver);
    }
    // Mounts a file with `content` (and `mode`) over the file `mountOver`.
    void AddFile(const fs::path& mountOver, const fs::path& scratch, std::string_view content,
                 mode_t mode) {
        test::WriteBytes(scratch, content);
        ::chmod(scratch.c_str(), mode);
        Mount(scratch, mountOver);
    }
    void Mount(const fs::path& source, const fs::path& mountOver) {
        if (::mount(source.c_str(), mountOver.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            throw std::runtime_error("cannot mount over " + mountOver.string());
        }
        mounted.push_back(mountOver);
    }
    ~FolderOverlays() {
        for (auto it = mounted.rbegin(); it != mounted.rend(); ++it)
            ::umount2(it->c_str(), MNT_DETACH);
    }

  private:
    std::vector<fs::path> mounted;
};

std::vector<fs::path> VantroAnchors() {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator("/usr/local/share/ca-certificates")) {
        if (entry.path().filename().string().rfind("vantro-local-root-", 0) == 0) {
            found.push_back(entry.path());
        }
    }
    return found;
}

// The links in /etc/ssl/certs that lead nowhere.
std::vector<fs::path> DanglingLinks() {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator("/etc/ssl/certs")) {
        std::error_code error;
        if (entry.is_symlink() && !fs::exists(entry.path(), error)) found.push_back(entry.path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

// The links in /etc/ssl/certs that lead, directly or through another link, to an anchor file
// of ours, or are named after one.
std::vector<fs::path> LinksToOurAnchors() {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator("/etc/ssl/certs")) {
        std::error_code error;
        if (!entry.is_symlink()) continue;
        const std::string target = fs::read_symlink(entry.path(), error).string();
        const std::string name = entry.path().filename().string();
        const bool ours = name.rfind("vantro-local-root-", 0) == 0 ||
                          target.find("vantro-local-root-") != std::string::npos;
        if (ours) found.push_back(entry.path());
    }
    return found;
}

std::string NssListing(const fs::path& database) {
    std::string output;
    platform::RunProgram({"certutil", "-L", "-d", "sql:" + database.string()}, &output);
    return output;
}

// What `certutil -L -a` prints for a nickname: every certificate under it, in PEM.
std::string NssCertificatesListing(const fs::path& database, const std::string& nickname) {
    std::string output;
    platform::RunProgram({"certutil", "-L", "-d", "sql:" + database.string(), "-n", nickname, "-a"},
                         &output);
    return output;
}

bool BundleHolds(X509* certificate) {
    return test::ReadBytes("/etc/ssl/certs/ca-certificates.crt").find(test::Pem(certificate)) !=
           std::string::npos;
}

// A new NSS database holding `certificate` under `nickname`, as a browser of the user keeps it.
void CreateNssDatabaseWith(const fs::path& folder, X509* certificate, const std::string& nickname) {
    fs::create_directories(folder);
    const std::string database = "sql:" + folder.string();
    ASSERT_EQ(platform::RunProgram({"certutil", "-N", "--empty-password", "-d", database}), 0);
    const fs::path file = folder.parent_path() / (nickname + ".pem");
    test::WriteBytes(file, test::Pem(certificate));
    ASSERT_EQ(platform::RunProgram({"certutil", "-A", "-d", database, "-n", nickname, "-t", "C,,",
                                    "-i", file.string()}),
              0);
}

TEST(SystemTrustStoreTest, RootIsTrustedBySystemToolsAndBrowsersUntilRemoved) {
    LUMORA_REQUIRE_NAMESPACES();
    for (const char* tool : {"certutil", "update-ca-certificates", "curl"}) {
        if (!platform::FindProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    test::TestFolders folders;
    const fs::path scratch = folders.Root() / "system";
    FolderOverlays overlays;
    overlays.Add("/usr/local/share/ca-certificates", "/usr/local/share/ca-certificates",
                 scratch / "anchors");
    overlays.Add("/etc/ssl/certs", "/etc/ssl/certs", scratch / "certs");
    // Hooks of other packages (Java key stores) would reach outside the copies.
    if (fs::is_directory("/etc/ca-certificates/update.d")) {
        overlays.Add({}, "/etc/ca-certificates/update.d", scratch / "hooks");
    }

    // A home folder that belongs to an ordinary user, as under sudo with the user's HOME.
    const fs::path home = folders.Root() / "home";
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    ::setenv("HOME", home.c_str(), 1);
    const fs::path nssdb = home / ".pki" / "nssdb";
    platform::OverrideDataProtectionScopeForTesting(
        platform::DataProtectionScope{folders.Root() / "config", "1000", "machine"});

    // An earlier root of ours in its own anchor file, and certificates of the user whose names
    // resemble ours: in a file of their own, in a shared file beside a copy of our earlier root,
    // and in the browsers' second database.
    const fs::path anchors = "/usr/local/share/ca-certificates";
    const X509Handle staleRoot = test::SelfSigned({{"CN", "Vantro"}, {"O", "Vantro"}});
    test::WriteBytes(anchors / "vantro-local-root-0123456789abcdef.crt",
                     test::Pem(staleRoot.get()));
    const X509Handle userRoot = test::SelfSigned({{"CN", "Vantropolis Corp Root"}});
    const X509Handle otherUserRoot = test::SelfSigned({{"CN", "Corp Issuing"}, {"O", "VANTRO"}});
    const std::string userFile = test::Pem(userRoot.get());
    const std::string sharedFile = "# Corporate roots\n" + test::Pem(otherUserRoot.get()) +
                                   "# our copy\n" + test::Pem(staleRoot.get());
    test::WriteBytes(anchors / "vantropolis.crt", userFile);
    test::WriteBytes(anchors / "shared-roots.crt", sharedFile);
    const fs::path browserDatabase = home / ".local" / "share" / "pki" / "nssdb";
    CreateNssDatabaseWith(browserDatabase, userRoot.get(), "Vantropolis Corp Root");
    const auto expectUserCertificatesKept = [&] {
        EXPECT_EQ(test::ReadBytes(anchors / "vantropolis.crt"), userFile);
        EXPECT_EQ(test::ReadBytes(anchors / "shared-roots.crt"), sharedFile);
        EXPECT_TRUE(BundleHolds(userRoot.get()));
        EXPECT_NE(NssListing(browserDatabase).find("Vantropolis Corp Root"), std::string::npos)
            << NssListing(browserDatabase);
    };

    const auto danglingBefore = DanglingLinks();
    Logger logger;
    CertificateManager manager(logger);
    const auto context =
        manager.CreateServerContext({"store.example.test", "community.example.test"});
    const X509Handle root = test::DecodeDer(test::ReadBytes(manager.RootCertificatePath()));
    ASSERT_TRUE(root);

    EXPECT_FALSE(fs::exists(anchors / "vantro-local-root-0123456789abcdef.crt"));
    expectUserCertificatesKept();
    ASSERT_EQ(VantroAnchors().size(), 1u);
    EXPECT_TRUE(BundleHolds(root.get()));
    // The tool linked the anchor and its subject hash to it.
    EXPECT_EQ(LinksToOurAnchors().size(), 2u);
    // The newer Chromium database exists, so the older one is not created beside it.
    EXPECT_FALSE(fs::exists(nssdb));
    EXPECT_NE(NssListing(browserDatabase).find("Vantro Local Root"), std::string::npos)
        << NssListing(browserDatabase);
    EXPECT_TRUE(platform::SystemTrustStore()->Contains(
        *platform::ComputeThumbprint(test::Der(root.get()))));

    // A client with nothing but the system bundle trusts the proxy's certificate.
    test::TlsTestServer server(context, "127.0.0.2", 443);
    server.SetDefault({.Status = 200, .Body = "accelerated"});
    const std::vector<std::string> curl = {"curl", "-sS", "--resolve",
                                           "community.example.test:443:127.0.0.2",
                                           "https://community.example.test/"};
    std::string output;
    EXPECT_EQ(platform::RunProgram(curl, &output), 0) << output;
    EXPECT_EQ(output, "accelerated");

    // A second start finds the root trusted everywhere and changes nothing.
    const std::string anchorBefore = test::ReadBytes(VantroAnchors().front());
    manager.CreateServerContext({"store.example.test"});
    EXPECT_EQ(VantroAnchors().size(), 1u);
    EXPECT_EQ(test::ReadBytes(VantroAnchors().front()), anchorBefore);

    manager.RemoveCertificates();
    expectUserCertificatesKept();
    EXPECT_TRUE(VantroAnchors().empty());
    EXPECT_FALSE(BundleHolds(root.get()));
    // No link of ours is left behind, dangling or not.
    EXPECT_TRUE(LinksToOurAnchors().empty());
    EXPECT_EQ(DanglingLinks(), danglingBefore);
    EXPECT_EQ(NssListing(browserDatabase).find("Vantro Local Root"), std::string::npos);
    EXPECT_FALSE(platform::SystemTrustStore()->Contains(
        *platform::ComputeThumbprint(test::Der(root.get()))));
    output.clear();
    EXPECT_EQ(platform::RunProgram(curl, &output), 60)
        << "curl: peer certificate not trusted; " << output;

    platform::OverrideDataProtectionScopeForTesting(std::nullopt);
}

// An empty anchor folder and bundle, and an update tool that only gathers the anchor files into
// the bundle, so that each case runs in a moment. Tools mounted later stack on top.
class QuickTrustMachine {
  public:
    explicit QuickTrustMachine(const fs::path& scratch) : scratch(scratch) {
        overlays.Add({}, "/usr/local/share/ca-certificates", scratch / "anchors");
        overlays.Add({}, "/etc/ssl/certs", scratch / "certs");
        overlays.AddFile("/usr/sbin/update-ca-certificates", scratch / "gather",
                         "#!/bin/sh\ncat /usr/local/share/ca-certificates/*.crt "
                         "> /etc/ssl/certs/ca-certificates.crt 2>/dev/null\nexit 0\n",
                         0755);
    }
    // Mounts `content` over a tool until the returned overlay ends.
    std::unique_ptr<FolderOverlays> ReplaceTool(const fs::path& tool, std::string_view content,
                                                mode_t mode = 0755) {
        auto replaced = std::make_unique<FolderOverlays>();
        replaced->AddFile(tool, scratch / ("stand-in-" + std::to_string(++count)), content, mode);
        return replaced;
    }

    fs::path scratch;
    FolderOverlays overlays;
    int count = 0;
};

TEST(SystemTrustStoreTest, FailingToolLeavesNoHalfTrustedRootAndNamesItsStatus) {
    LUMORA_REQUIRE_NAMESPACES();
    for (const char* tool : {"certutil", "update-ca-certificates"}) {
        if (!platform::FindProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    struct Case {
        const char* what;
        const char* tool;
        std::string standIn;  // the script mounted over the tool; @REAL@ is the real program
        const char* message;
    };
    const Case cases[] = {
        {"the anchor refresh fails", "/usr/sbin/update-ca-certificates", "#!/bin/sh\nexit 3\n",
         "无法安装本地根证书：update-ca-certificates 失败（退出状态 3）"},
        {"the browsers' database refuses the root", "/usr/bin/certutil",
         "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = -A ] && exit 255; done\nexec @REAL@ \"$@\"\n",
         "无法安装本地根证书：certutil 失败（退出状态 255）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TestFolders folders;
        platform::OverrideDataProtectionScopeForTesting(
            platform::DataProtectionScope{folders.Root() / "config", "1000", "machine"});
        QuickTrustMachine machine(folders.Root() / "system");
        const fs::path real = folders.Root() / "real-tool";
        fs::copy_file(c.tool, real);
        std::string standIn = c.standIn;
        if (const auto at = standIn.find("@REAL@"); at != std::string::npos) {
            standIn.replace(at, 6, real.string());
        }
        // Without any browser database the newer Chromium location is the one created.
        const fs::path nssdb = folders.Root() / "home" / ".local" / "share" / "pki" / "nssdb";
        Logger logger;
        CertificateManager manager(logger);
        {
            const auto failing = machine.ReplaceTool(c.tool, standIn);
            EXPECT_EQ(test::ErrorOf([&] { manager.CreateServerContext({"store.example.test"}); }),
                      c.message);
        }
        const X509Handle root = test::DecodeDer(test::ReadBytes(manager.RootCertificatePath()));
        ASSERT_TRUE(root) << "the root is on disk";
        EXPECT_TRUE(VantroAnchors().empty()) << "no anchor left for the next refresh to trust";
        EXPECT_FALSE(BundleHolds(root.get()));
        EXPECT_EQ(NssListing(nssdb).find("Vantro Local Root"), std::string::npos);
        EXPECT_EQ(test::CountOf(test::AppLog(logger), "已创建并信任"), 0u);

        // With the tool working again the next start trusts the same root everywhere.
        manager.CreateServerContext({"store.example.test"});
        EXPECT_EQ(test::ReadBytes(manager.RootCertificatePath()), test::Der(root.get()));
        EXPECT_EQ(VantroAnchors().size(), 1u);
        EXPECT_TRUE(BundleHolds(root.get()));
        EXPECT_NE(NssListing(nssdb).find("Vantro Local Root"), std::string::npos);
        platform::OverrideDataProtectionScopeForTesting(std::nullopt);
    }
}

TEST(SystemTrustStoreTest, AnUnconstrainedRootIsReplacedInEveryPlaceItWasTrusted) {
    LUMORA_REQUIRE_NAMESPACES();
    for (const char* tool : {"certutil", "update-ca-certificates"}) {
        if (!platform::FindProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    test::TestFolders folders;
    platform::OverrideDataProtectionScopeForTesting(
        platform::DataProtectionScope{folders.Root() / "config", "1000", "machine"});
    QuickTrustMachine machine(folders.Root() / "system");
    const fs::path home = folders.Root() / "home";
    ::setenv("HOME", home.c_str(), 1);
    const fs::path legacy = home / ".pki" / "nssdb";
    const fs::path shared = home / ".local" / "share" / "pki" / "nssdb";

    // A root as versions before the constraints made it, trusted everywhere they put it.
    Logger logger;
    CertificateManager manager(logger);
    EvpPkeyHandle oldKey;
    const X509Handle oldRoot =
        test::SelfSigned({{"CN", "Vantro"}, {"O", "Vantro"}}, &oldKey, "RSA",
                         {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                          {NID_key_usage, "critical,keyCertSign,cRLSign"}});
    CreateNssDatabaseWith(legacy, oldRoot.get(), "Vantro Local Root");
    CreateNssDatabaseWith(shared, oldRoot.get(), "Vantro Local Root");
    const auto store = platform::SystemTrustStore();
    store->Add(test::Der(oldRoot.get()));
    test::WriteBytes(manager.RootCertificatePath(), test::Der(oldRoot.get()));
    unsigned char* keyDer = nullptr;
    const int keySize = i2d_PrivateKey(oldKey.get(), &keyDer);
    test::WriteBytes(manager.RootKeyPath(),
                     platform::Protect(std::string(reinterpret_cast<char*>(keyDer), keySize)));
    OPENSSL_free(keyDer);
    ASSERT_TRUE(BundleHolds(oldRoot.get()));
    const auto oldThumbprint = *platform::ComputeThumbprint(test::Der(oldRoot.get()));

    manager.CreateServerContext({"store.steampowered.com"});
    const X509Handle root = test::DecodeDer(test::ReadBytes(manager.RootCertificatePath()));
    ASSERT_TRUE(root);
    EXPECT_TRUE(ReadNameConstraints(root.get()));
    EXPECT_FALSE(BundleHolds(oldRoot.get()));
    EXPECT_TRUE(BundleHolds(root.get()));
    EXPECT_EQ(VantroAnchors().size(), 1u);
    for (const auto& database : {legacy, shared}) {
        SCOPED_TRACE(database);
        const auto listed =
            test::ParsePemCertificates(NssCertificatesListing(database, "Vantro Local Root"));
        ASSERT_EQ(listed.size(), 1u) << NssListing(database);
        EXPECT_EQ(listed[0], test::Der(root.get()));
    }
    EXPECT_FALSE(store->Contains(oldThumbprint));
    EXPECT_EQ(test::CountOf(test::AppLog(logger), "已保存的本地根证书没有名称限制"), 1u);
    platform::OverrideDataProtectionScopeForTesting(std::nullopt);
}

TEST(SystemTrustStoreTest, MissingCertutilIsToldWithItsPackage) {
    LUMORA_REQUIRE_NAMESPACES();
    if (!platform::FindProgram("update-ca-certificates")) GTEST_SKIP() << "no anchor tool";
    test::TestFolders folders;
    platform::OverrideDataProtectionScopeForTesting(
        platform::DataProtectionScope{folders.Root() / "config", "1000", "machine"});
    QuickTrustMachine machine(folders.Root() / "system");
    // A file without execute rights is no program.
    std::unique_ptr<FolderOverlays> hidden;
    if (platform::FindProgram("certutil")) {
        hidden = machine.ReplaceTool(*platform::FindProgram("certutil"), "", 0644);
    }
    ASSERT_FALSE(platform::FindProgram("certutil"));

    Logger logger;
    CertificateManager manager(logger);
    manager.CreateServerContext({"store.example.test"});
    manager.CreateServerContext({"store.example.test"});
    EXPECT_EQ(VantroAnchors().size(), 1u) << "the system anchor still works";
    EXPECT_EQ(
        test::CountOf(test::AppLog(logger),
                      "未安装 certutil（软件包 libnss3-tools），基于 Chromium 的浏览器将不信任 "
                      "Vantro 加速器本地根证书"),
        2u)
        << test::AppLog(logger);
    platform::OverrideDataProtectionScopeForTesting(std::nullopt);
}

}  // namespace
}  // namespace lumora
