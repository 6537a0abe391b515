// The listener and the connection loop: keep-alive, response framing, limits, broken clients,
// Stop and restart. The browser side speaks raw HTTP/1.x over TLS to see exactly what the proxy
// writes; upstream answers come from loopback TLS servers.

#include "proxy/proxy_server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/write.hpp>
#include <filesystem>
#include <future>

#include "tests/proxy/proxy_test_env.h"

namespace lumora::test {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

using ProxyListenerTest = ProxyTest;

constexpr const char* kStore = "store.steampowered.com";

std::vector<std::string> Errors(const std::vector<std::string>& messages) {
    std::vector<std::string> errors;
    for (const auto& message : messages) {
        if (message.find("失败") != std::string::npos) errors.push_back(message);
    }
    return errors;
}

TEST_F(ProxyListenerTest, KeepsTheConnectionExactlyWhenTheRequestAsksForIt) {
    struct Case {
        std::string version;
        std::vector<std::string> lines;
        bool keepAlive;
    };
    const Case cases[] = {
        {"HTTP/1.1", {}, true},
        {"HTTP/1.1", {"Connection: close"}, false},
        {"HTTP/1.1", {"Connection: Keep-Alive, Close"}, false},
        {"HTTP/1.0", {}, false},
        {"HTTP/1.0", {"Connection: keep-alive"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version + (c.lines.empty() ? "" : " " + c.lines.front()));
        BrowserConnection browser(*ca);
        browser.Send(RequestText("GET", kStore, "/first", c.lines, {}, c.version));
        const auto response = browser.Read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->version(), 11);
        EXPECT_EQ(response->result_int(), 200);
        const auto connection = FieldValues(*response, "Connection");
        if (c.keepAlive) {
            EXPECT_TRUE(connection.empty() || connection == std::vector<std::string>{"keep-alive"});
            browser.Send(RequestText("GET", kStore, "/second", c.lines, {}, c.version));
            const auto next = browser.Read();
            ASSERT_TRUE(next);
            EXPECT_EQ(next->result_int(), 200);
        } else {
            EXPECT_EQ(connection, std::vector<std::string>{"close"});
            EXPECT_TRUE(browser.SeesEnd());
        }
    }
}

TEST_F(ProxyListenerTest, AnswerWithoutLengthGoesChunkedOrEndsWithTheConnection) {
    std::string body;
    for (int i = 0; body.size() < 70000; ++i) body += std::to_string(i) + ",";
    first->SetDefault({.Status = 200,
                       .Headers = {{"Connection", "keep-alive"},
                                   {"Keep-Alive", "timeout=5"},
                                   {"Trailer", "X-Sum"},
                                   {"Content-Type", "text/html"}},
                       .Body = body,
                       .Chunked = true});
    const auto checkFields = [](const BrowserResponse& response) {
        EXPECT_TRUE(FieldValues(response, "Content-Length").empty());
        EXPECT_TRUE(FieldValues(response, "Keep-Alive").empty());
        EXPECT_TRUE(FieldValues(response, "Trailer").empty());
        EXPECT_EQ(FieldValues(response, "Content-Type"), std::vector<std::string>{"text/html"});
    };
    {
        SCOPED_TRACE("HTTP/1.1: chunked, the connection stays");
        BrowserConnection browser(*ca);
        browser.Send(RequestText("GET", kStore, "/big"));
        const auto response = browser.Read();
        ASSERT_TRUE(response);
        checkFields(*response);
        EXPECT_EQ(FieldValues(*response, "Transfer-Encoding"), std::vector<std::string>{"chunked"});
        EXPECT_TRUE(FieldValues(*response, "Connection").empty());
        EXPECT_EQ(response->body(), body);
        browser.Send(RequestText("GET", kStore, "/again"));
        const auto again = browser.Read();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->body(), body);
    }
    {
        SCOPED_TRACE("HTTP/1.0: the end of the connection ends the body");
        BrowserConnection browser(*ca);
        browser.Send(
            RequestText("GET", kStore, "/big", {"Connection: keep-alive"}, {}, "HTTP/1.0"));
        const auto response = browser.Read();
        ASSERT_TRUE(response);
        checkFields(*response);
        EXPECT_TRUE(FieldValues(*response, "Transfer-Encoding").empty());
        EXPECT_EQ(FieldValues(*response, "Connection"), std::vector<std::string>{"close"});
        EXPECT_EQ(response->body(), body);
        EXPECT_TRUE(browser.SeesEnd());
    }
}

