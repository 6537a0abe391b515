#pragma once
// A loopback HTTPS/1.1 server with programmable answers that records every request.
//
//     LUMORA_REQUIRE_NAMESPACES();                     // it binds port 443
//     lumora::test::TestCertificateAuthority ca;
//     lumora::test::TlsTestServer server(ca, {"store.example.com"}, "127.0.0.2");
//     server.SetDefault({.Status = 200, .Headers = {{"Set-Cookie", "a=1"}}, .Body = "hi"});
//     server.SetHandler([](const lumora::test::RecordedRequest& request) {
//         if (request.Target == "/old") return lumora::test::Behaviour::Redirect(302, "/new");
//         return lumora::test::Behaviour{.Status = 404};
//     });
//     ... client talks to https://store.example.com pinned to 127.0.0.2 ...
//     auto requests = server.Requests();               // SNI, method, target, headers, body
//
// Keep-alive: a connection serves requests until the client closes it, a request says
// "Connection: close", or a behaviour asks for CloseAfter/Drop. One thread accepts; each
// connection gets a thread of its own. Stop() or the destructor closes everything promptly and
// joins every thread. Accessors and setters are safe from any thread.

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http_records.h"
#include "tests/support/test_ca.h"

namespace lumora::test {

// One request as it arrived.
struct RecordedRequest {
    std::string ServerName{};    // TLS server name (SNI); empty when the client sent none
    std::string Method{};        // as on the request line
    std::string Target{};        // as on the request line
    std::string Version{};       // e.g. "HTTP/1.1"
    HeaderList Headers{};        // in arrival order, names as received, duplicates kept
    std::string Body{};          // after removal of chunked coding
    std::size_t Connection = 0;  // 0-based index of the accepted connection it came on

    // Value of the first field named `name` (ASCII case-insensitive), if any.
    std::optional<std::string> Header(std::string_view name) const;
    // How many fields are named `name` (ASCII case-insensitive).
    std::size_t HeaderCount(std::string_view name) const;
};

// How the server answers one request.
struct Behaviour {
    int Status = 200;
    std::string Reason{};  // empty: the standard phrase (or "Status" when unknown)
    HeaderList Headers{};  // extra fields in order, duplicates kept
    std::string Body{};
    // Wait this long after reading the request before answering anything.
    std::chrono::milliseconds Delay{0};
    // Send the body with chunked transfer coding (instead of Content-Length).
    bool Chunked = false;
    // Interim responses (e.g. 100 or 103 with their fields) sent before the final one.
    std::vector<std::pair<int, HeaderList>> Interim{};
    // Close the connection without answering at all.
    bool Drop = false;
    // Slow body: when TrickleBytes > 0 the body goes out in pieces of that many bytes with
    // TricklePause between them (header block first, at once).
    std::size_t TrickleBytes = 0;
    std::chrono::milliseconds TricklePause{0};
    // Add "Connection: close" and close the connection after the answer.
    bool CloseAfter = false;

    // A redirect: just the status and a Location field.
    static Behaviour Redirect(int status, std::string location);
};
// Content-Length is added automatically unless Chunked is set or Headers already hold a
// Content-Length or Transfer-Encoding field (which then go out as given). Answers to HEAD
// carry the header block only.

class TlsTestServer {
  public:
    using Handler = std::function<Behaviour(const RecordedRequest&)>;

    // Serves a certificate from `ca` for `dnsNames` (and `ipAddresses`) on address:port.
    // `address` is an IPv4 or IPv6 literal ("127.0.0.7", "::1"); port 0 picks a free port.
    // Starts listening before returning; raises std::runtime_error when it cannot bind.
    TlsTestServer(const TestCertificateAuthority& ca, std::vector<std::string> dnsNames,
                  std::string address = "127.0.0.1", std::uint16_t port = 443,
                  std::vector<std::string> ipAddresses = {});
    // Same with a ready TLS context (its certificate and key installed), e.g. one made by the
    // code under test. The server raises the context's minimum protocol to TLS 1.2 and
    // otherwise leaves it alone (SNI is read from each connection after its handshake).
    TlsTestServer(std::shared_ptr<boost::asio::ssl::context> context,
                  std::string address = "127.0.0.1", std::uint16_t port = 443);
    ~TlsTestServer();
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    const std::string& Address() const;
    std::uint16_t Port() const;

    // The answer for requests the handler does not decide (default: 200, empty body).
    void SetDefault(Behaviour behaviour);
    // Called on the connection's thread for each request; replaces the default when set.
    // Pass an empty function to go back to the default. A handler that throws makes the
    // server drop that connection without answering.
    void SetHandler(Handler handler);

    // Copies of what was received so far, in order of completion of reading.
    std::vector<RecordedRequest> Requests() const;
    std::size_t RequestCount() const;
    // Number of TCP connections accepted so far (including failed handshakes).
    std::size_t ConnectionCount() const;
    // Waits until at least `count` requests were recorded; false on timeout.
    bool WaitForRequests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    // Stops accepting, closes every connection and joins all threads. Idempotent.
    void Stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace lumora::test
