// Ending streamed upstream transfers (on an event loop) from another thread: the stop flag with a
// wake-up ends a transfer stalled before its head and one in the middle of its body at once, with
// TransferCancelled rather than an upstream failure, and every socket is accounted for. "At once"
// is checked against what a transfer that misses the stop would take (its 25 s limit, or 50 s
// for the trickled megabyte), with a margin that a loaded machine meets.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <optional>
#include <thread>

#include "curl_client/transfer_pool.h"
#include "http/upstream_sockets.h"
#include "tests/support/child_process.h"
#include "tests/support/namespaces.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_folders.h"
#include "tests/support/tls_test_server.h"
#include "upstream/upstream_client.h"
#include "upstream/upstream_exchange.h"

namespace lumora {
namespace {

using test::Behaviour;
using test::RecordedRequest;

class StoppableSink : public ResponseSink {
  public:
    explicit StoppableSink(const std::atomic<bool>& stop) : stop(stop) {}
    bool Head(int, HeaderList, bool) override {
        headSeen = true;
        return true;
    }
    void Body(std::string_view bytes) override { received += bytes.size(); }
    const std::atomic<bool>* StopFlag() const override { return &stop; }

    std::atomic<bool> headSeen{false};
    std::atomic<std::size_t> received{0};

  private:
    const std::atomic<bool>& stop;
};

TEST(TransferStopTest, WakingTheStopFlagEndsStalledAndStreamingTransfersAtOnce) {
    LUMORA_REQUIRE_NAMESPACES();
    test::TestFolders folders;
    test::TestCertificateAuthority ca;
    ca.WriteBundle(folders.AppDir());
    AppConfig config;
    config.ApplicationDirectory = folders.AppDir();
    DomainRule rule;
    rule.Host = "store.example.com";
    test::TlsTestServer server(ca, {"store.example.com"}, "127.0.0.2");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    server.SetHandler([released](const RecordedRequest& request) {
        if (request.Target == "/stalled") released.wait_for(std::chrono::seconds(30));
        return Behaviour{.Status = 200,
                         .Body = std::string(1 << 20, 'b'),
                         .TrickleBytes = 1024,
                         .TricklePause = std::chrono::milliseconds(50)};
    });

    boost::asio::io_context loop;
    std::optional<UpstreamClient> client(std::in_place, loop);
    for (const char* target : {"/stalled", "/streaming"}) {
        SCOPED_TRACE(target);
        std::atomic<bool> stop{false};
        StoppableSink sink(stop);
        HttpRequestData request;
        request.Method = "GET";
        request.Target = target;
        request.TimeoutSeconds = 25;
        std::exception_ptr outcome;
        std::thread transfer([&] {
            boost::asio::co_spawn(
                loop,
                UpstreamExchange::Stream(*client, config, rule, "127.0.0.2", request, false, sink),
                [&](std::exception_ptr error) {
                    outcome = error;
                    // The client's timer keeps the loop busy.
                    loop.stop();
                });
            loop.restart();
            loop.run();
        });
        ASSERT_TRUE(server.WaitForRequests(std::string_view(target) == "/stalled" ? 1 : 2));
        if (std::string_view(target) == "/streaming") {
            EXPECT_TRUE(
                test::WaitUntil([&] { return sink.received >= 4096; }, std::chrono::seconds(20)));
        }
        const auto started = std::chrono::steady_clock::now();
        stop = true;
        upstream_sockets::Wake(stop);
        transfer.join();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
        ASSERT_TRUE(outcome);
        EXPECT_THROW(std::rethrow_exception(outcome), TransferCancelled);
        EXPECT_LT(sink.received, std::size_t{1} << 20);
    }
    release.set_value();
    // Every socket is closed with its connection.
    TransferPool::Shared().Clear();
    client.reset();
    EXPECT_EQ(upstream_sockets::Count(), 0u);
}

}  // namespace
}  // namespace lumora
