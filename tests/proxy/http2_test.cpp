// Browsers that speak HTTP/2 to the proxy: every stream follows the rules of an HTTP/1.1
// request (whitelist, Host, hop-by-hop fields, limits, 502), streams run side by side on one
// connection, a reset stream ends its upstream exchange without blaming the endpoint, abuse ends
// the connection with GOAWAY after a bounded amount of work, and a stop says GOAWAY. Real
// clients (curl, nghttp) and a client of our own (nghttp2 and raw frames) talk to the real proxy.
// An endpoint that speaks HTTP/2 carries the browser's streams on one upstream connection.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "base/text.h"
#include "files/app_files.h"
#include "http/upstream_sockets.h"
#include "proxy/http2_session.h"
#include "tests/proxy/http2_test_client.h"
#include "tests/proxy/proxy_test_env.h"
#include "tests/support/child_process.h"
#include "tests/support/h2_test_server.h"

namespace lumora::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kStore = "store.steampowered.com";

std::string RandomBytes(std::size_t size) {
    std::mt19937 random(11);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

std::optional<std::string> Field(const HeaderList& fields, std::string_view name) {
    for (const auto& [key, value] : fields) {
        if (EqualsIgnoreCase(key, name)) return value;
    }
    return std::nullopt;
}

// Polls a condition that the proxy's loops make true.
bool Eventually(const std::function<bool()>& done) {
    for (int tries = 0; tries < 2000; ++tries) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

class Http2Test : public ProxyTest {
  protected:
    // Runs a command-line client to the end; its standard output.
    std::string RunClient(const std::vector<std::string>& arguments) {
        const auto output = folders->Root() / "client.out";
        ChildProcess child(arguments, {"PATH=/usr/bin:/bin"}, output,
                           folders->Root() / "client.err");
        EXPECT_TRUE(child.Started());
        EXPECT_EQ(child.Wait(), 0) << child.ErrorOutput();
        return child.Output();
    }
    std::string Bundle() const { return (folders->AppDir() / "cacert.pem").string(); }
};

TEST_F(Http2Test, EveryStreamFollowsTheForwardingRules) {
    first->SetHandler([](const RecordedRequest& request) {
        if (request.Target == "/chunked") {
            return Behaviour{.Headers = {{"Keep-Alive", "timeout=5"}, {"X-Kept", "yes"}},
                             .Body = "chunked body",
                             .Chunked = true};
        }
        if (request.Target == "/cookies") {
            return Behaviour{
                .Headers = {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"Set-Cookie", "c=3"}}};
        }
        return Behaviour{.Body = "echo:" + request.Body};
    });
    UseEndpoints("help.steampowered.com", {"127.0.0.9"});  // nothing listens there

    Http2Client browser(*ca, kProxyPort);
    ASSERT_EQ(browser.Protocol(), "h2");
    const std::string secret(kSecret);
    const auto plain = browser.Request(
        "GET", "store.steampowered.com:8443", "/app/1?q=" + secret,
        {{"cookie", "a=" + secret}, {"cookie", "b=2"}, {"te", "trailers"}, {"x-custom", secret}});
    const auto post = browser.Request("POST", kStore, "/post", {}, "body-" + secret);
    const auto chunked = browser.Request("GET", kStore, "/chunked");
    const auto cookies = browser.Request("GET", kStore, "/cookies");
    const auto head = browser.Request("HEAD", kStore, "/app/1");
    const auto community = browser.Request("GET", "steamcommunity.com", "/id/x");
    const auto foreign = browser.Request("GET", "example.com", "/");
    const auto unreachable = browser.Request("GET", "help.steampowered.com", "/");
    ASSERT_TRUE(browser.RunUntil([&] {
        for (const auto& [id, answer] : browser.answers) {
            if (!answer.closed) return false;
        }
        return true;
    }));

    EXPECT_EQ(browser.answers[plain].status, 200);
    EXPECT_EQ(browser.answers[plain].body, "echo:");
    EXPECT_EQ(browser.answers[post].body, "echo:body-" + secret);
    EXPECT_EQ(browser.answers[chunked].body, "chunked body");
    EXPECT_EQ(Field(browser.answers[chunked].headers, "x-kept"), "yes");
    EXPECT_FALSE(Field(browser.answers[chunked].headers, "keep-alive"));
    int setCookies = 0;
    for (const auto& [name, value] : browser.answers[cookies].headers) {
        setCookies += name == "set-cookie";
    }
    EXPECT_EQ(setCookies, 3);
    EXPECT_EQ(browser.answers[head].status, 200);
    EXPECT_EQ(browser.answers[head].body, "");
    EXPECT_EQ(browser.answers[community].status, 200);
    EXPECT_EQ(browser.answers[foreign].status, 421);
    EXPECT_EQ(browser.answers[unreachable].status, 502);

    bool sawPlain = false;
    for (const auto& request : first->Requests()) {
        // Host comes from :authority without its port, as the rule names it.
        if (request.Target.starts_with("/app/1?q=")) {
            sawPlain = true;
            EXPECT_EQ(request.Header("Host"), kStore);
            EXPECT_EQ(request.HeaderCount("Host"), 1u);
            EXPECT_EQ(request.Header("Cookie"), "a=" + secret + "; b=2");
            EXPECT_EQ(request.Header("x-custom"), secret);
            EXPECT_FALSE(request.Header("te"));
        }
        if (request.Target == "/id/x") {
            EXPECT_EQ(request.Header("Host"), "steamcommunity.com");
        }
    }
    EXPECT_TRUE(sawPlain);
}

TEST_F(Http2Test, OversizedHeaderListIsAnswered431AndTheConnectionGoesOn) {
    Http2Client browser(*ca, kProxyPort);
    const auto big = browser.Request("GET", kStore, "/", {{"x-big", std::string(9000, 'a')}});
    ASSERT_TRUE(browser.RunUntilAnswered(big));
    EXPECT_EQ(browser.answers[big].status, 431);
    const auto next = browser.Request("GET", kStore, "/");
    ASSERT_TRUE(browser.RunUntilAnswered(next));
    EXPECT_EQ(browser.answers[next].status, 200);
    EXPECT_EQ(first->RequestCount(), 1u);
}

TEST_F(Http2Test, UploadsOneAfterAnotherAreBoundedOnlyWhileTheyAreHeld) {
    // Together over the connection's bound for bodies held at once, each well under it.
    const std::string body(24 << 20, 'u');
    Http2Client browser(*ca, kProxyPort);
    for (int upload = 0; upload < 3; ++upload) {
        const auto stream = browser.Request("POST", kStore, "/upload", {}, body);
        ASSERT_TRUE(browser.RunUntilAnswered(stream));
        EXPECT_EQ(browser.answers[stream].status, 200) << upload;
    }
    ASSERT_EQ(first->RequestCount(), 3u);
    EXPECT_EQ(first->Requests().back().Body.size(), body.size());
}

TEST_F(Http2Test, CurlAndNghttpCarryManyStreamsOverOneConnection) {
    first->SetDefault({.Body = "ok\n"});
    std::vector<std::string> curl = {"/usr/bin/curl",
                                     "--http2",
                                     "-sS",
                                     "--cacert",
                                     Bundle(),
                                     "--resolve",
                                     "store.steampowered.com:8443:127.0.0.1",
                                     "-Z",
                                     "--parallel-immediate",
                                     "--parallel-max",
                                     "50",
                                     "-w",
                                     "%{http_version} %{response_code}\\n"};
    for (int index = 0; index < 50; ++index) {
        curl.push_back("https://store.steampowered.com:8443/item/" + std::to_string(index));
    }
    const std::string output = RunClient(curl);
    std::size_t answered = 0;
    for (std::size_t at = output.find("2 200"); at != std::string::npos;
         at = output.find("2 200", at + 1)) {
        ++answered;
    }
    EXPECT_EQ(answered, 50u) << output;

    // nghttp: 100 streams at once on one connection (the proxy's limit), all answered.
    RunClient({"/usr/bin/nghttp", "-n", "-m", "100", "-H", ":authority: store.steampowered.com",
               "https://127.0.0.1:8443/many"});
    EXPECT_EQ(first->RequestCount(), 150u);
}

TEST_F(Http2Test, LargeBodyReachesASlowReaderWhole) {
    const std::string body = RandomBytes(12 << 20);
    first->SetDefault({.Body = body});
    const auto saved = folders->Root() / "body.bin";
    RunClient({"/usr/bin/curl", "--http2", "-sS", "--cacert", Bundle(), "--resolve",
               "store.steampowered.com:8443:127.0.0.1", "--limit-rate", "6M", "-o", saved.string(),
               "https://store.steampowered.com:8443/big"});
    EXPECT_TRUE(ReadTextFile(saved) == body);
}

TEST_F(Http2Test, ResetStreamEndsItsUpstreamExchangeWithoutBlame) {
    first->SetDefault({.Body = RandomBytes(200000), .TrickleBytes = 4000, .TricklePause = 100ms});
    Http2Client browser(*ca, kProxyPort);
    const auto stream = browser.Request("GET", kStore, "/big");
    ASSERT_TRUE(browser.RunUntil([&] { return !browser.answers[stream].body.empty(); }));
    browser.Reset(stream);
    // The upstream connection of the cancelled exchange is closed, not kept.
    EXPECT_TRUE(Eventually([] { return upstream_sockets::Count() == 0; }));
    EXPECT_EQ(selector->GetEndpoints(kStore).front(), "127.0.0.2");
    for (const auto& message : LogMessages(LogChannel::App)) {
        EXPECT_EQ(message.find("上游连接失败"), std::string::npos) << message;
    }
    first->SetDefault({.Body = "after"});
    const auto next = browser.Request("GET", kStore, "/next");
    ASSERT_TRUE(browser.RunUntilAnswered(next));
    EXPECT_EQ(browser.answers[next].body, "after");
}

TEST_F(Http2Test, FloodsEndTheConnectionWithGoawayAfterBoundedWork) {
    {
        SCOPED_TRACE("streams opened and reset at once");
        Http2Client browser(*ca, kProxyPort);
        std::string flood;
        constexpr int kStreams = 5000;
        for (int index = 0; index < kStreams; ++index) {
            const std::int32_t id = 2 * index + 1;
            flood += Http2Client::Frame(NGHTTP2_HEADERS,
                                        NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, id,
                                        Http2Client::GetBlock(kStore, "/"));
            flood += Http2Client::Frame(NGHTTP2_RST_STREAM, 0, id, std::string("\0\0\0\x08", 4));
        }
        browser.SendRaw(flood);
        browser.ReadRawUntilEnd();
        EXPECT_TRUE(browser.goaway);
        EXPECT_EQ(browser.goawayCode, NGHTTP2_ENHANCE_YOUR_CALM);
        // Work stopped after about the budget of resets, not after the 5000 streams sent.
        EXPECT_LE(browser.goawayLastStream, 2 * (Http2Session::kResetBudget + 1) + 1);
        EXPECT_LE(first->RequestCount(), static_cast<std::size_t>(Http2Session::kResetBudget));
    }
    {
        SCOPED_TRACE("a header block continued without end");
        Http2Client browser(*ca, kProxyPort);
        std::string flood = Http2Client::Frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_NONE, 1,
                                               Http2Client::GetBlock(kStore, "/"));
        for (int index = 0; index < 10000; ++index) {
            flood += Http2Client::Frame(NGHTTP2_CONTINUATION, NGHTTP2_FLAG_NONE, 1,
                                        std::string("\x00\x01x\x01y", 5));
        }
        browser.SendRaw(flood);
        browser.ReadRawUntilEnd();
        EXPECT_TRUE(browser.goaway);
        EXPECT_NE(browser.goawayCode, NGHTTP2_NO_ERROR);
    }
    EXPECT_EQ(first->RequestCount(), 0u);
    // The proxy still serves others.
    Http2Client browser(*ca, kProxyPort);
    const auto stream = browser.Request("GET", kStore, "/");
    ASSERT_TRUE(browser.RunUntilAnswered(stream));
    EXPECT_EQ(browser.answers[stream].status, 200);
}

