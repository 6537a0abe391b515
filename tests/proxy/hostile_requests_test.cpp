// Malformed, oversized and ambiguous requests from a browser connection: each is answered with
// its status and the connection closed, nothing of it reaches an upstream server, no endpoint
// is blamed, no descriptor is left behind, and the next browser is served as usual.

#include <gtest/gtest.h>

#include <string>

#include "curl_client/transfer_pool.h"
#include "tests/proxy/proxy_test_env.h"

namespace lumora::test {
namespace {

using HostileRequestTest = ProxyTest;

constexpr const char* kStore = "store.steampowered.com";

struct HostileCase {
    const char* name;
    std::string bytes;
    int status;
};

std::string Post(const std::string& fields, const std::string& body) {
    return "POST /upload HTTP/1.1\r\nHost: store.steampowered.com\r\n" + fields + "\r\n" + body;
}

TEST_F(HostileRequestTest, MalformedRequestsAreAnsweredAndClosedWithoutGoingUpstream) {
    const HostileCase cases[] = {
        {"length and chunked",
         Post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
              "0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n"),
         400},
        {"chunked and length",
         Post("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n"), 400},
        {"differing lengths", Post("Content-Length: 3\r\nContent-Length: 40\r\n", "abc"), 400},
        {"length not a number", Post("Content-Length: 3x\r\n", "abc"), 400},
        {"chunked, identity",
         Post("Transfer-Encoding: chunked, identity\r\n", "3\r\nabc\r\n0\r\n\r\n"), 400},
        {"bad chunk size", Post("Transfer-Encoding: chunked\r\n", "zz\r\nabc\r\n0\r\n\r\n"), 400},
        {"NUL in a value",
         std::string("GET / HTTP/1.1\r\nHost: store.steampowered.com\r\nX: a") + '\0' + "b\r\n\r\n",
         400},
        {"bare LF", "GET / HTTP/1.1\nHost: store.steampowered.com\n\n", 400},
        {"folded field", "GET / HTTP/1.1\r\nHost: store.steampowered.com\r\nX: a\r\n b\r\n\r\n",
         400},
        {"two Hosts", "GET / HTTP/1.1\r\nHost: store.steampowered.com\r\nHost: 127.0.0.5\r\n\r\n",
         400},
        {"not HTTP", "HELLO WORLD\r\n\r\n", 400},
        {"gzip coding", Post("Transfer-Encoding: gzip\r\n", "abc"), 501},
        {"header block over 8 KiB",
         RequestText("GET", kStore, "/", {"X-Filler: " + std::string(9000, 'a')}), 431},
        {"declared body over 64 MiB",
         Post("Content-Length: 73400320\r\n", std::string(256 * 1024, 'u')), 413},
        {"chunk over 64 MiB", Post("Transfer-Encoding: chunked\r\n", "4000001\r\nabc"), 413},
        {"HTTP/0.9", "GET /\r\n", 505},
        {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: store.steampowered.com\r\n\r\n", 505},
        {"HTTP/3.0", "GET / HTTP/3.0\r\nHost: store.steampowered.com\r\n\r\n", 505},
    };
    ASSERT_TRUE(Exchange(RequestText("GET", kStore, "/warm")));
    // The pooled upstream connection of "/warm" is let go before the count is taken, so that
    // nothing closes on its own during the cases (none of them goes upstream).
    WaitForIdleUpstreams();
    TransferPool::Shared().Clear();
    const std::size_t upstreamRequests = first->RequestCount() + second->RequestCount();
    const std::size_t baseline = OpenDescriptors();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            BrowserConnection browser(*ca);
            browser.Send(c.bytes);
            const auto response = browser.Read();
            ASSERT_TRUE(response);
            EXPECT_EQ(response->result_int(), c.status);
            EXPECT_EQ(FieldValues(*response, "Connection"), std::vector<std::string>{"close"});
            EXPECT_EQ(FieldValues(*response, "Content-Length"), std::vector<std::string>{"0"});
            EXPECT_TRUE(browser.SeesEnd());
        }
        EXPECT_LE(WaitForDescriptors(baseline), baseline);
    }
    EXPECT_EQ(first->RequestCount() + second->RequestCount(), upstreamRequests);
    EXPECT_EQ(selector->GetEndpoints(kStore), (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));
    EXPECT_TRUE(Exchange(RequestText("GET", kStore, "/fine")));
    StopProxy();
    for (const auto& message : LogMessages(LogChannel::App)) {
        EXPECT_EQ(message.find("失败"), std::string::npos) << message;
    }
}

