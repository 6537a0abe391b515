// Upstream connections kept by an event loop's client: a kept connection is reused, and one that
// closes (by the server's "Connection: close" or while idle) is replaced by a new one; the next
// connection, which usually gets the same socket number, works as the first did. An endpoint
// that speaks HTTP/2 carries concurrent exchanges as streams of one connection, with the same
// request fields, retries, time limits and failures.

#include "upstream/upstream_client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/upstream_sockets.h"
#include "tests/support/h2_test_server.h"
#include "tests/support/namespaces.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_folders.h"
#include "tests/support/tls_test_server.h"
#include "upstream/upstream_exchange.h"

namespace lumora {
namespace {

using test::Behaviour;
using test::RecordedRequest;

struct Answer {
    int status = 0;
    bool reused = false;
    std::string body{};
};

class CollectingSink : public ResponseSink {
  public:
    explicit CollectingSink(Answer& answer) : answer(answer) {}
    bool Head(int status, HeaderList, bool reused) override {
        answer.status = status;
        answer.reused = reused;
        return true;
    }
    void Body(std::string_view bytes) override { answer.body.append(bytes); }

  private:
    Answer& answer;
};

class UpstreamClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        LUMORA_REQUIRE_NAMESPACES();
        ca.WriteBundle(folders.AppDir());
        config.ApplicationDirectory = folders.AppDir();
        rule.Host = "store.example.com";
        client.emplace(loop);
    }

    // Runs one GET on the loop until it ends. A transfer that waits on a socket nobody watches
    // would end only by its head time limit, which is kept short here.
    Answer Get(const std::string& target, const std::string& address = "127.0.0.2") {
        HttpRequestData request;
        request.Method = "GET";
        request.Target = target;
        request.TimeoutSeconds = 5;
        return Run(request, address);
    }

    Answer Run(const HttpRequestData& request, const std::string& address = "127.0.0.2") {
        Answer answer;
        CollectingSink sink(answer);
        std::exception_ptr outcome;
        bool ended = false;
        boost::asio::co_spawn(
            loop, UpstreamExchange::Stream(*client, config, rule, address, request, false, sink),
            [&](std::exception_ptr error) {
                outcome = error;
                ended = true;
                loop.stop();  // the client's timer watches the kept connection
            });
        loop.restart();
        loop.run();
        EXPECT_TRUE(ended);
        if (outcome) std::rethrow_exception(outcome);
        return answer;
    }

    // Runs `requests` at once on the loop until every one has ended; their answers, or the
    // failure's text.
    std::vector<std::string> RunAll(const std::vector<HttpRequestData>& requests,
                                    const std::string& address = "127.0.0.2") {
        std::vector<Answer> answers(requests.size());
        std::vector<std::unique_ptr<CollectingSink>> sinks;
        std::vector<std::string> outcomes(requests.size());
        std::size_t ended = 0;
        for (std::size_t index = 0; index < requests.size(); ++index) {
            sinks.push_back(std::make_unique<CollectingSink>(answers[index]));
            boost::asio::co_spawn(loop,
                                  UpstreamExchange::Stream(*client, config, rule, address,
                                                           requests[index], false, *sinks[index]),
                                  [&, index](std::exception_ptr error) {
                                      try {
                                          if (error) std::rethrow_exception(error);
                                          outcomes[index] = std::to_string(answers[index].status) +
                                                            " " + answers[index].body;
                                      } catch (const std::exception& failure) {
                                          outcomes[index] = failure.what();
                                      }
                                      if (++ended == requests.size()) loop.stop();
                                  });
        }
        loop.restart();
        loop.run();
        EXPECT_EQ(ended, requests.size());
        return outcomes;
    }

    test::TestFolders folders;
    test::TestCertificateAuthority ca;
    AppConfig config;
    DomainRule rule;
    boost::asio::io_context loop;
    std::optional<UpstreamClient> client;
};

TEST_F(UpstreamClientTest, KeptConnectionsAreReusedAndClosedOnesReplaced) {
    std::optional<test::TlsTestServer> server;
    server.emplace(ca, std::vector<std::string>{"store.example.com"}, "127.0.0.2");
    server->SetHandler([](const RecordedRequest& request) {
        return Behaviour{
            .Status = 200, .Body = request.Target, .CloseAfter = request.Target == "/close"};
    });

    // Step, whether the answer came over a kept connection.
    const std::vector<std::pair<std::string, bool>> steps = {{"/first", false},
                                                             {"/kept", true},
                                                             {"/close", true},
                                                             {"/after-close", false},
                                                             {"/kept-again", true}};
    for (const auto& [target, reused] : steps) {
        SCOPED_TRACE(target);
        const Answer answer = Get(target);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, target);
        EXPECT_EQ(answer.reused, reused);
    }

    // The server goes away while the connection is idle; a new one listens at the same place.
    server.reset();
    server.emplace(ca, std::vector<std::string>{"store.example.com"}, "127.0.0.2");
    server->SetHandler([](const RecordedRequest& request) {
        return Behaviour{.Status = 200, .Body = request.Target};
    });
    for (const auto& [target, reused] :
         std::vector<std::pair<std::string, bool>>{{"/after-idle-close", false}, {"/last", true}}) {
        SCOPED_TRACE(target);
        const Answer answer = Get(target);
        EXPECT_EQ(answer.body, target);
        EXPECT_EQ(answer.reused, reused);
    }

    // Every socket is closed with the client that kept it.
    client.reset();
    EXPECT_EQ(upstream_sockets::Count(), 0u);
}