TEST_F(Http2Test, StopWithOpenStreamsSaysGoawayAndEnds) {
    first->SetDefault({.Body = "late", .Delay = 20s});
    Http2Client browser(*ca, kProxyPort);
    const auto waiting = browser.Request("GET", kStore, "/slow");
    const auto other = browser.Request("GET", kStore, "/slow2");
    browser.RunUntil([&] { return true; });  // sends the requests
    ASSERT_TRUE(first->WaitForRequests(2));
    proxy->Stop();
    browser.RunUntil([] { return false; });
    EXPECT_TRUE(browser.goaway);
    EXPECT_EQ(browser.goawayCode, NGHTTP2_NO_ERROR);
    EXPECT_NE(browser.answers[waiting].status, 200);
    EXPECT_NE(browser.answers[other].status, 200);
    StopProxy();  // every connection and exchange has ended
}

// Upstream connections opened ahead of the browser.
class WarmUpstreamTest : public ProxyTest {};

TEST_F(WarmUpstreamTest, FirstRequestFindsAnUpstreamConnectionOpenAlsoAfterReselection) {
    StopProxy();
    proxy = std::make_unique<ProxyServer>(*config, *selector, *logger, kProxyPort);
    proxy->SetWarmConnections(2);
    std::vector<std::string> names;
    for (const auto& rule : config->Domains) names.push_back(rule.Host);
    proxy->Start(ca->ServerContext(names));
    // The store and the community, two each, on every loop.
    const std::size_t expected = 2 * 2 * EventLoops::DefaultCount();
    ASSERT_TRUE(Eventually([&] { return first->ConnectionCount() >= expected; }));
    EXPECT_EQ(first->RequestCount(), 0u);

    const auto response = Exchange(RequestText("GET", kStore, "/first"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 200);
    // It came on one of the connections opened before, and the log says so.
    EXPECT_LT(first->Requests().at(0).Connection, expected);
    bool reused = false;
    for (const auto& message : LogMessages(LogChannel::Network)) {
        if (message.find("/first") != std::string::npos) reused = message.ends_with("复用连接");
    }
    EXPECT_TRUE(reused);

    // A new first endpoint is warmed too.
    UseEndpoints(kStore, {"127.0.0.3", "127.0.0.2"});
    EXPECT_TRUE(Eventually([&] { return second->ConnectionCount() >= 2; }));
    EXPECT_EQ(second->RequestCount(), 0u);
}

// The store's endpoint speaks HTTP/2 (127.0.0.5).
class Http2UpstreamTest : public Http2Test {
  protected:
    void SetUp() override {
        Http2Test::SetUp();
        if (IsSkipped()) return;
        upstream = std::make_unique<H2TestServer>(*ca, kUpstreamNames, "127.0.0.5");
        UseEndpoints(kStore, {"127.0.0.5"});
    }
    void TearDown() override {
        Http2Test::TearDown();
        upstream.reset();
    }
    std::unique_ptr<H2TestServer> upstream;
};

TEST_F(Http2UpstreamTest, BrowserStreamsShareOneUpstreamConnection) {
    upstream->SetHandler([](const RecordedRequest& request) {
        return H2Behaviour{
            .Headers = {{"x-served", "h2"}}, .Body = "served " + request.Target, .Delay = 20ms};
    });
    {
        Http2Client browser(*ca, kProxyPort);
        std::vector<std::int32_t> streams;
        const HeaderList fields = {{"cookie", std::string("id=") + std::string(kSecret)},
                                   {"x-custom", "kept"}};
        for (int index = 0; index < 40; ++index) {
            streams.push_back(browser.Request(
                "GET", kStore, "/item/" + std::to_string(index) + "?q=" + std::string(kSecret),
                fields));
        }
        ASSERT_TRUE(browser.RunUntil([&] {
            return std::all_of(streams.begin(), streams.end(),
                               [&](std::int32_t id) { return browser.answers[id].closed; });
        }));
        for (std::size_t index = 0; index < streams.size(); ++index) {
            const auto& answer = browser.answers[streams[index]];
            EXPECT_EQ(answer.status, 200);
            EXPECT_EQ(answer.body,
                      "served /item/" + std::to_string(index) + "?q=" + std::string(kSecret));
            EXPECT_EQ(Field(answer.headers, "x-served"), "h2");
        }
        EXPECT_EQ(upstream->ConnectionCount(), 1u);
        EXPECT_EQ(upstream->StreamCount(), 40u);
        for (const auto& request : upstream->Requests()) {
            EXPECT_EQ(request.Header(":authority"), kStore);
            EXPECT_EQ(request.Header("x-custom"), "kept");
            EXPECT_EQ(request.Header("cookie"), std::string("id=") + std::string(kSecret));
        }
    }

    // An HTTP/1.1 browser's requests take the same kind of connection: one, kept.
    BrowserConnection plain(*ca);
    for (int index = 0; index < 3; ++index) {
        plain.Send(RequestText("GET", kStore, "/one-by-one"));
        const auto response = plain.Read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body(), "served /one-by-one");
    }
    std::set<std::size_t> carriers;
    for (const auto& request : upstream->Requests()) {
        if (request.Target == "/one-by-one") carriers.insert(request.Connection);
    }
    EXPECT_EQ(carriers.size(), 1u);
    std::size_t reused = 0;
    for (const auto& message : LogMessages(LogChannel::Network)) {
        if (message.find("/one-by-one") != std::string::npos && message.ends_with("复用连接")) {
            ++reused;
        }
    }
    EXPECT_GE(reused, 2u);
}

