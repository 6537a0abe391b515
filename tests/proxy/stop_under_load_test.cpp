// Stop while browsers wait on stalled upstream answers and others receive slow bodies: the proxy
// is stopped and destroyed (every connection thread gone) promptly, and nothing is logged as a
// failure (an aborted transfer is not the endpoint's fault). "Promptly" is measured against what
// a stop that waits for the transfers would take (30 s for the stalled answers, 50 s for the
// slow bodies), with a margin that a loaded machine meets; the time is printed.

#include <gtest/gtest.h>

#include <future>

#include "curl_client/transfer_pool.h"
#include "tests/proxy/proxy_test_env.h"

namespace lumora::test {
namespace {

using StopUnderLoadTest = ProxyTest;

constexpr const char* kStore = "store.steampowered.com";

TEST_F(StopUnderLoadTest, StopEndsBusyConnectionsAndTheirUpstreamTransfersPromptly) {
    constexpr int kStalled = 32;
    constexpr int kStreaming = 32;
    // The log files are open from the first exchange on.
    ASSERT_TRUE(Exchange(RequestText("GET", kStore, "/warm")));
    WaitForIdleUpstreams();
    TransferPool::Shared().Clear();
    const std::size_t baseline = OpenDescriptors();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    first->SetHandler([released](const RecordedRequest& request) {
        if (request.Target == "/stalled") {
            released.wait_for(std::chrono::seconds(30));
            return Behaviour{.Status = 200, .Body = "late"};
        }
        // A body of 1 MiB at 1 KiB per 50 ms: still flowing when Stop comes.
        return Behaviour{.Status = 200,
                         .Body = std::string(1 << 20, 'b'),
                         .TrickleBytes = 1024,
                         .TricklePause = std::chrono::milliseconds(50)};
    });
    UseEndpoints(kStore, {"127.0.0.2"});

    std::vector<std::unique_ptr<BrowserConnection>> browsers;
    for (int i = 0; i < kStalled + kStreaming; ++i) {
        browsers.push_back(std::make_unique<BrowserConnection>(*ca));
        browsers.back()->Send(RequestText("GET", kStore, i < kStalled ? "/stalled" : "/stream"));
    }
    ASSERT_TRUE(first->WaitForRequests(1 + kStalled + kStreaming))
        << first->RequestCount() << " requests arrived";
    for (int i = kStalled; i < kStalled + kStreaming; ++i) {
        ASSERT_TRUE(browsers[i]->ReadPart(1));  // the body is on its way
    }

    const auto started = std::chrono::steady_clock::now();
    proxy->Stop();
    proxy.reset();  // returns once every connection thread has ended
    const auto elapsed = std::chrono::steady_clock::now() - started;
    RecordProperty("StopMilliseconds",
                   static_cast<int>(
                       std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    EXPECT_LT(elapsed, std::chrono::seconds(5))
        << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";

    for (int i = 0; i < kStalled; ++i) EXPECT_TRUE(browsers[i]->SeesEnd());
    // The streaming ones end well short of their megabyte.
    for (int i = kStalled; i < kStalled + kStreaming; ++i) {
        EXPECT_LT(browsers[i]->ReadToEnd(), std::size_t{1} << 20);
    }
    browsers.clear();
    release.set_value();
    for (const auto& message : LogMessages(LogChannel::App)) {
        EXPECT_EQ(message.find("失败"), std::string::npos) << message;
    }
    EXPECT_EQ(LogMessages(LogChannel::App).back(), "原生 HTTPS 反向代理已停止");
    // Upstream connections of the aborted transfers are closed or back in the pool; the
    // browser sockets are all closed.
    TransferPool::Shared().Clear();
    EXPECT_LE(WaitForDescriptors(baseline), baseline);
}

}  // namespace
}  // namespace lumora::test
