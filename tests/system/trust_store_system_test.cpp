// The system trust store end to end, inside this test's private mount namespace: the Debian
// anchor folder, the generated bundle and the NSS shared database are copies mounted over the
// real ones, so the machine's own trust is never touched.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "config/helpers.h"
#include "config/logger.h"
#include "platform/data_protection.h"
#include "platform/process.h"
#include "platform/trust_store.h"
#include "system/certificate_manager.h"
#include "tests/support/namespaces.h"
#include "tests/support/test_folders.h"
#include "tests/support/tls_test_server.h"
#include "tests/system/certificate_test_helpers.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;

// Copies of system folders mounted over the originals for the life of the object.
class FolderOverlays {
  public:
    void Add(const fs::path& copyFrom, const fs::path& mountOver, const fs::path& scratch) {
        fs::create_directories(scratch);
        if (!copyFrom.empty()) {
            fs::copy(copyFrom, scratch,
                     fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        }
        if (::mount(scratch.c_str(), mountOver.c_str(), nullptr, MS_BIND, nullptr) != 0) {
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

std::string NssListing(const fs::path& database) {
    std::string output;
    platform::RunProgram({"certutil", "-L", "-d", "sql:" + database.string()}, &output);
    return output;
}

bool BundleHolds(X509* certificate) {
    return test::ReadBytes("/etc/ssl/certs/ca-certificates.crt").find(test::Pem(certificate)) !=
           std::string::npos;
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

    // A root of an earlier version is left in the anchor folder.
    const X509Handle oldRoot = test::SelfSigned({{"CN", "Lumora Local Root"}});
    test::WriteBytes("/usr/local/share/ca-certificates/lumora-local-root.crt",
                     test::Pem(oldRoot.get()));

    Logger logger;
    CertificateManager manager(logger);
    const auto context =
        manager.CreateServerContext({"store.example.test", "community.example.test"});
    const X509Handle root = test::DecodeDer(test::ReadBytes(manager.RootCertificatePath()));
    ASSERT_TRUE(root);

    EXPECT_FALSE(fs::exists("/usr/local/share/ca-certificates/lumora-local-root.crt"));
    ASSERT_EQ(VantroAnchors().size(), 1u);
    EXPECT_TRUE(BundleHolds(root.get()));
    EXPECT_NE(NssListing(nssdb).find("Vantro Local Root"), std::string::npos) << NssListing(nssdb);
    struct stat owner {};
    ASSERT_EQ(::stat((nssdb / "cert9.db").c_str(), &owner), 0);
    EXPECT_EQ(owner.st_uid, 65534u) << "the new database belongs to the home folder's owner";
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
    EXPECT_TRUE(VantroAnchors().empty());
    EXPECT_FALSE(BundleHolds(root.get()));
    EXPECT_EQ(NssListing(nssdb).find("Vantro Local Root"), std::string::npos) << NssListing(nssdb);
    EXPECT_FALSE(platform::SystemTrustStore()->Contains(
        *platform::ComputeThumbprint(test::Der(root.get()))));
    output.clear();
    EXPECT_EQ(platform::RunProgram(curl, &output), 60)
        << "curl: peer certificate not trusted; " << output;

    platform::OverrideDataProtectionScopeForTesting(std::nullopt);
}

}  // namespace
}  // namespace lumora
