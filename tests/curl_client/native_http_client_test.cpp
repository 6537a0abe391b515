// NativeHttpClient against real TLS servers on loopback addresses of the test's own network
// namespace, verifying certificates from a test root written as the application's "cacert.pem".
#include "curl_client/native_http_client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "tests/support/doh_test_server.h"
#include "tests/support/namespaces.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_folders.h"
#include "tests/support/tls_test_server.h"

namespace lumora {
namespace {

using test::Behaviour;
using test::RecordedRequest;
using test::TestCertificateAuthority;
using test::TlsTestServer;

// Runs `work` on a thread of its own and waits for it, as the proxy's connection threads do;
// transfer handles and their connections stay in the process-wide pool. Rethrows what it raised.
void OnThread(const std::function<void()>& work) {
    std::exception_ptr error;
    std::thread thread([&] {
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
    });
    thread.join();
    if (error) std::rethrow_exception(error);
}

DomainRule Rule(std::string host, std::string sniHost = "") {
    DomainRule rule;
    rule.Host = std::move(host);
    rule.SniHost = std::move(sniHost);
    return rule;
}

HttpRequestData Request(std::string method, std::string target = "/", HeaderList headers = {},
                        std::string body = "") {
    HttpRequestData request;
    request.Method = std::move(method);
    request.Target = std::move(target);
    request.Headers = std::move(headers);
    request.Body = std::move(body);
    request.TimeoutSeconds = 10;
    return request;
}

class NativeHttpClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        LUMORA_REQUIRE_NAMESPACES();
        ca.WriteBundle(folders.AppDir());
        config.ApplicationDirectory = folders.AppDir();
    }

    HttpResponseData Execute(const DomainRule& rule, const std::string& address,
                             const HttpRequestData& request, bool discardBody = false) {
        HttpResponseData response;
        OnThread([&] {
            response = NativeHttpClient::Execute(config, rule, address, request, discardBody,
                                                 std::nullopt, false);
        });
        return response;
    }

    test::TestFolders folders;
    TestCertificateAuthority ca;
    AppConfig config;
};

std::vector<std::string> Names(const HeaderList& headers) {
    std::vector<std::string> names;
    for (const auto& field : headers) names.push_back(field.first);
    return names;
}

// Which names go where: the URL (and so the TLS name and the certificate check) carries the
// connect name, the Host field the rule's host or the caller's own Host field.
struct NamingCase {
    const char* label;
    const char* ruleHost;
    const char* sniHost;
    const char* certificateName;  // the only name in the server's certificate
    HeaderList callerHeaders;
    const char* expectedSni;
    const char* expectedHostName;  // name of the field that carries the host
    const char* expectedHost;
};

class NamingTest : public NativeHttpClientTest, public ::testing::WithParamInterface<NamingCase> {};

