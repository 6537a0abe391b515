// Forwarding through the running proxy: whitelist, request fields, login conversion, Steam
// China directory redirect, retries over endpoints, cross-origin answers and log lines. Every
// upstream request is checked as the loopback server received it.

#include <gtest/gtest.h>

#include <regex>

#include "base/text.h"
#include "proxy/forwarding_rules.h"
#include "tests/proxy/proxy_test_env.h"

namespace lumora::test {
namespace {

using ForwardingTest = ProxyTest;

constexpr const char* kStore = "store.steampowered.com";
constexpr const char* kCommunity = "steamcommunity.com";
constexpr const char* kLogin = "login.steampowered.com";
constexpr const char* kWebApi = "api.steampowered.com";
constexpr const char* kStoreSni = "steamstore-a.akamaihd.net";

std::string WithSecret(std::string_view text) {
    return std::string(text) + std::string(kSecret);
}

std::vector<std::string> Matching(const std::vector<std::string>& messages,
                                  std::string_view prefix) {
    std::vector<std::string> found;
    for (const auto& message : messages) {
        if (message.starts_with(prefix)) found.push_back(message);
    }
    return found;
}

// "转发 <request> -> <status>，<n> ms，<connection>" with any duration.
bool IsForwardLine(const std::string& message, const std::string& request, int status,
                   const std::string& connection) {
    const std::string prefix = "转发 " + request + " -> " + std::to_string(status) + "，";
    const std::string suffix = " ms，" + connection;
    if (!message.starts_with(prefix) || !message.ends_with(suffix)) return false;
    const std::string digits =
        message.substr(prefix.size(), message.size() - prefix.size() - suffix.size());
    return !digits.empty() && std::regex_match(digits, std::regex("[0-9]+"));
}

TEST_F(ForwardingTest, HostsOutsideTheWhitelistGet421) {
    const std::string requests[] = {
        RequestText("GET", "example.org", "/"),
        // Listed, but not intercepted.
        RequestText("GET", "api.steamchina.com", "/ISteamDirectory/GetCMList/v1/"),
        "GET / HTTP/1.1\r\n\r\n",
        RequestText("GET", "store.steampowered.com.example.org", "/"),
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(request);
        const auto response = Exchange(request);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->result_int(), 421);
        EXPECT_EQ(FieldValues(*response, "Content-Type"),
                  std::vector<std::string>{"text/plain; charset=utf-8"});
        EXPECT_TRUE(response->body().empty());
    }
    EXPECT_EQ(first->RequestCount() + second->RequestCount() + china->RequestCount(), 0u);
    EXPECT_TRUE(LogMessages(LogChannel::Network).empty());
}

TEST_F(ForwardingTest, RequestGoesUpstreamWithItsFieldsMinusHopByHopOnes) {
    BrowserConnection browser(*ca);
    browser.Send("POST /cart/add?token=" + WithSecret("") +
                 " HTTP/1.1\r\n"
                 "Host: Store.SteamPowered.com:443\r\n"
                 "Connection: keep-alive\r\n"
                 "Keep-Alive: timeout=5\r\n"
                 "TE: trailers\r\n"
                 "Proxy-Authorization: Basic " +
                 WithSecret("") +
                 "\r\n"
                 "Cookie: sessionid=" +
                 WithSecret("") +
                 "\r\n"
                 "X-Dup: 1\r\n"
                 "Content-Type: application/x-www-form-urlencoded\r\n"
                 "x-dup: 2\r\n"
                 "Transfer-Encoding: chunked\r\n"
                 "\r\n"
                 "5\r\nitem=\r\n" +
                 [] {
                     const std::string rest = WithSecret("1&");
                     char size[16];
                     std::snprintf(size, sizeof size, "%zx", rest.size());
                     return std::string(size) + "\r\n" + rest + "\r\n0\r\n\r\n";
                 }());
    const auto response = browser.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 200);

