// What the local root can vouch for. The root made for the shipped rules permits Steam's
// domains and nothing else; the server certificate the application issues passes OpenSSL
// (the command-line verifier and a TLS client), NSS (certutil) and Chromium, while certificates
// for another name or an IP address, signed in the test with the saved root key, are refused by
// all of them for breaking the root's constraints.
#include "certificates/root_constraints.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "certificates/certificate_manager.h"
#include "files/logger.h"
#include "platform/browser_trust.h"
#include "platform/data_protection.h"
#include "platform/process.h"
#include "platform/trust_store.h"
#include "tests/certificates/certificate_test_helpers.h"
#include "tests/support/namespaces.h"
#include "tests/support/test_folders.h"
#include "tests/support/tls_test_server.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;

// The intercepted hosts of the shipped rules file, in its order.
std::vector<std::string> ShippedInterceptedHosts() {
    std::ifstream input(fs::path(LUMORA_SOURCE_DIR) / "data" / "steam-rules.json");
    const auto rules = nlohmann::json::parse(input);
    std::vector<std::string> hosts;
    for (const auto& rule : rules) {
        if (rule.value("Intercept", true)) hosts.push_back(rule.at("Host").get<std::string>());
    }
    return hosts;
}

TEST(RootConstraintsTest, EachHostIsPermittedItsOwnersDomainOrItselfUnderASharedOne) {
    const struct {
        const char* host;
        const char* subtree;
    } cases[] = {
        {"store.steampowered.com", "steampowered.com"},
        {"steamcommunity.com", "steamcommunity.com"},
        {"video.akamai.steamstatic.com", "steamstatic.com"},
        {"STORE.SteamPowered.COM", "steampowered.com"},
        // Under a domain a CDN shares with its customers: the host alone.
        {"steamuserimages-a.akamaihd.net", "steamuserimages-a.akamaihd.net"},
        {"d1a2b3.cloudfront.net", "d1a2b3.cloudfront.net"},
        {"a.b.edgesuite.net", "a.b.edgesuite.net"},
        // A two-level public suffix keeps three labels.
        {"store.steamchina.com.cn", "steamchina.com.cn"},
        {"img.example.co.uk", "example.co.uk"},
        // Not a shared domain, only a name that ends like one.
        {"cdn.notakamaihd.net", "notakamaihd.net"},
        {"localhost", "localhost"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PermittedSubtree(c.host), c.subtree) << c.host;
    }
    EXPECT_EQ(PermittedSubtrees({"b.steamstatic.com", "a.steampowered.com", "a.steamstatic.com"}),
              (std::vector<std::string>{"steampowered.com", "steamstatic.com"}));
}

TEST(RootConstraintsTest, TheShippedRulesStayWithinSteamsNames) {
    // The helper trusts only roots confined to its own list: every subtree a root for the
    // shipped rules permits must be on it.
    for (const auto& subtree : PermittedSubtrees(ShippedInterceptedHosts())) {
        EXPECT_TRUE(IsSteamName(subtree)) << subtree;
    }
}