TEST_F(ProxyListenerTest, DeclaredLengthIsPassedOn) {
    first->SetDefault({.Status = 200, .Body = std::string(70000, 'y')});
    const auto response = Exchange(RequestText("GET", kStore, "/sized"));
    ASSERT_TRUE(response);
    EXPECT_EQ(FieldValues(*response, "Content-Length"), std::vector<std::string>{"70000"});
    EXPECT_TRUE(FieldValues(*response, "Transfer-Encoding").empty());
    EXPECT_EQ(response->body(), std::string(70000, 'y'));
}

TEST_F(ProxyListenerTest, BodylessStatusesGoOutWithoutContentLength) {
    for (const int status : {304, 204}) {
        SCOPED_TRACE(status);
        first->SetDefault({.Status = status, .Headers = {{"ETag", "\"v1\""}}});
        BrowserConnection browser(*ca);
        browser.Send(RequestText("GET", kStore, "/cached"));
        const auto response = browser.Read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->result_int(), status);
        EXPECT_TRUE(FieldValues(*response, "Content-Length").empty());
        EXPECT_TRUE(FieldValues(*response, "Transfer-Encoding").empty());
        EXPECT_EQ(FieldValues(*response, "ETag"), std::vector<std::string>{"\"v1\""});
        // The framing is right: the connection carries the next exchange.
        first->SetDefault({.Status = 200, .Body = "next"});
        browser.Send(RequestText("GET", kStore, "/next"));
        const auto next = browser.Read();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->body(), "next");
    }
}

TEST_F(ProxyListenerTest, HeadAnswerStatesTheUpstreamLength) {
    first->SetDefault({.Status = 200, .Body = std::string(5000, 'x')});
    BrowserConnection browser(*ca);
    browser.Send(RequestText("HEAD", kStore, "/download"));
    const auto head = browser.Read(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->result_int(), 200);
    EXPECT_EQ(FieldValues(*head, "Content-Length"), std::vector<std::string>{"5000"});
    EXPECT_EQ(first->Requests().back().Method, "HEAD");
    // No body followed: the next answer is read cleanly from the same connection.
    browser.Send(RequestText("GET", kStore, "/download"));
    const auto get = browser.Read();
    ASSERT_TRUE(get);
    EXPECT_EQ(FieldValues(*get, "Content-Length"), std::vector<std::string>{"5000"});
    EXPECT_EQ(get->body().size(), 5000u);
}

TEST_F(ProxyListenerTest, RepeatedFieldsKeepTheirOrderAndSpelling) {
    first->SetDefault({.Status = 200,
                       .Headers = {{"Set-Cookie", "a=1; Path=/"},
                                   {"X-MiXed-Case", "kept"},
                                   {"Set-Cookie", "b=2; Secure"},
                                   {"Set-Cookie", "c=3; HttpOnly"}},
                       .Body = "ok"});
    const auto response = Exchange(RequestText("GET", kStore, "/cookies"));
    ASSERT_TRUE(response);
    EXPECT_EQ(FieldValues(*response, "Set-Cookie"),
              (std::vector<std::string>{"a=1; Path=/", "b=2; Secure", "c=3; HttpOnly"}));
    bool spelled = false;
    for (const auto& field : *response) spelled |= field.name_string() == "X-MiXed-Case";
    EXPECT_TRUE(spelled);
}