TEST_F(UpstreamClientTest, RequestsCarryTheRulesNamesAndTheFieldsEveryClientSends) {
    rule.SniHost = "edge.example.net";
    test::TlsTestServer server(ca, {"edge.example.net"}, "127.0.0.2");
    server.SetDefault({.Status = 200, .Body = "ok"});

    HttpRequestData post;
    post.Method = "POST";
    post.Target = "/cart/add?id=1";
    post.Body = std::string("a=1&b=\0binary", 14);
    post.Headers = {{"Cookie", "s=1"}, {"X-Split", "a\r\nInjected: 1"}, {"X-Empty", ""}};
    post.TimeoutSeconds = 5;
    HttpRequestData own = post;
    own.Method = "PUT";
    own.Body.clear();
    own.Headers = {{"Host", "api.example.com"}, {"Accept", "text/html"}, {"Content-Type", "x/y"}};
    EXPECT_EQ(Run(post).body, "ok");
    EXPECT_EQ(Run(own).body, "ok");

    const std::vector<RecordedRequest> received = server.Requests();
    ASSERT_EQ(received.size(), 2u);
    const RecordedRequest& first = received[0];
    EXPECT_EQ(first.ServerName, "edge.example.net");
    EXPECT_EQ(first.Method, "POST");
    EXPECT_EQ(first.Target, "/cart/add?id=1");
    EXPECT_EQ(first.Version, "HTTP/1.1");
    EXPECT_EQ(first.Header("Host"), "store.example.com");
    EXPECT_EQ(first.Header("Accept"), "*/*");
    EXPECT_EQ(first.Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(first.Header("Content-Length"), "14");
    EXPECT_EQ(first.Header("Cookie"), "s=1");
    EXPECT_EQ(first.Header("X-Empty"), "");
    EXPECT_FALSE(first.Header("X-Split")) << "a value with a line break is not sent";
    EXPECT_FALSE(first.Header("Injected"));
    EXPECT_FALSE(first.Header("Expect"));
    EXPECT_EQ(first.Body, post.Body);
    // The request's own fields are kept, never doubled; no body, no length.
    const RecordedRequest& second = received[1];
    EXPECT_EQ(second.Header("Host"), "api.example.com");
    EXPECT_EQ(second.HeaderCount("Host"), 1u);
    EXPECT_EQ(second.Header("Accept"), "text/html");
    EXPECT_EQ(second.HeaderCount("Accept"), 1u);
    EXPECT_EQ(second.Header("Content-Type"), "x/y");
    EXPECT_FALSE(second.Header("Content-Length"));
    EXPECT_EQ(second.Connection, first.Connection) << "the connection was kept";
}

struct FailureCase {
    const char* label;
    CURLcode expected;  // the log's text is libcurl's for this result
    UpstreamFailure::Kind kind;
    std::function<std::unique_ptr<test::TlsTestServer>(const test::TestCertificateAuthority&)>
        start;
    bool removeBundle = false;
    std::int32_t timeoutSeconds = 10;
};

std::unique_ptr<test::TlsTestServer> Serving(const test::TestCertificateAuthority& ca,
                                             std::vector<std::string> names,
                                             Behaviour behaviour = {}) {
    auto server = std::make_unique<test::TlsTestServer>(ca, std::move(names), "127.0.0.2");
    server->SetDefault(std::move(behaviour));
    return server;
}

TEST_F(UpstreamClientTest, FailuresRaiseTheirKindWithLibcurlsTextAndTheClientGoesOn) {
    // The bundle is read once per client, at its first exchange: the missing one comes first.
    const std::vector<FailureCase> cases = {
        {"missing bundle", CURLE_SSL_CACERT_BADFILE, UpstreamFailure::Kind::TrustBundle,
         [](const test::TestCertificateAuthority& ca) {
             return Serving(ca, {"store.example.com"});
         },
         true},
        {"connection refused", CURLE_COULDNT_CONNECT, UpstreamFailure::Kind::Connect,
         [](const test::TestCertificateAuthority&) { return nullptr; }},
        {"untrusted root", CURLE_PEER_FAILED_VERIFICATION, UpstreamFailure::Kind::Certificate,
         [](const test::TestCertificateAuthority&) {
             const test::TestCertificateAuthority stranger("Stranger Root");
             return Serving(stranger, {"store.example.com"});
         }},
        {"certificate for another name", CURLE_PEER_FAILED_VERIFICATION,
         UpstreamFailure::Kind::Certificate,
         [](const test::TestCertificateAuthority& ca) {
             return Serving(ca, {"other.example.com"});
         }},
        {"partial wildcard", CURLE_PEER_FAILED_VERIFICATION, UpstreamFailure::Kind::Certificate,
         [](const test::TestCertificateAuthority& ca) { return Serving(ca, {"st*.example.com"}); }},
        {"dropped without an answer", CURLE_GOT_NOTHING, UpstreamFailure::Kind::NothingReceived,
         [](const test::TestCertificateAuthority& ca) {
             return Serving(ca, {"store.example.com"}, {.Drop = true});
         }},
        {"no head in time", CURLE_OPERATION_TIMEDOUT, UpstreamFailure::Kind::TimedOut,
         [](const test::TestCertificateAuthority& ca) {
             return Serving(ca, {"store.example.com"}, {.Delay = std::chrono::seconds(8)});
         },
         false, 1},
    };
    test::TlsTestServer healthy(ca, {"store.example.com"}, "127.0.0.4");
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.label);
        const auto failing = c.start(ca);
        if (c.removeBundle) std::filesystem::remove(folders.AppDir() / "cacert.pem");
        HttpRequestData request;
        request.Method = "GET";
        request.Target = "/";
        request.TimeoutSeconds = c.timeoutSeconds;
        const auto started = std::chrono::steady_clock::now();
        try {
            Run(request);
            ADD_FAILURE() << "no failure";
        } catch (const UpstreamError& error) {
            EXPECT_EQ(std::string(error.what()), curl_easy_strerror(c.expected));
            EXPECT_EQ(error.Failure().kind, c.kind);
        }
        // A time limit ends the exchange soon after it ran out, not when the server answers.
        if (c.expected == CURLE_OPERATION_TIMEDOUT) {
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
        }
        if (c.removeBundle) ca.WriteBundle(folders.AppDir());
        EXPECT_EQ(Get("/after", "127.0.0.4").status, 200);
    }
    client.reset();
    EXPECT_EQ(upstream_sockets::Count(), 0u);
}

