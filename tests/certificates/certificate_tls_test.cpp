// The server context of the certificate authority in real TLS handshakes on loopback: clients
// that trust the root accept it for every listed host name, nothing else passes, and TLS
// versions before 1.2 are refused.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "certificates/certificate_manager.h"
#include "platform/data_protection.h"
#include "platform/trust_store.h"
#include "tests/certificates/certificate_test_helpers.h"
#include "tests/support/namespaces.h"
#include "tests/support/test_folders.h"

namespace lumora {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

struct HandshakeResult {
    bool ok = false;
    int reason = 0;        // OpenSSL reason code of the failure
    std::string response;  // what the server answered after a successful handshake
};

// Connects as a browser would: SNI and host-name verification for `name`, the root (when
// given) as the only trusted authority, and at most `maxVersion` (0: no limit).
HandshakeResult Connect(std::uint16_t port, const std::string& name, X509* trustedRoot,
                        int maxVersion) {
    asio::io_context io;
    ssl::context client(ssl::context::tls_client);
    if (trustedRoot != nullptr) {
        X509_STORE_add_cert(SSL_CTX_get_cert_store(client.native_handle()), trustedRoot);
    }
    client.set_verify_mode(ssl::verify_peer);
    if (maxVersion != 0) {
        // Old protocol versions need the lowest security level to be offered at all.
        SSL_CTX_set_min_proto_version(client.native_handle(), TLS1_VERSION);
        SSL_CTX_set_max_proto_version(client.native_handle(), maxVersion);
        SSL_CTX_set_cipher_list(client.native_handle(), "DEFAULT:@SECLEVEL=0");
    }
    ssl::stream<asio::ip::tcp::socket> stream(io, client);
    SSL_set_tlsext_host_name(stream.native_handle(), name.c_str());
    stream.set_verify_callback(ssl::host_name_verification(name));
    stream.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), port});

    HandshakeResult result;
    boost::system::error_code error;
    stream.handshake(ssl::stream_base::client, error);
    if (error) {
        result.reason = error.category() == asio::error::get_ssl_category()
                            ? ERR_GET_REASON(static_cast<unsigned long>(error.value()))
                            : -1;
        ERR_clear_error();
        return result;
    }
    result.ok = true;
    const std::string request = "GET / HTTP/1.1\r\nHost: " + name + "\r\nConnection: close\r\n\r\n";
    asio::write(stream, asio::buffer(request));
    std::string response;
    asio::read(stream, asio::dynamic_buffer(response), error);  // until the server closes
    result.response = response;
    return result;
}

// Serves `count` connections one after another with `context` exactly as given: handshake,
// read one request, answer "200 ok", close. Records the server name each handshake carried.
class OneShotServer {
  public:
    OneShotServer(std::shared_ptr<ssl::context> context, std::size_t count)
        : context(std::move(context)),
          acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}),
          thread([this, count] { Serve(count); }) {}
    ~OneShotServer() { thread.join(); }

    std::uint16_t Port() const { return acceptor.local_endpoint().port(); }
    std::vector<std::string> ServerNames() {
        std::lock_guard lock(mutex);
        return serverNames;
    }

  private:
    void Serve(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            ssl::stream<asio::ip::tcp::socket> stream(io, *context);
            boost::system::error_code error;
            acceptor.accept(stream.lowest_layer(), error);
            if (error) return;
            stream.handshake(ssl::stream_base::server, error);
            if (error) {
                ERR_clear_error();
                continue;
            }
            const char* name =
                SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
            {
                std::lock_guard lock(mutex);
                serverNames.push_back(name != nullptr ? name : "");
            }
            std::string request;
            asio::read_until(stream, asio::dynamic_buffer(request), "\r\n\r\n", error);
            const std::string response =
                "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            asio::write(stream, asio::buffer(response), error);
            stream.shutdown(error);
            ERR_clear_error();
        }
    }

    asio::io_context io;
    std::shared_ptr<ssl::context> context;
    asio::ip::tcp::acceptor acceptor;
    std::mutex mutex;
    std::vector<std::string> serverNames;
    std::thread thread;
};

TEST(CertificateTlsTest, ClientsTrustingTheRootAcceptEveryListedHostOverTls12AndLater) {
    LUMORA_REQUIRE_NAMESPACES();
    test::TestFolders folders;
    platform::OverrideDataProtectionScopeForTesting(
        platform::DataProtectionScope{folders.Root() / "config", "1000", "machine"});
    Logger logger;
    CertificateManager manager(
        logger, std::make_shared<platform::DirectoryTrustStore>(folders.Root() / "store"));
    const std::vector<std::string> hosts = {"store.example.com", "community.example.com",
                                            "api.example.com"};
    const auto context = manager.CreateServerContext(hosts);
    const X509Handle root = test::DecodeDer(test::ReadBytes(manager.RootCertificatePath()));
    const X509Handle stranger = test::SelfSigned({{"CN", "Vantro"}, {"O", "Vantro"}});

    // OpenSSL's default security level alone already refuses TLS 1.0 and 1.1; lowering it
    // leaves the context's own minimum version as the only thing that keeps them out.
    SSL_CTX_set_security_level(context->native_handle(), 0);

    struct Case {
        std::string name;
        X509* trusted;
        int maxVersion;
        bool ok;
        int reason;
    };
    const Case cases[] = {
        {"store.example.com", root.get(), 0, true, 0},
        {"community.example.com", root.get(), 0, true, 0},
        {"api.example.com", root.get(), TLS1_2_VERSION, true, 0},
        {"other.example.com", root.get(), 0, false, SSL_R_CERTIFICATE_VERIFY_FAILED},
        {"store.example.com", nullptr, 0, false, SSL_R_CERTIFICATE_VERIFY_FAILED},
        {"store.example.com", stranger.get(), 0, false, SSL_R_CERTIFICATE_VERIFY_FAILED},
        {"store.example.com", root.get(), TLS1_1_VERSION, false,
         SSL_R_TLSV1_ALERT_PROTOCOL_VERSION},
        {"store.example.com", root.get(), TLS1_VERSION, false, SSL_R_TLSV1_ALERT_PROTOCOL_VERSION},
    };
    std::vector<std::string> expectedNames;
    OneShotServer server(context, std::size(cases));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " max version " + std::to_string(c.maxVersion) +
                     (c.trusted == root.get() ? " trusting the root" : " without the root"));
        const HandshakeResult result = Connect(server.Port(), c.name, c.trusted, c.maxVersion);
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(result.reason, c.reason)
            << ERR_reason_error_string(ERR_PACK(ERR_LIB_SSL, 0, result.reason));
        if (!c.ok) continue;
        EXPECT_EQ(result.response.rfind("HTTP/1.1 200", 0), 0u) << result.response;
        expectedNames.push_back(c.name);
    }
    EXPECT_EQ(server.ServerNames(), expectedNames);
    platform::OverrideDataProtectionScopeForTesting(std::nullopt);
}

}  // namespace
}  // namespace lumora