TEST_F(HostileRequestTest, ExpectContinueGetsItsInterimAnswerBeforeTheBodyIsSent) {
    first->SetHandler([](const RecordedRequest& request) {
        return Behaviour{.Status = 201, .Body = request.Body};
    });
    BrowserConnection browser(*ca);
    browser.Send(Post("Expect: 100-continue\r\nContent-Length: 5\r\n", ""));
    const auto interim = browser.Read();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->result_int(), 100);
    EXPECT_EQ(first->RequestCount(), 0u);
    browser.Send("hello");
    const auto final = browser.Read();
    ASSERT_TRUE(final);
    EXPECT_EQ(final->result_int(), 201);
    EXPECT_EQ(final->body(), "hello");
    ASSERT_EQ(first->RequestCount(), 1u);
    EXPECT_FALSE(first->Requests().front().Header("Expect"));

    // Over the limit it is refused at once, without the interim answer.
    BrowserConnection large(*ca);
    large.Send(Post("Expect: 100-continue\r\nContent-Length: 73400320\r\n", ""));
    const auto refused = large.Read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->result_int(), 413);
}

TEST_F(HostileRequestTest, FieldsNamedInConnectionStayOnTheirHop) {
    first->SetDefault({.Status = 200,
                       .Headers = {{"Connection", "X-Upstream-Hop"},
                                   {"X-Upstream-Hop", "1"},
                                   {"X-Upstream-Kept", "2"}},
                       .Body = "ok"});
    const auto response = Exchange(RequestText(
        "GET", kStore, "/",
        {"Connection: X-Secret, keep-alive", "X-Secret: " + std::string(kSecret), "X-Kept: yes"}));
    ASSERT_TRUE(response);
    ASSERT_EQ(first->RequestCount(), 1u);
    const RecordedRequest request = first->Requests().front();
    EXPECT_FALSE(request.Header("X-Secret"));
    EXPECT_FALSE(request.Header("Connection"));
    EXPECT_EQ(request.Header("X-Kept"), "yes");
    EXPECT_TRUE(FieldValues(*response, "X-Upstream-Hop").empty());
    EXPECT_EQ(FieldValues(*response, "X-Upstream-Kept"), std::vector<std::string>{"2"});
}

TEST_F(HostileRequestTest, AnUnfinishedHeadIsClosedByTheHeadLimitEvenWhileItTrickles) {
    proxy->Stop();
    proxy->SetTimeouts({.Handshake = std::chrono::seconds(10),
                        .Idle = std::chrono::seconds(10),
                        .Progress = std::chrono::seconds(10),
                        .Header = std::chrono::milliseconds(400)});
    proxy->Start(ca->ServerContext({kStore}));
    BrowserConnection browser(*ca);
    const auto started = std::chrono::steady_clock::now();
    // A byte every 100 ms never lets the head's limit restart. The bytes would go on for 15 s;
    // the trickle stops after 6 s, so a limit that restarted with each byte would end the
    // connection only after that, while the head's own limit ends it after 400 ms (the margin
    // is for a loaded machine).
    const auto patience = std::chrono::seconds(6);
    bool ended = false;
    const std::string head =
        "GET / HTTP/1.1\r\nHost: store.steampowered.com\r\nX: " + std::string(100, 'a');
    for (const char byte : head) {
        try {
            browser.Send(std::string(1, byte));
        } catch (const boost::system::system_error&) {
            ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (std::chrono::steady_clock::now() - started > patience) break;
    }
    EXPECT_TRUE(ended || browser.SeesEnd());
    EXPECT_LT(std::chrono::steady_clock::now() - started, patience);
    EXPECT_TRUE(Exchange(RequestText("GET", kStore, "/after")));
}

}  // namespace
}  // namespace lumora::test
