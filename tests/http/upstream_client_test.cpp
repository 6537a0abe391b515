// Upstream connections kept by an event loop's client: a kept connection is reused, and one that
// closes (by the server's "Connection: close" or while idle) is replaced by a new one; the next
// connection, which usually gets the same socket number, works as the first did.

#include "http/upstream_client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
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
    Answer Get(const std::string& target) {
        HttpRequestData request;
        request.Method = "GET";
        request.Target = target;
        request.TimeoutSeconds = 5;
        Answer answer;
        CollectingSink sink(answer);
        std::exception_ptr outcome;
        bool ended = false;
        boost::asio::co_spawn(
            loop,
            NativeHttpClient::Stream(*client, config, rule, "127.0.0.2", request, false, sink),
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

}  // namespace
}  // namespace lumora