    const auto received = first->Requests();
    ASSERT_EQ(received.size(), 1u);
    const auto& request = received[0];
    EXPECT_EQ(request.ServerName, kStoreSni);
    EXPECT_EQ(request.Method, "POST");
    EXPECT_EQ(request.Target, "/cart/add?token=" + WithSecret(""));
    EXPECT_EQ(request.Body, "item=" + WithSecret("1&"));
    EXPECT_EQ(request.Header("Host"), kStore);
    EXPECT_EQ(request.HeaderCount("Host"), 1u);
    EXPECT_EQ(request.Header("Cookie"), "sessionid=" + WithSecret(""));
    for (const char* name :
         {"Connection", "Keep-Alive", "TE", "Proxy-Authorization", "Transfer-Encoding", "Expect"}) {
        EXPECT_EQ(request.HeaderCount(name), 0u) << name;
    }
    std::vector<std::pair<std::string, std::string>> duplicates;
    for (const auto& field : request.Headers) {
        if (EqualsIgnoreCase(field.first, "x-dup")) duplicates.push_back(field);
    }
    EXPECT_EQ(duplicates, (HeaderList{{"X-Dup", "1"}, {"x-dup", "2"}}));
    EXPECT_EQ(request.Header("Content-Length"), std::to_string(request.Body.size()));

    // Logged with the host as the browser named it and the path alone.
    const auto lines = LogMessages(LogChannel::Network);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(IsForwardLine(lines[0], "POST Store.SteamPowered.com/cart/add", 200, "新建连接"))
        << lines[0];
    EXPECT_TRUE(Matching(LogMessages(LogChannel::App), "认证").empty());
}

TEST_F(ForwardingTest, LoginCallsOnStoreAndCommunityBecomeWebApiCalls) {
    struct Case {
        const char* host;
        const char* target;
        const char* referer;
    };
    const Case cases[] = {
        {kCommunity, "/um/Authentication/PollAuthSessionStatus",
         "https://steamcommunity.com/login/home/"},
        {kStore, "/um/Authentication/PollAuthSessionStatus",
         "https://store.steampowered.com/login/"},
        {kCommunity, "/um/Authentication/PollAuthSessionStatus/",
         "https://steamcommunity.com/login/home/"},
    };
    const std::string body("\x08\x01\x10", 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + c.target);
        const std::size_t before = first->RequestCount();
        const auto response = Exchange(
            RequestText("POST", c.host, c.target,
                        {"Accept: application/json", "Content-Type: application/octet-stream",
                         "Origin: https://elsewhere.example", "Cookie: a=" + WithSecret("")},
                        body),
            c.host);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->result_int(), 200);
        // The next case reuses the upstream connection (on the same event loop, which a new
        // browser connection gets once the proxy has let go of the earlier one).
        WaitForIdleUpstreams();
        WaitForNoBrowserConnections(*proxy);

        ASSERT_EQ(first->RequestCount(), before + 1);
        const auto request = first->Requests().back();
        EXPECT_EQ(request.ServerName, kStoreSni);
        EXPECT_EQ(request.Method, "POST");
        EXPECT_EQ(request.Target, "/IAuthenticationService/PollAuthSessionStatus/v1");
        EXPECT_EQ(request.Header("Host"), kWebApi);
        EXPECT_EQ(request.Header("Origin"), std::string("https://") + c.host);
        EXPECT_EQ(request.HeaderCount("Origin"), 1u);
        EXPECT_EQ(request.Header("Referer"), c.referer);
        EXPECT_NE(request.Header("Accept"), "application/json");
        EXPECT_EQ(request.Header("Cookie"), "a=" + WithSecret(""));
        ASSERT_EQ(request.HeaderCount("Content-Type"), 1u);
        const std::string contentType = *request.Header("Content-Type");
        std::smatch match;
        ASSERT_TRUE(std::regex_match(
            contentType, match, std::regex("multipart/form-data; boundary=(----Lumora[0-9]+)")))
            << contentType;
        const std::string boundary = match[1];
        EXPECT_EQ(request.Body, "--" + boundary +
                                    "\r\nContent-Disposition: form-data; "
                                    "name=\"input_protobuf_encoded\"\r\n\r\nCAEQ\r\n--" +
                                    boundary + "--\r\n");
    }
    const auto app = LogMessages(LogChannel::App);
    EXPECT_EQ(Matching(app, "认证接收 "),
              (std::vector<std::string>{
                  "认证接收 POST steamcommunity.com/um/Authentication/PollAuthSessionStatus",
                  "认证接收 POST store.steampowered.com/um/Authentication/PollAuthSessionStatus",
                  "认证接收 POST steamcommunity.com/um/Authentication/PollAuthSessionStatus/"}));
    EXPECT_EQ(Matching(app, "认证转发 "),
              (std::vector<std::string>{
                  "认证转发 POST "
                  "steamcommunity.com/IAuthenticationService/PollAuthSessionStatus/v1 -> 200",
                  "认证转发 POST "
                  "store.steampowered.com/IAuthenticationService/PollAuthSessionStatus/v1 -> 200",
                  "认证转发 POST "
                  "steamcommunity.com/IAuthenticationService/PollAuthSessionStatus/v1 -> 200"}));
    const auto network = LogMessages(LogChannel::Network);
    ASSERT_EQ(network.size(), 3u);
    EXPECT_TRUE(IsForwardLine(
        network[1], "POST store.steampowered.com/IAuthenticationService/PollAuthSessionStatus/v1",
        200, "复用连接"))
        << network[1];
}

