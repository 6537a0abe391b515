#pragma once
// A loopback HTTPS server that speaks HTTP/2 (ALPN "h2" only, nghttp2 in the server role), with
// programmable answers, that records every request and counts connections and streams:
//
//     LUMORA_REQUIRE_NAMESPACES();                     // it binds port 443
//     lumora::test::H2TestServer server(ca, {"store.example.com"}, "127.0.0.2");
//     server.SetHandler([](const lumora::test::RecordedRequest& request) {
//         return lumora::test::H2Behaviour{.Body = "hi"};
//     });
//     ... a client talks h2 to 127.0.0.2:443 ...
//     server.ConnectionCount(); server.StreamCount(); server.Requests();
//
// Recorded requests carry the pseudo-fields among their Headers (":authority", ":path", ...),
// Version "HTTP/2" and the index of the connection they came on. One thread accepts; each
// connection gets a thread of its own. Stop() or the destructor ends everything promptly.
// Accessors and setters are safe from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/http_records.h"
#include "tests/support/test_ca.h"
#include "tests/support/tls_test_server.h"

namespace lumora::test {

struct H2Behaviour {
    enum class Action {
        Answer,
        // RST_STREAM with REFUSED_STREAM instead of an answer.
        Refuse,
        // GOAWAY whose last stream id is below this stream, then the connection closes.
        GoAway,
    };
    int Status = 200;
    HeaderList Headers{};  // names in lower case
    std::string Body{};
    // When not 0, the body is this many bytes made as they go out (Body is not used): large
    // answers without holding them.
    std::uint64_t Generated = 0;
    Action Do = Action::Answer;
    // Wait this long before answering anything.
    std::chrono::milliseconds Delay{0};
    // Slow body: pieces of TrickleBytes with TricklePause between them.
    std::size_t TrickleBytes = 0;
    std::chrono::milliseconds TricklePause{0};
};

class H2TestServer {
  public:
    using Handler = std::function<H2Behaviour(const RecordedRequest&)>;

    // Serves a certificate from `ca` for `dnsNames` on address:443; raises std::runtime_error
    // when it cannot bind.
    H2TestServer(const TestCertificateAuthority& ca, std::vector<std::string> dnsNames,
                 std::string address);
    ~H2TestServer();
    H2TestServer(const H2TestServer&) = delete;
    H2TestServer& operator=(const H2TestServer&) = delete;

    // Called on the connection's thread for each request (default: 200, empty body).
    void SetHandler(Handler handler);

    std::vector<RecordedRequest> Requests() const;
    std::size_t RequestCount() const;
    // TCP connections accepted so far.
    std::size_t ConnectionCount() const;
    // Streams the clients opened, in all.
    std::size_t StreamCount() const;
    // Streams the clients reset (RST_STREAM) before their answer was complete.
    std::size_t ResetCount() const;
    // Connections open now.
    std::size_t OpenConnections() const;
    // Waits (up to `timeout`) until `done` holds for this server; false on timeout.
    bool WaitUntil(const std::function<bool(const H2TestServer&)>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    void Stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace lumora::test
