// Answers pass through the proxy as they arrive: large bodies unchanged, the head and first
// bytes before a slow body is complete, an upstream failure after bytes went out ends the
// browser connection instead of being retried or passed off as a whole answer.

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "tests/proxy/proxy_test_env.h"

namespace lumora::test {
namespace {

using StreamingTest = ProxyTest;
using namespace std::chrono_literals;

constexpr const char* kStore = "store.steampowered.com";

std::string RandomBytes(std::size_t size) {
    std::mt19937 random(7);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

TEST_F(StreamingTest, BodiesLargerThanAnyBufferArriveUnchanged) {
    const std::string body = RandomBytes(8 << 20);
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked upstream" : "upstream with a length");
        first->SetDefault({.Status = 200, .Body = body, .Chunked = chunked});
        BrowserConnection browser(*ca);
        browser.Send(RequestText("GET", kStore, "/video.webm"));
        const auto response = browser.Read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->result_int(), 200);
        EXPECT_EQ(FieldValues(*response, "Content-Length"),
                  chunked ? std::vector<std::string>{} : std::vector<std::string>{"8388608"});
        EXPECT_TRUE(response->body() == body);
    }
}

TEST_F(StreamingTest, HeadAndFirstBytesDoNotWaitForAStalledBody) {
    // The first piece goes out with the head, then the upstream pauses between pieces.
    const std::string body = RandomBytes(3000);
    first->SetDefault({.Status = 200, .Body = body, .TrickleBytes = 1000, .TricklePause = 8000ms});
    BrowserConnection browser(*ca);
    const auto sent = std::chrono::steady_clock::now();
    browser.Send(RequestText("GET", kStore, "/slow"));
    const auto part = browser.ReadPart(1000);
    const auto waited = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(part);
    EXPECT_EQ(part->result_int(), 200);
    EXPECT_EQ(part->body().substr(0, 1000), body.substr(0, 1000));
    // Well before the upstream's second piece (with room for a slow machine's handshakes).
    EXPECT_LT(waited, 4000ms);
}

TEST_F(StreamingTest, UpstreamFailingMidBodyEndsTheBrowserConnectionWithoutRetry) {
    UseEndpoints(kStore, {"127.0.0.2", "127.0.0.3"});
    // Promises 100,000 bytes, sends 50,000 and closes.
    first->SetDefault({.Status = 200,
                       .Headers = {{"Content-Length", "100000"}},
                       .Body = std::string(50000, 'a'),
                       .CloseAfter = true});
    second->SetDefault({.Status = 200, .Body = "second"});
    BrowserConnection browser(*ca);
    browser.Send(RequestText("GET", kStore, "/cut"));
    const auto part = browser.ReadPart(1);
    ASSERT_TRUE(part);
    EXPECT_EQ(FieldValues(*part, "Content-Length"), std::vector<std::string>{"100000"});
    // The rest never comes: the connection ends short of the declared length.
    EXPECT_LE(part->body().size() + browser.ReadToEnd(), 50000u);
    EXPECT_EQ(second->RequestCount(), 0u);
    EXPECT_EQ(selector->GetEndpoints(kStore), (std::vector<std::string>{"127.0.0.3", "127.0.0.2"}));
    bool logged = false;
    for (const auto& message : LogMessages(LogChannel::App)) {
        if (message.starts_with("访问 store.steampowered.com 经 127.0.0.2 的上游连接失败 | ")) {
            logged = true;
        }
    }
    EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace lumora::test
