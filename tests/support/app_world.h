#pragma once
// The loopback world in which the end-to-end tests run the real executable, as root inside the
// test's private namespaces: a copy of the built application folder whose CA bundle is the test
// CA's, whose resolver is a loopback DNS-over-HTTPS server, and whose Steam edges are loopback
// TLS servers; a temporary file mounted over /etc/hosts and temporary folders over the trust
// store's folders; per-user folders in a temporary root.
//
//     LUMORA_REQUIRE_NAMESPACES();
//     test::AppWorld world;
//     test::TlsTestServer edge(world.Ca(), test::AppWorld::kEdgeNames, test::AppWorld::kEdgeAddress);
//     test::ChildProcess app(world.Command({"--headless", "--start"}), world.Environment(),
//                            world.Root() / "run.log");
//     EXPECT_EQ(world.Curl("https://store.steampowered.com/"), "...");

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/doh_test_server.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_folders.h"

namespace lumora::test {

class AppWorld {
  public:
    // The CDN names the shipped rules send the store and community hosts to.
    static const std::vector<std::string> kEdgeNames;
    static constexpr const char* kEdgeAddress = "127.0.0.2";
    // The hosts file the world starts with: CRLF line ends, a comment, trailing blank lines.
    static constexpr const char* kUserHosts =
        "127.0.0.1\tlocalhost\r\n# user comment\r\n::1 localhost ip6-localhost\r\n\r\n\r\n";

    // Needs the private namespaces (mounts); raises std::runtime_error when a step fails.
    AppWorld();
    AppWorld(const AppWorld&) = delete;
    AppWorld& operator=(const AppWorld&) = delete;

    const std::filesystem::path& Root() const { return root; }
    const std::filesystem::path& AppDir() const { return appDir; }
    const std::filesystem::path& HostsFile() const { return hostsFile; }
    std::filesystem::path DataRoot() const { return root / "data" / "Lumora"; }
    bool MarkerExists() const;
    const TestCertificateAuthority& Ca() const { return ca; }

    // The installed executable followed by `arguments`.
    std::vector<std::string> Command(const std::vector<std::string>& arguments) const;
    // PATH, LOCALAPPDATA, HOME and LANG of the world, then `extra` ("NAME=value" items).
    std::vector<std::string> Environment(const std::vector<std::string>& extra = {}) const;

    // Mounts a shell script with `body` over the distribution's trust-store refresh tool, in
    // this mount namespace only (for instance one that never ends by itself).
    void ReplaceRefreshTool(const std::string& body);

    // Fetches `url` with curl as a browser would: the name resolves through /etc/hosts and the
    // application's local root (exported to PEM) is the only trusted authority. Answers the body
    // ("" when the request failed; `curlExit` gets curl's exit code).
    std::string Curl(const std::string& url, int* curlExit = nullptr) const;

  private:
    TestFolders folders;
    TestCertificateAuthority ca;
    DohTestServer doh{ca};
    std::filesystem::path root, appDir, hostsFile;
};

}  // namespace lumora::test