TEST_F(ForwardingTest, OtherAuthenticationPathsAreForwardedUnchanged) {
    struct Case {
        const char* host;
        const char* target;
        const char* sni;
    };
    const Case cases[] = {
        {kCommunity, "/um/Authentication/GetPasswordRSAPublicKey", "steamcommunity-a.akamaihd.net"},
        {kStore, "/um/Authentication/PollAuthSessionStatus?origin=1", kStoreSni},
        {kCommunity, "/um/Authentication/PollAuthSessionStatus/?x",
         "steamcommunity-a.akamaihd.net"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + c.target);
        const std::size_t before = first->RequestCount();
        const auto response = Exchange(
            RequestText("POST", c.host, c.target, {"Accept: application/json"}, "abc"), c.host);
        ASSERT_TRUE(response);
        ASSERT_EQ(first->RequestCount(), before + 1);
        const auto request = first->Requests().back();
        EXPECT_EQ(request.ServerName, c.sni);
        EXPECT_EQ(request.Target, c.target);
        EXPECT_EQ(request.Header("Host"), c.host);
        EXPECT_EQ(request.Header("Accept"), "application/json");
        EXPECT_EQ(request.Body, "abc");
        EXPECT_EQ(request.HeaderCount("Referer"), 0u);
    }
}

TEST_F(ForwardingTest, OversizedLoginBodyEndsTheConnectionAndIsLogged) {
    const std::string target = "/um/Authentication/BeginAuthSessionViaCredentials";
    {
        BrowserConnection browser(*ca, kCommunity);
        browser.Send(RequestText("POST", kCommunity, target, {}, std::string(65537, 'x')));
        EXPECT_FALSE(browser.Read());
    }
    EXPECT_EQ(first->RequestCount(), 0u);
    // The limit itself is allowed.
    const auto response =
        Exchange(RequestText("POST", kCommunity, target, {}, std::string(65536, 'x')), kCommunity);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 200);
    EXPECT_EQ(first->RequestCount(), 1u);
    EXPECT_TRUE(Logged(LogChannel::App, "处理本地连接失败 | 认证请求正文超过允许大小"));
}

