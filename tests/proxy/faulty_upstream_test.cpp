// Upstream servers whose answers a browser must not see as they are: fields that would break the
// browser's head are dropped, oversized heads and protocol switches become 502 (the endpoint is
// reported and a request without a body is retried on the next one).

#include <gtest/gtest.h>

#include "curl_client/transfer_pool.h"
#include "tests/proxy/proxy_test_env.h"

namespace lumora::test {
namespace {

using FaultyUpstreamTest = ProxyTest;

constexpr const char* kStore = "store.steampowered.com";

TEST_F(FaultyUpstreamTest, FieldValuesWithLineBreaksOrNulAreNeverRelayed) {
    first->SetDefault({.Status = 200,
                       .Headers = {{"X-Before", "1"},
                                   {"X-Bare-CR", "a\rSet-Cookie: injected=1"},
                                   {"X-After", "2"}},
                       .Body = "ok"});
    BrowserConnection browser(*ca);
    browser.Send(RequestText("GET", kStore, "/"));
    const auto response = browser.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 200);
    EXPECT_EQ(FieldValues(*response, "X-Before"), std::vector<std::string>{"1"});
    EXPECT_EQ(FieldValues(*response, "X-After"), std::vector<std::string>{"2"});
    EXPECT_TRUE(FieldValues(*response, "X-Bare-CR").empty());
    EXPECT_TRUE(FieldValues(*response, "X-Nul").empty());
    EXPECT_TRUE(FieldValues(*response, "Set-Cookie").empty());
    EXPECT_EQ(response->body(), "ok");
    // The framing held: the connection carries the next exchange.
    browser.Send(RequestText("GET", kStore, "/next"));
    EXPECT_TRUE(browser.Read());

    // libcurl itself refuses a head with NUL: an upstream failure, never relayed.
    first->SetDefault({.Status = 200, .Headers = {{"X-Nul", std::string("a\0b", 3)}}});
    browser.Send(RequestText("POST", kStore, "/form", {}, "a=1"));
    const auto refused = browser.Read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->result_int(), 502);
    EXPECT_TRUE(FieldValues(*refused, "X-Nul").empty());
}

TEST_F(FaultyUpstreamTest, OversizedHeadsAndUnexpectedInterimAnswersBecome502) {
    HeaderList manyFields;
    for (int i = 0; i < 10000; ++i) manyFields.emplace_back("X-F" + std::to_string(i), "v");
    const HeaderList hugeField = {{"X-Huge", std::string(70 * 1024, 'h')}};
    struct Case {
        const char* name;
        Behaviour faulty;
    };
    const Case cases[] = {
        {"10,000 fields", {.Status = 200, .Headers = manyFields, .Body = "x"}},
        {"a 70 KiB field", {.Status = 200, .Headers = hugeField, .Body = "x"}},
        {"101 Switching Protocols",
         {.Status = 101, .Headers = {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}}},
        {"102 before the answer", {.Status = 200, .Body = "x", .Interim = {{102, {}}}}},
        {"101 before the answer", {.Status = 200, .Body = "x", .Interim = {{101, {}}}}},
    };
    second->SetDefault({.Status = 200, .Body = "healthy"});
    // The log files are open from the first exchange on.
    ASSERT_TRUE(Exchange(RequestText("GET", kStore, "/warm")));
    WaitForIdleUpstreams();
    TransferPool::Shared().Clear();
    const std::size_t baseline = OpenDescriptors();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        first->SetDefault(c.faulty);
        UseEndpoints(kStore, {"127.0.0.2", "127.0.0.3"});
        const std::size_t secondBefore = second->RequestCount();
        {
            // A POST is never sent twice: the browser gets the 502.
            BrowserConnection browser(*ca);
            browser.Send(RequestText("POST", kStore, "/form", {}, "a=1"));
            const auto response = browser.Read();
            ASSERT_TRUE(response);
            EXPECT_EQ(response->result_int(), 502);
            EXPECT_EQ(second->RequestCount(), secondBefore);
            // The connection still serves.
            browser.Send(RequestText("GET", kStore, "/again"));
            EXPECT_TRUE(browser.Read());
        }
        // The faulty endpoint was reported, the healthy one answered the GET.
        EXPECT_EQ(selector->GetEndpoints(kStore),
                  (std::vector<std::string>{"127.0.0.3", "127.0.0.2"}));
        // Nothing is left open once the pooled upstream connections are let go.
        WaitForIdleUpstreams(2);  // one transfer handle for each endpoint
        TransferPool::Shared().Clear();
        EXPECT_LE(WaitForDescriptors(baseline), baseline);
    }
    {
        SCOPED_TRACE("a GET moves on to the next endpoint");
        first->SetDefault(cases[0].faulty);
        UseEndpoints(kStore, {"127.0.0.2", "127.0.0.3"});
        const auto response = Exchange(RequestText("GET", kStore, "/page"));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body(), "healthy");
    }
    StopProxy();
    for (const char* cause : {"上游应答头超过 256 个字段", "上游应答头超过 64 KiB",
                              "上游返回了意外的 101 应答", "上游返回了意外的 102 应答"}) {
        bool logged = false;
        for (const auto& message : LogMessages(LogChannel::App)) {
            logged |= message.find(cause) != std::string::npos;
        }
        EXPECT_TRUE(logged) << cause;
    }
}

}  // namespace
}  // namespace lumora::test