TEST_P(NamingTest, SendsConnectNameAsTlsNameAndOneHostField) {
    const NamingCase& c = GetParam();
    TlsTestServer server(ca, {c.certificateName}, "127.0.0.2");
    server.SetDefault({.Status = 200, .Body = "ok"});

    const HttpResponseData response = Execute(Rule(c.ruleHost, c.sniHost), "127.0.0.2",
                                              Request("GET", "/a/b?c=d&e", c.callerHeaders));

    EXPECT_EQ(response.StatusCode, 200);
    EXPECT_EQ(response.Body, "ok");
    ASSERT_EQ(server.RequestCount(), 1u);
    const RecordedRequest request = server.Requests()[0];
    EXPECT_EQ(request.ServerName, c.expectedSni);
    EXPECT_EQ(request.Method, "GET");
    EXPECT_EQ(request.Target, "/a/b?c=d&e");
    EXPECT_EQ(request.Version, "HTTP/1.1");
    EXPECT_EQ(request.HeaderCount("host"), 1u);
    EXPECT_EQ(request.Header("Host"), c.expectedHost);
    EXPECT_EQ(request.HeaderCount("Expect"), 0u);
    // The caller's other fields go out in their order (libcurl puts Host first itself and adds
    // its default Accept field when the caller has none).
    std::vector<std::string> expectedOrder;
    for (const auto& field : c.callerHeaders) {
        if (field.first != c.expectedHostName) expectedOrder.push_back(field.first);
    }
    std::vector<std::string> sent;
    for (const auto& name : Names(request.Headers)) {
        if (name != "Host" && name != "Accept") sent.push_back(name);
    }
    EXPECT_EQ(sent, expectedOrder);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NamingTest,
    ::testing::Values(NamingCase{"RuleHostOnly",
                                 "store.example.com",
                                 "",
                                 "store.example.com",
                                 {{"User-Agent", "ua"}, {"X-Second", "2"}, {"X-Second", "3"}},
                                 "store.example.com",
                                 "Host",
                                 "store.example.com"},
                      NamingCase{"SniHostReachesCdnName",
                                 "api.example.com",
                                 "cdn.example.net",
                                 "cdn.example.net",
                                 {{"Accept-Language", "zh-CN"}},
                                 "cdn.example.net",
                                 "Host",
                                 "api.example.com"},
                      NamingCase{"CallerHostLowerCaseWins",
                                 "store.example.com",
                                 "",
                                 "store.example.com",
                                 {{"host", "Other.Example:8443"}, {"Cookie", "a=1"}},
                                 "store.example.com",
                                 "host",
                                 "Other.Example:8443"},
                      NamingCase{"CallerHostMixedCaseWinsWithSni",
                                 "api.example.com",
                                 "cdn.example.net",
                                 "cdn.example.net",
                                 {{"X-First", "1"}, {"HoSt", "api.example.com"}},
                                 "cdn.example.net",
                                 "HoSt",
                                 "api.example.com"}),
    [](const auto& info) { return std::string(info.param.label); });

struct PinCase {
    const char* label;
    const char* address;
};

class PinTest : public NativeHttpClientTest, public ::testing::WithParamInterface<PinCase> {};

TEST_P(PinTest, ConnectsToThePinnedAddressOnly) {
    // Two servers for the same name; only the pinned one may see the request.
    TlsTestServer pinned(ca, {"store.example.com"}, GetParam().address);
    TlsTestServer other(ca, {"store.example.com"}, "127.0.0.3");
    pinned.SetDefault({.Status = 204});

    const HttpResponseData response =
        Execute(Rule("store.example.com"), GetParam().address, Request("GET"));

    EXPECT_EQ(response.StatusCode, 204);
    EXPECT_EQ(pinned.RequestCount(), 1u);
    EXPECT_EQ(other.ConnectionCount(), 0u);
    EXPECT_EQ(pinned.Requests()[0].Header("Host"), "store.example.com");
}