TEST_F(ForwardingTest, DirectoryRequestsFollowTheSteamChinaSwitch) {
    const std::string connect = "/ISteamDirectory/GetCMListForConnect/v1/";
    const std::string list = "/ISteamDirectory/GetCMList/v1/?cellid=0";
    struct Case {
        bool enabled;
        std::string target;
        std::string upstreamTarget;
    };
    const Case cases[] = {
        {true, connect + "?cellid=0", connect + "?cellid=0&realm=steamchina"},
        {true, connect + "?realm=steamglobal&cellid=0", connect + "?realm=steamchina&cellid=0"},
        {true, connect, connect + "?realm=steamchina"},
        {true, list, list},
        {false, connect + "?cellid=0", connect + "?cellid=0"},
        {false, connect, connect},
        {false, list, list},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.enabled ? "on " : "off ") + c.target);
        proxy->SetSteamChinaEnabled(c.enabled);
        EXPECT_EQ(proxy->SteamChinaEnabled(), c.enabled);
        TlsTestServer& expected = c.enabled ? *china : *first;
        const std::size_t before = expected.RequestCount();
        const std::size_t infoBefore =
            Matching(LogMessages(LogChannel::App), "Steam China CM 列表请求").size();
        const auto response = Exchange(RequestText("GET", kWebApi, c.target));
        ASSERT_TRUE(response);
        ASSERT_EQ(expected.RequestCount(), before + 1);
        const auto request = expected.Requests().back();
        EXPECT_EQ(request.Target, c.upstreamTarget);
        EXPECT_EQ(request.Header("Host"), c.enabled ? "api.steamchina.com" : kWebApi);
        EXPECT_EQ(request.ServerName, c.enabled ? "api.steamchina.com" : kStoreSni);
        EXPECT_EQ(Matching(LogMessages(LogChannel::App), "Steam China CM 列表请求").size(),
                  infoBefore + (c.enabled ? 1 : 0));
    }
    EXPECT_TRUE(Logged(LogChannel::App, "Steam China CM 列表请求 -> HTTP 200"));
    // Both kinds of request go to the Web API host's endpoints, logged by path only.
    EXPECT_TRUE(Logged(LogChannel::App, "认证转发 GET api.steampowered.com" + connect + " -> 200"));
}