TEST_F(ProxyListenerTest, PipelinedRequestsAreAnsweredInOrder) {
    first->SetHandler([](const RecordedRequest& request) {
        return Behaviour{.Status = 200, .Body = request.Target};
    });
    BrowserConnection browser(*ca);
    browser.Send(RequestText("GET", kStore, "/one") + RequestText("GET", kStore, "/two") +
                 RequestText("GET", kStore, "/three"));
    for (const char* target : {"/one", "/two", "/three"}) {
        const auto response = browser.Read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body(), target);
    }
}

TEST_F(ProxyListenerTest, RequestsNearTheLimitsAreServed) {
    // A header block near the limit and a body of a few MiB are fine (over them: see
    // hostile_requests_test.cpp).
    const std::string body(3 * 1024 * 1024, 'b');
    first->SetHandler([](const RecordedRequest& request) {
        return Behaviour{.Status = 200, .Body = std::to_string(request.Body.size())};
    });
    const auto response = Exchange(
        RequestText("POST", kStore, "/upload", {"X-Filler: " + std::string(7000, 'a')}, body));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), std::to_string(body.size()));
    EXPECT_EQ(first->RequestCount(), 1u);
    StopProxy();
    EXPECT_TRUE(Errors(LogMessages(LogChannel::App)).empty());
}

TEST_F(ProxyListenerTest, BrokenClientsDoNotDisturbTheNextOne) {
    asio::io_context io;
    const asio::ip::tcp::endpoint proxyAddress(asio::ip::make_address_v4("127.0.0.1"), kProxyPort);
    // Plain text instead of a TLS handshake: the proxy hangs up.
    asio::ip::tcp::socket garbage(io);
    garbage.connect(proxyAddress);
    asio::write(garbage, asio::buffer(std::string_view("GET / HTTP/1.1\r\n\r\n")));
    // The first bytes of a TLS record, then silence: the handshake stays unfinished.
    asio::ip::tcp::socket halfHandshake(io);
    halfHandshake.connect(proxyAddress);
    asio::write(halfHandshake, asio::buffer(std::string_view("\x16\x03\x01\x02\x00\x01", 6)));
    // A client that connects and never sends anything.
    asio::ip::tcp::socket silent(io);
    silent.connect(proxyAddress);

    char byte;
    boost::system::error_code error;
    garbage.read_some(asio::buffer(&byte, 1), error);
    EXPECT_TRUE(error);

    first->SetDefault({.Status = 200, .Body = "fine"});
    const auto response = Exchange(RequestText("GET", kStore, "/"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), "fine");
    StopProxy();  // also interrupts the unfinished handshakes
    EXPECT_TRUE(Errors(LogMessages(LogChannel::App)).empty());
}

TEST_F(ProxyListenerTest, StopClosesIdleKeepAliveConnectionsQuietly) {
    BrowserConnection one(*ca);
    BrowserConnection two(*ca, "steamcommunity.com");
    one.Send(RequestText("GET", kStore, "/"));
    two.Send(RequestText("GET", "steamcommunity.com", "/"));
    ASSERT_TRUE(one.Read());
    ASSERT_TRUE(two.Read());

    proxy->Stop();  // must not wait for the idle browsers
    EXPECT_TRUE(one.SeesEnd());
    EXPECT_TRUE(two.SeesEnd());
    asio::io_context io;
    asio::ip::tcp::socket late(io);
    boost::system::error_code error;
    late.connect({asio::ip::make_address_v4("127.0.0.1"), kProxyPort}, error);
    EXPECT_EQ(error, asio::error::connection_refused);

    StopProxy();
    const auto messages = LogMessages(LogChannel::App);
    EXPECT_TRUE(Errors(messages).empty());
    EXPECT_EQ(messages.back(), "原生 HTTPS 反向代理已停止");
}