// A leaf signed with `issuerKey`, naming `name` as its common name and in its subject
// alternative names ("DNS:..." or "IP:...").
X509Handle SignLeaf(X509* issuer, EVP_PKEY* issuerKey, EVP_PKEY* key, const std::string& name,
                    const std::string& alternativeName) {
    X509Handle leaf(X509_new());
    X509_set_version(leaf.get(), 2);
    // Issuer and serial name a certificate in NSS: each leaf gets a serial of its own.
    static long serial = std::time(nullptr);
    ASN1_INTEGER_set(X509_get_serialNumber(leaf.get()), ++serial);
    X509_gmtime_adj(X509_getm_notBefore(leaf.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(leaf.get()), 86400L * 30);
    X509_set_pubkey(leaf.get(), key);
    X509_NAME* subject = X509_get_subject_name(leaf.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Vantro"), -1, -1, 0);
    X509_set_issuer_name(leaf.get(), X509_get_subject_name(issuer));
    const std::pair<int, std::string> extensions[] = {
        {NID_basic_constraints, "critical,CA:FALSE"},
        {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
        {NID_subject_alt_name, alternativeName},
        {NID_ext_key_usage, "serverAuth"},
    };
    for (const auto& [nid, value] : extensions) {
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, issuer, leaf.get(), nullptr, nullptr, 0);
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
        if (extension == nullptr) throw std::runtime_error("extension " + value);
        X509_add_ext(leaf.get(), extension, -1);
        X509_EXTENSION_free(extension);
    }
    if (X509_sign(leaf.get(), issuerKey, EVP_sha256()) <= 0) throw std::runtime_error("sign");
    return leaf;
}

std::shared_ptr<boost::asio::ssl::context> ServerContext(X509* leaf, EVP_PKEY* key) {
    auto context =
        std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    if (SSL_CTX_use_certificate(context->native_handle(), leaf) != 1 ||
        SSL_CTX_use_PrivateKey(context->native_handle(), key) != 1) {
        throw std::runtime_error("server context");
    }
    return context;
}

// One certificate under test: what it names, where its server listens, how a browser reaches
// it, and the verdict each verifier must give.
struct Leaf {
    std::string label;
    std::string host;  // name or address to verify and to open
    bool ip;
    X509Handle certificate;
    EvpPkeyHandle key;
    std::string address;  // where its server listens
    bool trusted;
    std::string opensslVerdict;  // the text `openssl verify` prints
    int clientResult;            // the verify result of an OpenSSL TLS client
};

// The verify result an OpenSSL client that trusts only `rootPem` gets from the server at
// address:443 for `host` (its server name and the name or address it checks).
long ClientVerifyResult(const std::string& rootPem, const Leaf& leaf) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    BioHandle bio(BIO_new_mem_buf(rootPem.data(), static_cast<int>(rootPem.size())));
    X509Handle root(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    X509_STORE_add_cert(SSL_CTX_get_cert_store(context), root.get());
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);  // the result is read afterwards
    SSL* connection = SSL_new(context);
    if (leaf.ip) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(connection), leaf.host.c_str());
    } else {
        SSL_set_tlsext_host_name(connection, leaf.host.c_str());
        SSL_set1_host(connection, leaf.host.c_str());
    }
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address(leaf.address), 443});
    SSL_set_fd(connection, socket.native_handle());
    long result = SSL_connect(connection) == 1 ? SSL_get_verify_result(connection) : -1;
    SSL_shutdown(connection);
    SSL_free(connection);
    SSL_CTX_free(context);
    ERR_clear_error();
    return result;
}

// Chromium's verdict on https://<host>/ served from the leaf's address, with the NSS database of
// HOME: "loaded" when the page came, else the network error it reported.
std::string ChromiumVerdict(const fs::path& profile, const Leaf& leaf) {
    std::string output;
    platform::RunProgram(
        {"timeout", "90", "chromium", "--headless", "--no-sandbox", "--disable-gpu",
         "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile.string(),
         "--host-resolver-rules=MAP * " + leaf.address, "--dump-dom", "https://" + leaf.host + "/"},
        &output);
    if (output.find("accelerated by the test") != std::string::npos) return "loaded";
    const auto failed = output.find("Page load failed: ");
    if (failed == std::string::npos) return "no verdict:\n" + output;
    return output.substr(failed + 18, output.find('\n', failed) - failed - 18);
}

