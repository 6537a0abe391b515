#pragma once
// A running proxy between a test browser and loopback upstream servers, all over real TLS, in
// the test's private network namespace:
//
//   browser (BrowserConnection, port 8443) -> ProxyServer on 127.0.0.1:8443
//       -> upstream TlsTestServer on 127.0.0.2:443 and 127.0.0.3:443 (and 127.0.0.4:443)
//
// The shipped configuration files are used as they are, with the test CA as "cacert.pem". The
// upstream servers hold certificates for the rules' TLS names, so the proxy's upstream client
// verifies them for real. Endpoints are installed directly into a real EndpointSelector.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.h"
#include "endpoints/endpoint_selector.h"
#include "files/logger.h"
#include "proxy/proxy_server.h"
#include "tests/support/namespaces.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_folders.h"
#include "tests/support/tls_test_server.h"

namespace lumora::test {

inline constexpr unsigned short kProxyPort = 8443;
// Planted in query strings, cookies, other header values and bodies; never allowed in a log.
inline constexpr std::string_view kSecret = "s3cr3t-Marker";

using BrowserResponse = boost::beast::http::response<boost::beast::http::string_body>;

// One browser connection to the proxy: TLS with SNI, verified against the test CA.
class BrowserConnection {
  public:
    BrowserConnection(const TestCertificateAuthority& ca,
                      std::string serverName = "store.steampowered.com",
                      unsigned short port = kProxyPort);

    void Send(std::string_view bytes);
    // Reads one response (fields as received); nullopt when the connection ends first.
    std::optional<BrowserResponse> Read(bool headRequest = false);
    // Reads a response's head and at least `bodyBytes` of its body (all of a shorter body); the
    // body holds what arrived so far. nullopt when the connection ends first. The connection
    // is then only good for SeesEnd or ReadToEnd.
    std::optional<BrowserResponse> ReadPart(std::size_t bodyBytes);
    // True when the proxy ended the connection (end of stream, reset or truncation).
    bool SeesEnd();
    // Reads until the connection ends; returns how many bytes came.
    std::size_t ReadToEnd();

  private:
    boost::asio::io_context io;
    std::shared_ptr<boost::asio::ssl::context> context;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream;
    boost::beast::flat_buffer buffer;
};

// "<method> <target> HTTP/1.1" with "Host: <host>", the extra lines and, when given, a body
// with its Content-Length.
std::string RequestText(std::string_view method, std::string_view host, std::string_view target,
                        const std::vector<std::string>& extraLines = {}, std::string_view body = {},
                        std::string_view version = "HTTP/1.1");

// Waits (up to 5 s) until `count` upstream transfer handles are back in the shared pool: a
// browser can see the end of an answer just before the proxy files the handle it came on.
void WaitForIdleUpstreams(std::size_t count = 1);
// Waits until the proxy has let go of every browser connection (at most 20 s).
void WaitForNoBrowserConnections(const ProxyServer& proxy);

// How many descriptors this process has open (/proc/self/fd).
std::size_t OpenDescriptors();
// Waits (up to 20 s) until at most `baseline` descriptors are open: a connection's thread closes
// its socket just after the browser sees the end. Returns the count it ended with, which callers
// compare with `<=`: an idle pooled connection that the upstream closes meanwhile lowers it.
std::size_t WaitForDescriptors(std::size_t baseline);

// Every value of the field, in order.
std::vector<std::string> FieldValues(const BrowserResponse& response, std::string_view name);

class ProxyTest : public ::testing::Test {
  protected:
    static inline const std::vector<std::string> kUpstreamNames = {
        "steamstore-a.akamaihd.net", "steamcommunity-a.akamaihd.net", "api.steamchina.com"};

    void SetUp() override;
    void TearDown() override;

    // Replaces the endpoint list of the rule named host.
    void UseEndpoints(std::string_view host, const std::vector<std::string>& addresses);
    // The messages (without time, level and thread) of one channel's log file, in order.
    std::vector<std::string> LogMessages(LogChannel channel) const;
    // Whether some message of the channel equals text.
    bool Logged(LogChannel channel, std::string_view text) const;
    // Sends one request on a new connection and reads the answer.
    std::optional<BrowserResponse> Exchange(const std::string& request,
                                            std::string serverName = "store.steampowered.com");
    // Waits until every connection thread is gone (the proxy is destroyed).
    void StopProxy();

    std::unique_ptr<TestFolders> folders;
    std::unique_ptr<TestCertificateAuthority> ca;
    std::unique_ptr<TlsTestServer> first;   // 127.0.0.2
    std::unique_ptr<TlsTestServer> second;  // 127.0.0.3
    std::unique_ptr<TlsTestServer> china;   // 127.0.0.4
    std::unique_ptr<AppConfig> config;
    std::unique_ptr<Logger> logger;
    std::unique_ptr<EndpointSelector> selector;
    std::unique_ptr<ProxyServer> proxy;
};

}  // namespace lumora::test