TEST_F(Http2UpstreamTest, ResetBrowserStreamResetsOnlyItsUpstreamStream) {
    upstream->SetHandler([](const RecordedRequest& request) {
        if (request.Target == "/big") {
            return H2Behaviour{
                .Body = RandomBytes(200000), .TrickleBytes = 4000, .TricklePause = 100ms};
        }
        return H2Behaviour{.Body = "after"};
    });
    Http2Client browser(*ca, kProxyPort);
    const auto stream = browser.Request("GET", kStore, "/big");
    ASSERT_TRUE(browser.RunUntil([&] { return !browser.answers[stream].body.empty(); }));
    browser.Reset(stream);
    EXPECT_TRUE(upstream->WaitUntil([](const H2TestServer& s) { return s.ResetCount() >= 1; }))
        << upstream->StreamCount() << " streams, " << upstream->ConnectionCount() << " connections";
    EXPECT_EQ(upstream->ResetCount(), 1u);
    EXPECT_EQ(upstream->StreamCount(), 1u);
    EXPECT_EQ(selector->GetEndpoints(kStore).front(), "127.0.0.5");
    for (const auto& message : LogMessages(LogChannel::App)) {
        EXPECT_EQ(message.find("上游连接失败"), std::string::npos) << message;
    }
    const auto next = browser.Request("GET", kStore, "/next");
    ASSERT_TRUE(browser.RunUntilAnswered(next));
    EXPECT_EQ(browser.answers[next].body, "after");
    // The upstream connection went on and carried the next stream.
    EXPECT_EQ(upstream->ConnectionCount(), 1u);
    EXPECT_EQ(upstream->OpenConnections(), 1u);
}

TEST_F(Http2UpstreamTest, LargeBodyReachesASlowReaderWhole) {
    const std::string body = RandomBytes(12 << 20);
    // The server's threads read their own copy: the test's may be gone before they end.
    upstream->SetHandler([body](const RecordedRequest&) { return H2Behaviour{.Body = body}; });
    const auto saved = folders->Root() / "body.bin";
    RunClient({"/usr/bin/curl", "--http2", "-sS", "--cacert", Bundle(), "--resolve",
               "store.steampowered.com:8443:127.0.0.1", "--limit-rate", "6M", "-o", saved.string(),
               "https://store.steampowered.com:8443/big"});
    EXPECT_TRUE(ReadTextFile(saved) == body);
    EXPECT_EQ(upstream->ConnectionCount(), 1u);
}

}  // namespace
}  // namespace lumora::test