TEST(RootConstraintsTest, VerifiersTrustTheIssuedCertificateAndRefuseAnyOtherName) {
    LUMORA_REQUIRE_NAMESPACES();
    for (const char* tool : {"openssl", "certutil"}) {
        if (!platform::FindProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    test::TestFolders folders;
    platform::OverrideDataProtectionScopeForTesting(
        platform::DataProtectionScope{folders.Root() / "config", "1000", "machine"});
    const fs::path home = folders.Root() / "home";
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);

    // The application's own root and server certificate for the shipped rules, trusted in the
    // user's browser database as on a desktop.
    Logger logger;
    CertificateManager manager(logger, platform::BrowserTrustStore());
    const auto hosts = ShippedInterceptedHosts();
    const auto issued = manager.CreateServerContext(hosts);
    const X509Handle root = test::DecodeDer(test::ReadBytes(manager.RootCertificatePath()));
    ASSERT_TRUE(root);

    std::string text;
    platform::RunProgram({"openssl", "x509", "-inform", "DER", "-in",
                          manager.RootCertificatePath().string(), "-noout", "-text"},
                         &text);
    EXPECT_NE(text.find("X509v3 Name Constraints: critical"), std::string::npos) << text;
    std::cout << text.substr(text.find("X509v3 extensions:"));

    const auto constraints = ReadNameConstraints(root.get());
    ASSERT_TRUE(constraints);
    EXPECT_TRUE(constraints->critical);
    EXPECT_EQ(constraints->permittedDns,
              (std::vector<std::string>{"steamcommunity.com", "steampowered.com", "steamstatic.com",
                                        "steamuserimages-a.akamaihd.net"}));
    EXPECT_FALSE(constraints->otherPermitted);
    EXPECT_TRUE(constraints->excludesEveryIpAddress);
    EXPECT_TRUE(ConfinedTo(*constraints, SteamNames()));

    const std::string rootKeyDer = platform::Unprotect(test::ReadBytes(manager.RootKeyPath()));
    const auto* cursor = reinterpret_cast<const unsigned char*>(rootKeyDer.data());
    const EvpPkeyHandle rootKey(
        d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(rootKeyDer.size())));
    ASSERT_TRUE(rootKey);

    std::vector<Leaf> leaves;
    {
        X509Handle certificate = test::ServerCertificate(*issued);
        EVP_PKEY* key = SSL_CTX_get0_privatekey(issued->native_handle());
        EVP_PKEY_up_ref(key);
        leaves.push_back({"issued by the application", "store.steampowered.com", false,
                          std::move(certificate), EvpPkeyHandle(key), "127.0.0.2", true, ": OK",
                          X509_V_OK});
    }
    for (const auto& [name, alternative, ip, verdict, result] :
         {std::tuple{"example.com", "DNS:example.com", false, "permitted subtree violation",
                     X509_V_ERR_PERMITTED_VIOLATION},
          std::tuple{"127.0.0.1", "IP:127.0.0.1", true, "excluded subtree violation",
                     X509_V_ERR_EXCLUDED_VIOLATION}}) {
        EvpPkeyHandle key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        X509Handle certificate = SignLeaf(root.get(), rootKey.get(), key.get(), name, alternative);
        leaves.push_back({std::string("signed with the root key for ") + name, name, ip,
                          std::move(certificate), std::move(key), ip ? name : "127.0.0.3", false,
                          verdict, result});
    }

    const fs::path rootPem = folders.Root() / "root.pem";
    test::WriteBytes(rootPem, test::Pem(root.get()));
    const std::string database = "sql:" + (home / ".local" / "share" / "pki" / "nssdb").string();
    const bool haveChromium = platform::FindProgram("chromium").has_value();
    int profiles = 0;
    for (const auto& leaf : leaves) {
        SCOPED_TRACE(leaf.label);
        const fs::path leafPem = folders.Root() / (leaf.host + ".pem");
        test::WriteBytes(leafPem, test::Pem(leaf.certificate.get()));

        std::string output;
        platform::RunProgram({"openssl", "verify", "-CAfile", rootPem.string(), "-purpose",
                              "sslserver", leafPem.string()},
                             &output);
        EXPECT_NE(output.find(leaf.opensslVerdict), std::string::npos) << output;
        std::cout << "openssl verify, " << leaf.label << ": " << output;

        test::TlsTestServer server(ServerContext(leaf.certificate.get(), leaf.key.get()),
                                   leaf.address, 443);
        server.SetDefault({.Status = 200, .Body = "<p>accelerated by the test</p>"});
        const long clientResult = ClientVerifyResult(test::Pem(root.get()), leaf);
        EXPECT_EQ(clientResult, leaf.clientResult);
        std::cout << "OpenSSL TLS client, " << leaf.label << ": "
                  << X509_verify_cert_error_string(clientResult) << "\n";

        output.clear();
        ASSERT_EQ(platform::RunProgram({"certutil", "-A", "-d", database, "-n", leaf.host, "-t",
                                        ",,", "-i", leafPem.string()}),
                  0);
        platform::RunProgram({"certutil", "-V", "-u", "V", "-d", database, "-n", leaf.host},
                             &output);
        EXPECT_NE(output.find(leaf.trusted ? "certificate is valid"
                                           : "not permitted to issue a certificate with this name"),
                  std::string::npos)
            << output;
        std::cout << "NSS certutil -V, " << leaf.label << ": " << output;

        if (!haveChromium) continue;
        const std::string verdict =
            ChromiumVerdict(folders.Root() / ("chromium-" + std::to_string(++profiles)), leaf);
        EXPECT_EQ(verdict, leaf.trusted ? "loaded" : "net::ERR_CERT_INVALID");
        if (!leaf.trusted) {
            EXPECT_EQ(server.RequestCount(), 0u) << "no request was sent";
        }
        std::cout << "Chromium, " << leaf.label << ": " << verdict << "\n";
    }
    if (!haveChromium) std::cout << "chromium is not installed: its verdicts were not taken\n";
    platform::OverrideDataProtectionScopeForTesting(std::nullopt);
}

}  // namespace
}  // namespace lumora
