#pragma once
// A DNS-over-HTTPS resolver in the JSON form on loopback, for discovery tests.
//
//     LUMORA_REQUIRE_NAMESPACES();
//     lumora::test::DohTestServer doh(ca);                 // https://127.0.0.53/, IP SAN
//     doh.SetAddresses("cdn.example.net", {"127.0.0.2", "127.0.0.3"});
//     doh.SetRawAnswer("broken.example", 200, "<html>oops</html>");
//     config.DnsProviders = {doh.Url("/resolve")};         // "https://127.0.0.53/resolve"
//     ... lookups ...
//     EXPECT_EQ(doh.QueryCount("cdn.example.net"), 1u);
//
// GET /resolve?name=X&type=A and /dns-query?name=X&type=A answer
// {"Answer":[{"TTL":60,"data":"1.2.3.4","name":"X","type":1}],"Status":0} for a known name and
// {"Status":3} (NXDOMAIN, no Answer) for an unknown one; any other type gets Status 0 without
// Answer. Other paths answer 404. A raw answer replaces the JSON for its name (any status and
// body, e.g. an HTML page or a CNAME-only document). Safe from any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/test_ca.h"
#include "tests/support/tls_test_server.h"

namespace lumora::test {

class DohTestServer {
  public:
    // Listens on address:port with a certificate whose IP SAN is `address` (and DNS SAN
    // "doh.test"). Raises std::runtime_error when it cannot bind.
    explicit DohTestServer(const TestCertificateAuthority& ca, std::string address = "127.0.0.53",
                           std::uint16_t port = 443);
    ~DohTestServer();
    DohTestServer(const DohTestServer&) = delete;
    DohTestServer& operator=(const DohTestServer&) = delete;

    // A records for `name` (exact, case-sensitive), in answer order; replaces earlier ones.
    void SetAddresses(const std::string& name, std::vector<std::string> addresses);
    // Answers queries for `name` with this status and body verbatim
    // (Content-Type "application/json" unless `contentType` says otherwise).
    void SetRawAnswer(const std::string& name, int status, std::string body,
                      std::string contentType = "application/json");

    // "https://" + address (IPv6 in brackets) + (":" + port unless 443) + path.
    std::string Url(std::string_view path = "/resolve") const;

    // Queries received for `name` (any path and type).
    std::size_t QueryCount(const std::string& name) const;
    // Every queried name, in arrival order, repeats kept.
    std::vector<std::string> QueriedNames() const;

    TlsTestServer& Server();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace lumora::test
