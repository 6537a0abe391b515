// Upstream connections kept by an event loop's client: a kept connection is reused, and one that
// closes (by the server's "Connection: close" or while idle) is replaced by a new one; the next
// connection, which usually gets the same socket number, works as the first did.

#include "http/upstream_client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/native_http_client.h"
#include "http/upstream_sockets.h"
#include "tests/support/namespaces.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_folders.h"
#include "tests/support/tls_test_server.h"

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
            loop, NativeHttpClient::Stream(*client, config, rule, address, request, false, sink),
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
    CURLcode expected;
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

TEST_F(UpstreamClientTest, FailuresRaiseLibcurlsTextAndTheClientGoesOn) {
    // The bundle is read once per client, at its first exchange: the missing one comes first.
    const std::vector<FailureCase> cases = {
        {"missing bundle", CURLE_SSL_CACERT_BADFILE,
         [](const test::TestCertificateAuthority& ca) {
             return Serving(ca, {"store.example.com"});
         },
         true},
        {"connection refused", CURLE_COULDNT_CONNECT,
         [](const test::TestCertificateAuthority&) { return nullptr; }},
        {"untrusted root", CURLE_PEER_FAILED_VERIFICATION,
         [](const test::TestCertificateAuthority&) {
             const test::TestCertificateAuthority stranger("Stranger Root");
             return Serving(stranger, {"store.example.com"});
         }},
        {"certificate for another name", CURLE_PEER_FAILED_VERIFICATION,
         [](const test::TestCertificateAuthority& ca) {
             return Serving(ca, {"other.example.com"});
         }},
        {"partial wildcard", CURLE_PEER_FAILED_VERIFICATION,
         [](const test::TestCertificateAuthority& ca) { return Serving(ca, {"st*.example.com"}); }},
        {"dropped without an answer", CURLE_GOT_NOTHING,
         [](const test::TestCertificateAuthority& ca) {
             return Serving(ca, {"store.example.com"}, {.Drop = true});
         }},
        {"no head in time", CURLE_OPERATION_TIMEDOUT,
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

}  // namespace
}  // namespace lumora