TEST_F(ProxyListenerTest, StopAbortsARequestInFlightWithoutBlamingOrRetrying) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    first->SetHandler([released](const RecordedRequest&) {
        released.wait();
        return Behaviour{.Drop = true};
    });
    BrowserConnection browser(*ca);
    browser.Send(RequestText("GET", kStore, "/slow"));
    ASSERT_TRUE(first->WaitForRequests(1));

    proxy->Stop();
    proxy.reset();  // returns only once the connection thread is done with the selector
    release.set_value();
    // The transfer was ended by the stop, not by the endpoint: nothing is reported.
    EXPECT_EQ(selector->GetEndpoints(kStore), (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));
    // The browser is gone: a stopping proxy tries no further endpoint.
    EXPECT_EQ(second->RequestCount(), 0u);
    EXPECT_TRUE(browser.SeesEnd());
    EXPECT_TRUE(Errors(LogMessages(LogChannel::App)).empty());
}

TEST_F(ProxyListenerTest, ConnectionsIdleOrSilentPastTheirLimitAreClosed) {
    proxy->Stop();
    proxy->SetTimeouts({.Handshake = std::chrono::milliseconds(300),
                        .Idle = std::chrono::milliseconds(300),
                        .Progress = std::chrono::milliseconds(300)});
    std::vector<std::string> names;
    for (const auto& rule : config->Domains) names.push_back(rule.Host);
    proxy->Start(ca->ServerContext(names));

    // A kept-alive connection after its answer, and one that never starts its TLS handshake.
    BrowserConnection idle(*ca);
    idle.Send(RequestText("GET", kStore, "/"));
    ASSERT_TRUE(idle.Read());
    asio::io_context io;
    asio::ip::tcp::socket silent(io);
    silent.connect({asio::ip::make_address_v4("127.0.0.1"), kProxyPort});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(idle.SeesEnd());
    char byte;
    boost::system::error_code error;
    silent.read_some(asio::buffer(&byte, 1), error);
    EXPECT_TRUE(error);
    // Closed by the limits, not by the end of the test.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_TRUE(Errors(LogMessages(LogChannel::App)).empty());
    // A new connection is served as usual.
    EXPECT_TRUE(Exchange(RequestText("GET", kStore, "/after")));
}

TEST_F(ProxyListenerTest, TargetsOtherThanAPathAreRefusedWithoutGoingUpstream) {
    const std::string requests[] = {
        "GET @127.0.0.5:8443/x HTTP/1.1\r\nHost: store.steampowered.com\r\n\r\n",
        "GET :8443/x HTTP/1.1\r\nHost: store.steampowered.com\r\n\r\n",
        "GET https://store.steampowered.com/ HTTP/1.1\r\nHost: store.steampowered.com\r\n\r\n",
        "OPTIONS * HTTP/1.1\r\nHost: store.steampowered.com\r\n\r\n",
        "CONNECT store.steampowered.com:443 HTTP/1.1\r\nHost: store.steampowered.com\r\n\r\n",
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(request);
        BrowserConnection browser(*ca);
        browser.Send(request);
        const auto response = browser.Read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->result_int(), 400);
        EXPECT_EQ(FieldValues(*response, "Connection"), std::vector<std::string>{"close"});
        EXPECT_TRUE(browser.SeesEnd());
    }
    EXPECT_EQ(first->ConnectionCount() + second->ConnectionCount(), 0u);
    EXPECT_EQ(selector->GetEndpoints(kStore), (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));
    EXPECT_TRUE(Exchange(RequestText("GET", kStore, "/fine")));
}