TEST_F(ForwardingTest, SteamChinaWithoutEndpointsFallsBackWithTheRealmRewrite) {
    UseEndpoints("api.steamchina.com", {});
    const std::string connect = "/ISteamDirectory/GetCMListForConnect/v1/";
    const auto response = Exchange(RequestText("GET", kWebApi, connect + "?cellid=0"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 200);
    ASSERT_EQ(first->RequestCount(), 1u);
    const auto request = first->Requests()[0];
    EXPECT_EQ(request.Target, connect + "?cellid=0&realm=steamchina");
    EXPECT_EQ(request.Header("Host"), kWebApi);
    EXPECT_EQ(china->RequestCount(), 0u);

    const auto network = LogMessages(LogChannel::Network);
    ASSERT_EQ(network.size(), 2u);
    EXPECT_EQ(network[0], "Steam China CM 线路尚未就绪，本次回退国际 Steam");
    EXPECT_TRUE(IsForwardLine(network[1], "GET api.steampowered.com" + connect, 200, "新建连接"))
        << network[1];
    EXPECT_TRUE(Logged(LogChannel::App, "Steam China CM 列表请求 -> HTTP 200"));
}

TEST_F(ForwardingTest, OnlyBodylessGetAndHeadAreRetriedOnTheNextEndpoint) {
    first->SetDefault({.Drop = true});
    second->SetDefault({.Status = 200, .Body = "second"});
    struct Case {
        const char* method;
        const char* host;
        const char* target;
        std::string body;
        bool retried;
    };
    const Case cases[] = {
        {"GET", kStore, "/app/10", "", true},
        {"HEAD", kStore, "/app/10", "", true},
        {"POST", kStore, "/cart", "item=1", false},
        {"GET", kStore, "/search", "q=1", false},
        {"get", kStore, "/app/10", "", false},
        {"DELETE", kStore, "/cart", "", false},
        {"POST", kCommunity, "/um/Authentication/PollAuthSessionStatus", "abc", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        UseEndpoints(kWebApi, {"127.0.0.2", "127.0.0.3"});
        UseEndpoints(c.host, {"127.0.0.2", "127.0.0.3"});
        const std::size_t firstBefore = first->RequestCount();
        const std::size_t secondBefore = second->RequestCount();
        const auto response = Exchange(RequestText(c.method, c.host, c.target, {}, c.body), c.host);
        ASSERT_TRUE(response);
        EXPECT_EQ(first->RequestCount(), firstBefore + 1);
        // Either way the failed endpoint is reported and goes to the back of the list.
        const std::string selected = c.host == kCommunity ? kWebApi : c.host;
        EXPECT_EQ(selector->GetEndpoints(selected),
                  (std::vector<std::string>{"127.0.0.3", "127.0.0.2"}));
        if (c.retried) {
            EXPECT_EQ(response->result_int(), 200);
            EXPECT_EQ(second->RequestCount(), secondBefore + 1);
        } else {
            EXPECT_EQ(response->result_int(), 502);
            EXPECT_EQ(second->RequestCount(), secondBefore);
            const auto errors = Matching(LogMessages(LogChannel::App), "访问 ");
            ASSERT_FALSE(errors.empty());
            EXPECT_TRUE(errors.back().starts_with(std::string("访问 ") + c.host +
                                                  " 经 127.0.0.2 的上游连接失败 | "))
                << errors.back();
        }
    }
}

TEST_F(ForwardingTest, ServerErrorsEverywhereReturnTheLastOne) {
    // The first endpoint answers on a connection that stays open: only a fresh connection on
    // the retry reaches the second endpoint.
    first->SetDefault({.Status = 503, .Body = "first"});
    second->SetDefault({.Status = 503, .Body = "second"});
    const auto response = Exchange(RequestText("GET", kStore, "/app/10"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 503);
    EXPECT_EQ(response->body(), "second");
    EXPECT_EQ(first->RequestCount(), 1u);
    EXPECT_EQ(second->RequestCount(), 1u);
    EXPECT_EQ(selector->GetEndpoints(kStore), (std::vector<std::string>{"127.0.0.3", "127.0.0.2"}));
    const auto network = LogMessages(LogChannel::Network);
    ASSERT_EQ(network.size(), 2u);
    EXPECT_TRUE(IsForwardLine(network[0], "GET store.steampowered.com/app/10", 503, "新建连接"));
    EXPECT_TRUE(IsForwardLine(network[1], "GET store.steampowered.com/app/10", 503, "新建连接"))
        << network[1];

    // A POST answered 500 is returned as it is, from the first endpoint tried.
    first->SetDefault({.Status = 500, .Body = "broken"});
    second->SetDefault({.Status = 500, .Body = "broken"});
    const auto post = Exchange(RequestText("POST", kStore, "/cart", {}, "item=1"));
    ASSERT_TRUE(post);
    EXPECT_EQ(post->result_int(), 500);
    EXPECT_EQ(first->RequestCount() + second->RequestCount(), 3u);
}

TEST_F(ForwardingTest, NoEndpointGives503) {
    UseEndpoints(kStore, {});
    const auto response = Exchange(RequestText("GET", kStore, "/"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 503);
    EXPECT_TRUE(response->body().empty());
    EXPECT_EQ(first->RequestCount() + second->RequestCount(), 0u);
}

TEST_F(ForwardingTest, JwtAnswersAllowOnlySteamOrigins) {
    first->SetDefault({.Status = 200,
                       .Headers = {{"Access-Control-Allow-Origin", "*"},
                                   {"Vary", "Accept-Encoding"},
                                   {"Content-Type", "application/json"}},
                       .Body = "{}"});
    struct Case {
        const char* target;
        std::optional<std::string> origin;
        bool allowed;
    };
    const Case cases[] = {
        {"/jwt/finalizelogin", "https://store.steampowered.com", true},
        {"/jwt/finalizelogin", "https://steamcommunity.com", true},
        {"/jwt/refresh?redir=1", "https://help.steampowered.com", true},
        {"/jwt/finalizelogin", "https://evil.example", false},
        {"/jwt/finalizelogin", "https://store.steampowered.com.evil.example", false},
        {"/jwt/finalizelogin", std::nullopt, false},
        {"/other/finalizelogin", "https://store.steampowered.com", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + c.origin.value_or("(none)"));
        std::vector<std::string> lines;
        if (c.origin) lines.push_back("Origin: " + *c.origin);
        const auto response = Exchange(RequestText("POST", kLogin, c.target, lines, "x"), kLogin);
        ASSERT_TRUE(response);
        if (c.allowed) {
            EXPECT_EQ(FieldValues(*response, "Access-Control-Allow-Origin"),
                      std::vector<std::string>{*c.origin});
            EXPECT_EQ(FieldValues(*response, "Access-Control-Allow-Credentials"),
                      std::vector<std::string>{"true"});
            EXPECT_EQ(FieldValues(*response, "Vary"), std::vector<std::string>{"Origin"});
        } else {
            EXPECT_EQ(FieldValues(*response, "Access-Control-Allow-Origin"),
                      std::vector<std::string>{"*"});
            EXPECT_TRUE(FieldValues(*response, "Access-Control-Allow-Credentials").empty());
            EXPECT_EQ(FieldValues(*response, "Vary"), std::vector<std::string>{"Accept-Encoding"});
        }
        EXPECT_EQ(FieldValues(*response, "Content-Type"),
                  std::vector<std::string>{"application/json"});
    }
}

TEST_F(ForwardingTest, UpstreamConnectionsOutliveBrowserConnections) {
    {
        BrowserConnection browser(*ca);
        for (int i = 0; i < 3; ++i) {
            browser.Send(RequestText("GET", kStore, "/page/" + std::to_string(i)));
            ASSERT_TRUE(browser.Read());
        }
    }
    // The next browser connection finds the upstream connection still open.
    WaitForIdleUpstreams();
    WaitForNoBrowserConnections(*proxy);
    ASSERT_TRUE(Exchange(RequestText("GET", kStore, "/page/3")));

    const auto requests = first->Requests();
    ASSERT_EQ(requests.size(), 4u);
    for (const auto& request : requests) EXPECT_EQ(request.Connection, requests[0].Connection);
    const auto network = LogMessages(LogChannel::Network);
    ASSERT_EQ(network.size(), 4u);
    EXPECT_TRUE(IsForwardLine(network[0], "GET store.steampowered.com/page/0", 200, "新建连接"));
    EXPECT_TRUE(IsForwardLine(network[1], "GET store.steampowered.com/page/1", 200, "复用连接"));
    EXPECT_TRUE(IsForwardLine(network[2], "GET store.steampowered.com/page/2", 200, "复用连接"));
    EXPECT_TRUE(IsForwardLine(network[3], "GET store.steampowered.com/page/3", 200, "复用连接"));
}

TEST_F(ForwardingTest, LogLinesNeverShowQueriesCookiesOrBodies) {
    const auto profile = Exchange(
        RequestText("GET", kCommunity, "/id/someone?token=" + WithSecret(""),
                    {"Cookie: steamLoginSecure=" + WithSecret(""), "Referer: " + WithSecret("")}),
        kCommunity);
    ASSERT_TRUE(profile);
    WaitForIdleUpstreams();
    WaitForNoBrowserConnections(*proxy);
    const auto login =
        Exchange(RequestText("POST", kCommunity, "/login/dologin?x=" + WithSecret(""), {},
                             WithSecret("password=")),
                 kCommunity);
    ASSERT_TRUE(login);

    const auto network = LogMessages(LogChannel::Network);
    ASSERT_EQ(network.size(), 2u);
    EXPECT_TRUE(IsForwardLine(network[0], "GET steamcommunity.com/id/someone", 200, "新建连接"))
        << network[0];
    // The second browser connection finds the upstream connection of the first still open.
    EXPECT_TRUE(IsForwardLine(network[1], "POST steamcommunity.com/login/dologin", 200, "复用连接"))
        << network[1];
    EXPECT_TRUE(Logged(LogChannel::App, "认证接收 POST steamcommunity.com/login/dologin"));
    EXPECT_TRUE(Logged(LogChannel::App, "认证转发 POST steamcommunity.com/login/dologin -> 200"));
    // The fixture's tear-down checks every log file for the planted marker.
}

}  // namespace
}  // namespace lumora::test