INSTANTIATE_TEST_SUITE_P(Cases, PinTest,
                         ::testing::Values(PinCase{"IPv4", "127.0.0.2"}, PinCase{"IPv6", "::1"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(NativeHttpClientTest, RequestWithoutAddressDropsTheThreadsEarlierPin) {
    // "localhost" resolves to the loopback addresses; the earlier pin pointed elsewhere.
    TlsTestServer system(ca, {"localhost"}, "127.0.0.1");
    TlsTestServer pinned(ca, {"localhost"}, "127.0.0.2");
    const DomainRule rule = Rule("localhost");
    OnThread([&] {
        NativeHttpClient::Execute(config, rule, "127.0.0.2", Request("GET"), false, std::nullopt,
                                  false);
        NativeHttpClient::Execute(config, rule, "", Request("GET"), false, std::nullopt, true);
    });
    EXPECT_EQ(pinned.RequestCount(), 1u);
    EXPECT_EQ(system.RequestCount(), 1u);
}

TEST_F(NativeHttpClientTest, OnlyUpperCaseHeadIsSentWithoutBody) {
    TlsTestServer server(ca, {"store.example.com"}, "127.0.0.2");
    server.SetDefault({.Status = 200, .Headers = {{"X-Kind", "page"}}, .Body = "hello"});
    const DomainRule rule = Rule("store.example.com");

    const HttpResponseData head = Execute(rule, "127.0.0.2", Request("HEAD"));
    EXPECT_EQ(head.StatusCode, 200);
    EXPECT_EQ(head.Body, "");
    EXPECT_EQ(head.Headers, (HeaderList{{"X-Kind", "page"}, {"Content-Length", "5"}}));

    // A custom method: the server treats it as any other request and libcurl reads the body.
    const HttpResponseData lower = Execute(rule, "127.0.0.2", Request("head"));
    EXPECT_EQ(lower.StatusCode, 200);
    EXPECT_EQ(lower.Body, "hello");

    ASSERT_EQ(server.RequestCount(), 2u);
    EXPECT_EQ(server.Requests()[0].Method, "HEAD");
    EXPECT_EQ(server.Requests()[1].Method, "head");
}

struct BodyCase {
    const char* label;
    const char* method;
    std::string body;
};

class RequestBodyTest : public NativeHttpClientTest,
                        public ::testing::WithParamInterface<BodyCase> {};

TEST_P(RequestBodyTest, SendsTheBodyWholeAndAtOnce) {
    const BodyCase& c = GetParam();
    TlsTestServer server(ca, {"store.example.com"}, "127.0.0.2");
    server.SetHandler([](const RecordedRequest& request) {
        return Behaviour{.Status = 200, .Body = std::to_string(request.Body.size())};
    });

    const HttpResponseData response = Execute(
        Rule("store.example.com"), "127.0.0.2",
        Request(c.method, "/login", {{"Content-Type", "application/octet-stream"}}, c.body));

    EXPECT_EQ(response.Body, std::to_string(c.body.size()));
    ASSERT_EQ(server.RequestCount(), 1u);
    const RecordedRequest request = server.Requests()[0];
    EXPECT_EQ(request.Method, c.method);
    EXPECT_TRUE(request.Body == c.body) << "received " << request.Body.size() << " bytes";
    EXPECT_EQ(request.HeaderCount("Expect"), 0u);
    if (c.body.empty()) {
        EXPECT_EQ(request.HeaderCount("Content-Length"), 0u);
        EXPECT_EQ(request.HeaderCount("Transfer-Encoding"), 0u);
    } else {
        EXPECT_EQ(request.Header("Content-Length"), std::to_string(c.body.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestBodyTest,
    ::testing::Values(BodyCase{"PostWithoutBody", "POST", ""},
                      BodyCase{"PostBinaryBody", "POST", std::string("a\0b\r\n\xff", 6)},
                      BodyCase{"PutLargeBody", "PUT", std::string(3 * 1024 * 1024, 'x')}),
    [](const auto& info) { return std::string(info.param.label); });

struct InterimCase {
    const char* label;
    std::vector<std::pair<int, HeaderList>> interim;
};

class InterimTest : public NativeHttpClientTest,
                    public ::testing::WithParamInterface<InterimCase> {};

TEST_P(InterimTest, KeepsOnlyTheFinalResponsesFields) {
    TlsTestServer server(ca, {"store.example.com"}, "127.0.0.2");
    server.SetDefault({.Status = 201,
                       .Headers = {{"X-Final", "yes"}},
                       .Body = "done",
                       .Interim = GetParam().interim});

    const HttpResponseData response =
        Execute(Rule("store.example.com"), "127.0.0.2", Request("POST", "/", {}, "payload"));

    EXPECT_EQ(response.StatusCode, 201);
    EXPECT_EQ(response.Headers, (HeaderList{{"X-Final", "yes"}, {"Content-Length", "4"}}));
    EXPECT_EQ(response.Body, "done");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InterimTest,
    ::testing::Values(InterimCase{"Continue", {{100, {}}}},
                      InterimCase{"EarlyHints", {{103, {{"Link", "</app.css>; rel=preload"}}}}},
                      InterimCase{"ContinueThenEarlyHints",
                                  {{100, {{"X-Interim", "1"}}},
                                   {103, {{"Link", "</a.js>; rel=preload"}}}}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(NativeHttpClientTest, ReturnsRedirectsWithoutFollowingThem) {
    TlsTestServer server(ca, {"store.example.com"}, "127.0.0.2");
    server.SetHandler([](const RecordedRequest& request) {
        if (request.Target == "/moved")
            return Behaviour::Redirect(301, "https://store.example.com/new");
        return Behaviour::Redirect(302, "/login");
    });
    const DomainRule rule = Rule("store.example.com");

    const HttpResponseData permanent = Execute(rule, "127.0.0.2", Request("GET", "/moved"));
    EXPECT_EQ(permanent.StatusCode, 301);
    EXPECT_EQ(permanent.Headers,
              (HeaderList{{"Location", "https://store.example.com/new"}, {"Content-Length", "0"}}));
    const HttpResponseData found = Execute(rule, "127.0.0.2", Request("POST", "/form", {}, "x=1"));
    EXPECT_EQ(found.StatusCode, 302);
    EXPECT_EQ(found.Headers.front(), (std::pair<std::string, std::string>{"Location", "/login"}));
    EXPECT_EQ(server.RequestCount(), 2u);
}

TEST_F(NativeHttpClientTest, KeepsResponseFieldsInOrderAndTrimsOnlyBlanks) {
    TlsTestServer server(ca, {"store.example.com"}, "127.0.0.2");
    // The server writes "name: value"; two more leading blanks make three after the colon.
    server.SetDefault({.Status = 200,
                       .Headers = {{"X-Spaced", "  two words  "},
                                   {"set-cookie", "a=1; Path=/"},
                                   {"Set-Cookie", "b=2"},
                                   {"X-Tabbed", "\tvalue\t"},
                                   {"X-Empty", ""},
                                   {"X-Other-Blank", "\x0bkept\x0b"},
                                   {"X-Colon", "a: b"}},
                       .Body = "x"});

    const HttpResponseData response =
        Execute(Rule("store.example.com"), "127.0.0.2", Request("GET"));

    EXPECT_EQ(response.Headers, (HeaderList{{"X-Spaced", "two words"},
                                            {"set-cookie", "a=1; Path=/"},
                                            {"Set-Cookie", "b=2"},
                                            {"X-Tabbed", "value"},
                                            {"X-Empty", ""},
                                            {"X-Other-Blank", "\x0bkept\x0b"},
                                            {"X-Colon", "a: b"},
                                            {"Content-Length", "1"}}));
}

struct BodyPassCase {
    const char* label;
    Behaviour behaviour;
};

class ResponseBodyTest : public NativeHttpClientTest,
                         public ::testing::WithParamInterface<BodyPassCase> {};

TEST_P(ResponseBodyTest, ArrivesDechunkedButNeverDecoded) {
    TlsTestServer server(ca, {"store.example.com"}, "127.0.0.2");
    server.SetDefault(GetParam().behaviour);
    const DomainRule rule = Rule("store.example.com");

    const HttpResponseData kept = Execute(rule, "127.0.0.2", Request("GET"));
    EXPECT_EQ(kept.StatusCode, 200);
    EXPECT_TRUE(kept.Body == GetParam().behaviour.Body) << "got " << kept.Body.size() << " bytes";

    const HttpResponseData discarded = Execute(rule, "127.0.0.2", Request("GET"), true);
    EXPECT_EQ(discarded.StatusCode, 200);
    EXPECT_EQ(discarded.Body, "");
    EXPECT_FALSE(discarded.Headers.empty());
}

// Not valid gzip: a client that tried to decode it would fail the transfer.
const std::string kCompressed("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03garbage\0\xff", 19);

INSTANTIATE_TEST_SUITE_P(Cases, ResponseBodyTest,
                         ::testing::Values(BodyPassCase{"GzipWithLength",
                                                        {.Headers = {{"Content-Encoding", "gzip"}},
                                                         .Body = kCompressed}},
                                           BodyPassCase{"GzipChunked",
                                                        {.Headers = {{"Content-Encoding", "gzip"}},
                                                         .Body = kCompressed,
                                                         .Chunked = true,
                                                         .TrickleBytes = 5}},
                                           BodyPassCase{"LargeChunked",
                                                        {.Body = std::string(1 << 20, 'z'),
                                                         .Chunked = true}}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(NativeHttpClientTest, ReusesOpenConnectionsAcrossThreadsUnlessFreshOrClosed) {
    TlsTestServer server(ca, {"store.example.com"}, "127.0.0.2");
    server.SetHandler([](const RecordedRequest& request) {
        return Behaviour{.Status = 200, .Body = "b", .CloseAfter = request.Target == "/close"};
    });
    const DomainRule rule = Rule("store.example.com");
    std::vector<bool> reused;
    auto run = [&](const char* target, bool fresh) {
        reused.push_back(NativeHttpClient::Execute(config, rule, "127.0.0.2",
                                                   Request("GET", target), false, std::nullopt,
                                                   fresh)
                             .ReusedConnection);
    };
    OnThread([&] {
        run("/first", false);
        run("/second", false);
        run("/fresh", true);
    });
    // Connections outlive the thread that opened them; one the server closes after its answer
    // is not used again.
    OnThread([&] {
        run("/close", false);
        run("/after-close", false);
    });

    EXPECT_EQ(reused, (std::vector<bool>{false, true, false, true, false}));
    EXPECT_EQ(server.ConnectionCount(), 3u);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 5u);
    std::vector<std::size_t> connections;
    for (const auto& request : requests) connections.push_back(request.Connection);
    EXPECT_EQ(connections, (std::vector<std::size_t>{0, 0, 1, 1, 2}));
}

TEST_F(NativeHttpClientTest, OpenConnectionsAreNeverUsedForAnotherAddress) {
    TlsTestServer first(ca, {"store.example.com"}, "127.0.0.2");
    TlsTestServer second(ca, {"store.example.com"}, "127.0.0.3");
    const DomainRule rule = Rule("store.example.com");
    std::vector<bool> reused;
    OnThread([&] {
        for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.2", "127.0.0.3"}) {
            reused.push_back(NativeHttpClient::Execute(config, rule, address, Request("GET"), false,
                                                       std::nullopt, false)
                                 .ReusedConnection);
        }
    });
    EXPECT_EQ(reused, (std::vector<bool>{false, false, true, true}));
    EXPECT_EQ(first.RequestCount(), 2u);
    EXPECT_EQ(second.RequestCount(), 2u);
}

struct ErrorCase {
    const char* label;
    CURLcode expected;
    std::function<std::unique_ptr<TlsTestServer>(const TestCertificateAuthority&)> start;
    bool allowNameMismatch = false;
    bool removeBundle = false;
    std::int32_t timeoutSeconds = 10;
};

class TransferErrorTest : public NativeHttpClientTest,
                          public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(TransferErrorTest, RaisesLibcurlsTextAndKeepsTheHandleUsable) {
    const ErrorCase& c = GetParam();
    const auto failing = c.start(ca);
    if (c.removeBundle) std::filesystem::remove(folders.AppDir() / "cacert.pem");
    TlsTestServer healthy(ca, {"store.example.com"}, "127.0.0.4");
    DomainRule rule = Rule("store.example.com");
    rule.AllowCertificateNameMismatch = c.allowNameMismatch;
    HttpRequestData request = Request("GET");
    request.TimeoutSeconds = c.timeoutSeconds;

    std::string message;
    HttpResponseData after;
    OnThread([&] {
        try {
            NativeHttpClient::Execute(config, rule, "127.0.0.2", request, false, std::nullopt,
                                      false);
        } catch (const AppError& error) {
            message = error.what();
        }
        if (c.removeBundle) ca.WriteBundle(folders.AppDir());
        after = NativeHttpClient::Execute(config, rule, "127.0.0.4", request, false, std::nullopt,
                                          true);
    });

    EXPECT_EQ(message, curl_easy_strerror(c.expected));
    EXPECT_EQ(after.StatusCode, 200);
}

std::unique_ptr<TlsTestServer> Serving(const TestCertificateAuthority& ca,
                                       std::vector<std::string> names, Behaviour behaviour = {}) {
    auto server = std::make_unique<TlsTestServer>(ca, std::move(names), "127.0.0.2");
    server->SetDefault(std::move(behaviour));
    return server;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransferErrorTest,
    ::testing::Values(
        ErrorCase{"ConnectionRefused", CURLE_COULDNT_CONNECT,
                  [](const TestCertificateAuthority&) { return nullptr; }},
        ErrorCase{"UntrustedRoot", CURLE_PEER_FAILED_VERIFICATION,
                  [](const TestCertificateAuthority&) {
                      const TestCertificateAuthority stranger("Stranger Root");
                      return Serving(stranger, {"store.example.com"});
                  }},
        ErrorCase{
            "NameMismatchEvenWhenTheRuleAllowsIt", CURLE_PEER_FAILED_VERIFICATION,
            [](const TestCertificateAuthority& ca) { return Serving(ca, {"other.example.com"}); },
            true},
        ErrorCase{
            "MissingBundle", CURLE_SSL_CACERT_BADFILE,
            [](const TestCertificateAuthority& ca) { return Serving(ca, {"store.example.com"}); },
            false, true},
        ErrorCase{"DroppedWithoutAnswer", CURLE_GOT_NOTHING,
                  [](const TestCertificateAuthority& ca) {
                      return Serving(ca, {"store.example.com"}, {.Drop = true});
                  }},
        ErrorCase{"WholeTransferTimeout", CURLE_OPERATION_TIMEDOUT,
                  [](const TestCertificateAuthority& ca) {
                      return Serving(ca, {"store.example.com"}, {.Delay = std::chrono::seconds(5)});
                  },
                  false, false, 1}),
    [](const auto& info) { return std::string(info.param.label); });

struct GetTextCase {
    const char* label;
    int status;
    std::string body;
};

class GetTextStatusTest : public NativeHttpClientTest,
                          public ::testing::WithParamInterface<GetTextCase> {};

TEST_P(GetTextStatusTest, ReturnsTheBodyWhateverTheStatus) {
    test::DohTestServer doh(ca);
    doh.SetRawAnswer("broken.example", GetParam().status, GetParam().body, "text/html");
    std::string text;
    OnThread([&] {
        text = NativeHttpClient::GetText(config,
                                         doh.Url("/resolve") + "?name=broken.example&type=A", 4);
    });
    EXPECT_EQ(text, GetParam().body);
    EXPECT_EQ(doh.QueryCount("broken.example"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GetTextStatusTest,
    ::testing::Values(GetTextCase{"NotFound", 404, "<html>no such page</html>"},
                      GetTextCase{"ServerError", 500, "{\"error\":\"upstream\"}"},
                      GetTextCase{"EmptyOk", 200, ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(NativeHttpClientTest, GetTextFetchesResolverAnswersByAddressCertificate) {
    test::DohTestServer doh(ca);
    doh.SetAddresses("cdn.example.net", {"192.0.2.1", "192.0.2.2"});
    std::string known;
    std::string unknown;
    OnThread([&] {
        known = NativeHttpClient::GetText(
            config, doh.Url("/dns-query") + "?name=cdn.example.net&type=A", 4);
        unknown =
            NativeHttpClient::GetText(config, doh.Url("/resolve") + "?name=nx.example&type=A", 4);
    });
    const auto answer = nlohmann::json::parse(known);
    EXPECT_EQ(answer["Status"], 0);
    ASSERT_EQ(answer["Answer"].size(), 2u);
    EXPECT_EQ(answer["Answer"][0]["type"], 1);
    EXPECT_EQ(answer["Answer"][0]["data"], "192.0.2.1");
    EXPECT_EQ(answer["Answer"][1]["data"], "192.0.2.2");
    EXPECT_EQ(nlohmann::json::parse(unknown), (nlohmann::json{{"Status", 3}}));
    EXPECT_EQ(doh.QueriedNames(), (std::vector<std::string>{"cdn.example.net", "nx.example"}));
    // GetText adds no field of its own beyond what libcurl always sends.
    const RecordedRequest request = doh.Server().Requests()[0];
    EXPECT_EQ(request.ServerName, "");  // an IP literal carries no TLS server name
    EXPECT_EQ(request.Method, "GET");
}

TEST_F(NativeHttpClientTest, GetTextRaisesLibcurlsText) {
    std::string untrusted;
    std::string refused;
    {
        TestCertificateAuthority stranger("Stranger Root");
        test::DohTestServer doh(stranger);
        try {
            OnThread([&] { NativeHttpClient::GetText(config, doh.Url(), 4); });
        } catch (const AppError& error) {
            untrusted = error.what();
        }
    }
    try {
        OnThread([&] { NativeHttpClient::GetText(config, "https://127.0.0.53/resolve", 4); });
    } catch (const AppError& error) {
        refused = error.what();
    }
    EXPECT_EQ(untrusted, curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION));
    EXPECT_EQ(refused, curl_easy_strerror(CURLE_COULDNT_CONNECT));
}

TEST(TransferFailureTest, EveryLibcurlResultKeepsLibcurlsText) {
    // The probes' log lines show libcurl's text for a failed transfer; carried as a kind, every
    // result still reads exactly as libcurl words it.
    for (int code = 1; code < CURL_LAST; ++code) {
        SCOPED_TRACE(code);
        EXPECT_EQ(TransferFailure(code).Text(), curl_easy_strerror(static_cast<CURLcode>(code)));
    }
}

}  // namespace
}  // namespace lumora