HttpRequestData GetRequest(std::string target, std::int32_t timeoutSeconds = 5) {
    HttpRequestData request;
    request.Method = "GET";
    request.Target = std::move(target);
    request.TimeoutSeconds = timeoutSeconds;
    return request;
}

TEST_F(UpstreamClientTest, Http2EndpointCarriesConcurrentExchangesAsStreamsOfOneConnection) {
    test::H2TestServer server(ca, {"store.example.com"}, "127.0.0.2");
    server.SetHandler([](const RecordedRequest& request) {
        return test::H2Behaviour{.Headers = {{"x-answer", "yes"}},
                                 .Body = request.Target + ":" + request.Body,
                                 .Delay = std::chrono::milliseconds(50)};
    });
    std::vector<HttpRequestData> requests;
    for (int index = 0; index < 30; ++index)
        requests.push_back(GetRequest("/item/" + std::to_string(index)));
    // Fields as the proxy passes them on: Host becomes ":authority", names go lower case,
    // fields that describe an HTTP/1.1 connection stay behind.
    HttpRequestData post = GetRequest("/post");
    post.Method = "POST";
    post.Body = "a=1&b=2";
    post.Headers = {{"Host", "store.example.com"},
                    {"X-Custom", "Value"},
                    {"Connection", "keep-alive"},
                    {"Keep-Alive", "timeout=5"},
                    {"Upgrade", "websocket"},
                    {"Transfer-Encoding", "chunked"},
                    {"Cookie", "c=1"}};
    requests.push_back(post);

    const std::vector<std::string> outcomes = RunAll(requests);
    for (int index = 0; index < 30; ++index) {
        EXPECT_EQ(outcomes[index], "200 /item/" + std::to_string(index) + ":");
    }
    EXPECT_EQ(outcomes.back(), "200 /post:a=1&b=2");
    EXPECT_EQ(server.ConnectionCount(), 1u);
    EXPECT_EQ(server.StreamCount(), 31u);

    const auto recorded = server.Requests();
    const auto sent = std::find_if(recorded.begin(), recorded.end(),
                                   [](const RecordedRequest& r) { return r.Target == "/post"; });
    ASSERT_NE(sent, recorded.end());
    EXPECT_EQ(sent->Version, "HTTP/2");
    EXPECT_EQ(sent->ServerName, "store.example.com");
    EXPECT_EQ(sent->Header(":authority"), "store.example.com");
    EXPECT_EQ(sent->Header(":method"), "POST");
    EXPECT_EQ(sent->Header("x-custom"), "Value");
    EXPECT_EQ(sent->Header("cookie"), "c=1");
    EXPECT_EQ(sent->Header("content-length"), "7");
    EXPECT_EQ(sent->Header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(sent->Header("accept"), "*/*");
    for (const char* gone : {"host", "connection", "keep-alive", "upgrade", "transfer-encoding"}) {
        EXPECT_FALSE(sent->Header(gone)) << gone;
    }
    for (const auto& [name, value] : sent->Headers) {
        EXPECT_TRUE(std::none_of(name.begin(), name.end(), [](char c) {
            return c >= 'A' && c <= 'Z';
        })) << name;
    }
    const auto plain = std::find_if(recorded.begin(), recorded.end(),
                                    [](const RecordedRequest& r) { return r.Target == "/item/0"; });
    ASSERT_NE(plain, recorded.end());
    EXPECT_EQ(plain->Header(":authority"), "store.example.com");  // the rule's host

    // A later exchange finds the connection kept.
    const Answer later = Get("/later");
    EXPECT_EQ(later.body, "/later:");
    EXPECT_TRUE(later.reused);
    EXPECT_EQ(server.ConnectionCount(), 1u);

    // The connection ends with the client (once the loop runs again).
    client.reset();
    loop.restart();
    loop.run();
    EXPECT_EQ(upstream_sockets::Count(), 0u);
}

TEST_F(UpstreamClientTest, Http2StreamsRefusedBeforeAnAnswerAreTriedAgain) {
    struct RefusalCase {
        std::string label;
        test::H2Behaviour::Action action;
        std::string answer;  // which connection answers
        std::size_t connections;
    };
    for (const RefusalCase& c : std::vector<RefusalCase>{
             // The connection stays good: the streams go again on it.
             {"REFUSED_STREAM", test::H2Behaviour::Action::Refuse, "200 answered on 0", 1},
             // The connection takes no more streams: they go on a new one, both on the same.
             {"GOAWAY below the streams", test::H2Behaviour::Action::GoAway, "200 answered on 1",
              2}}) {
        SCOPED_TRACE(c.label);
        client.emplace(loop);
        test::H2TestServer server(ca, {"store.example.com"}, "127.0.0.2");
        // The first two streams of the first connection are refused.
        std::atomic<int> seen{0};
        server.SetHandler([&](const RecordedRequest& request) {
            if (request.Connection == 0 && ++seen <= 2) return test::H2Behaviour{.Do = c.action};
            return test::H2Behaviour{.Body = "answered on " + std::to_string(request.Connection)};
        });
        const std::vector<std::string> outcomes =
            RunAll({GetRequest("/refused"), GetRequest("/refused")});
        EXPECT_EQ(outcomes[0], c.answer);
        EXPECT_EQ(outcomes[1], c.answer);
        EXPECT_EQ(server.ConnectionCount(), c.connections);
    }
}

TEST_F(UpstreamClientTest, Http2TimeLimitsEndOnlyTheirStream) {
    test::H2TestServer server(ca, {"store.example.com"}, "127.0.0.2");
    server.SetHandler([](const RecordedRequest& request) {
        if (request.Target == "/late") {
            return test::H2Behaviour{.Body = "late", .Delay = std::chrono::seconds(8)};
        }
        if (request.Target == "/stalled") {
            // 100 bytes a second: below the low-speed limit.
            return test::H2Behaviour{.Body = std::string(100000, 'x'),
                                     .TrickleBytes = 100,
                                     .TricklePause = std::chrono::seconds(1)};
        }
        return test::H2Behaviour{.Body = "quick"};
    });
    const auto started = std::chrono::steady_clock::now();
    const std::vector<std::string> outcomes =
        RunAll({GetRequest("/late", 1), GetRequest("/stalled", 30), GetRequest("/quick")});
    EXPECT_EQ(outcomes[0], curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
    EXPECT_EQ(outcomes[1], curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
    EXPECT_EQ(outcomes[2], "200 quick");
    // The stalled body ends by the low-speed rule (about 20 s), not by its 30 s head limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(28));
    // Each ended stream was reset; the connection went on and carries the next exchange.
    EXPECT_TRUE(server.WaitUntil([](const test::H2TestServer& s) { return s.ResetCount() == 2; }));
    const Answer after = Get("/after");
    EXPECT_EQ(after.body, "quick");
    EXPECT_TRUE(after.reused);
    EXPECT_EQ(server.ConnectionCount(), 1u);
}

}  // namespace
}  // namespace lumora