TEST_F(ProxyListenerTest, RunningOutOfDescriptorsNeitherSpinsNorFloodsTheLog) {
    ASSERT_TRUE(Exchange(RequestText("GET", kStore, "/warm")));
    std::size_t open = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++open;
    }
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit lowered = original;
    lowered.rlim_cur = open + 16;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    // Connections the proxy cannot take: they wait in the backlog while accept fails.
    asio::io_context io;
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> clients;
    for (int i = 0; i < 14; ++i) {
        auto client = std::make_unique<asio::ip::tcp::socket>(io);
        boost::system::error_code error;
        client->connect({asio::ip::make_address_v4("127.0.0.1"), kProxyPort}, error);
        if (error) break;
        clients.push_back(std::move(client));
    }
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    const auto cpu = [](const rusage& usage) {
        return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    };
    // A busy loop would use the whole 1.5 s.
    EXPECT_LT(cpu(after) - cpu(before), std::chrono::milliseconds(500));
    clients.clear();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
    std::size_t failures = 0;
    for (const auto& message : LogMessages(LogChannel::App)) {
        if (message.starts_with("接收本地连接失败")) ++failures;
    }
    EXPECT_GE(failures, 1u);
    EXPECT_LE(failures, 3u);
    EXPECT_TRUE(Exchange(RequestText("GET", kStore, "/after")));
}

TEST_F(ProxyListenerTest, StopThenStartListensAgain) {
    {
        // An idle browser at Stop time leaves the proxy's side of its connection waiting out
        // its close; the next Start must bind all the same.
        BrowserConnection idle(*ca);
        idle.Send(RequestText("GET", kStore, "/"));
        ASSERT_TRUE(idle.Read());
        proxy->Stop();
        EXPECT_TRUE(idle.SeesEnd());
    }
    proxy->Start(ca->ServerContext({kStore}));
    first->SetDefault({.Status = 200, .Body = "again"});
    const auto response = Exchange(RequestText("GET", kStore, "/"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), "again");

    StopProxy();
    std::vector<std::string> lifecycle;
    for (const auto& message : LogMessages(LogChannel::App)) {
        if (message.starts_with("原生 HTTPS")) lifecycle.push_back(message);
    }
    EXPECT_EQ(lifecycle, (std::vector<std::string>{
                             "原生 HTTPS 反向代理已监听 127.0.0.1:443",
                             "原生 HTTPS 反向代理已停止",
                             "原生 HTTPS 反向代理已监听 127.0.0.1:443",
                             "原生 HTTPS 反向代理已停止",
                         }));
}

TEST_F(ProxyListenerTest, StartOnABusyPortRaisesTheBindError) {
    ProxyServer other(*config, *selector, *logger, kProxyPort);
    try {
        other.Start(ca->ServerContext({kStore}));
        FAIL() << "Start succeeded on a busy port";
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), asio::error::address_in_use);
        EXPECT_NE(std::string(error.what()).find("bind"), std::string::npos) << error.what();
    }
    other.Stop();
    // The running proxy is unaffected.
    EXPECT_TRUE(Exchange(RequestText("GET", kStore, "/")));
}

TEST_F(ProxyListenerTest, EmptyResponseIsAnEmptyPlainTextAnswer) {
    const HttpResponseData response = proxy->EmptyResponse(502);
    EXPECT_EQ(response.StatusCode, 502);
    EXPECT_EQ(response.Headers, (HeaderList{{"Content-Type", "text/plain; charset=utf-8"}}));
    EXPECT_TRUE(response.Body.empty());
    EXPECT_FALSE(response.ReusedConnection);

    // On the wire (a POST whose only endpoint refuses the connection gets it).
    UseEndpoints(kStore, {"127.0.0.9"});
    BrowserConnection browser(*ca);
    browser.Send(RequestText("POST", kStore, "/cart", {}, "item=1"));
    const auto wire = browser.Read();
    ASSERT_TRUE(wire);
    EXPECT_EQ(wire->result_int(), 502);
    EXPECT_EQ(FieldValues(*wire, "Content-Length"), std::vector<std::string>{"0"});
    EXPECT_EQ(FieldValues(*wire, "Content-Type"),
              std::vector<std::string>{"text/plain; charset=utf-8"});
    EXPECT_TRUE(wire->body().empty());
    // A local answer keeps the connection open like any other.
    browser.Send(RequestText("GET", "unknown.example", "/"));
    const auto next = browser.Read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->result_int(), 421);
}

}  // namespace
}  // namespace lumora::test
