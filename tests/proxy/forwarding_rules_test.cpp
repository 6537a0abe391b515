// The text rules of forwarding, as tables of inputs and expected outputs.

#include "proxy/forwarding_rules.h"

#include <gtest/gtest.h>

#include "proxy/hop_by_hop.h"

namespace lumora {
namespace {

namespace http = boost::beast::http;

TEST(HopByHop, MatchesTheTenNamesInAnyCaseAndNothingElse) {
    for (const char* name :
         {"connection", "Keep-Alive", "PROXY-AUTHENTICATE", "Proxy-Authorization", "te", "Trailer",
          "Transfer-Encoding", "upgrade", "Content-Length", "Expect"}) {
        EXPECT_TRUE(IsHopByHop(name)) << name;
    }
    for (const char* name : {"Host", "Cookie", "Set-Cookie", "Content-Type", "trailers", "t",
                             "Proxy-Connection", "connection ", ""}) {
        EXPECT_FALSE(IsHopByHop(name)) << name;
    }
}

TEST(HopByHop, NamesListedInConnectionFieldsJoinTheTable) {
    std::vector<std::string> options;
    AddConnectionOptions(" X-Secret ,keep-alive,, x-trace", options);
    AddConnectionOptions("", options);
    AddConnectionOptions("Upgrade", options);
    EXPECT_EQ(options, (std::vector<std::string>{"X-Secret", "keep-alive", "x-trace", "Upgrade"}));
    for (const char* name : {"x-secret", "X-TRACE", "Keep-Alive", "Content-Length"}) {
        EXPECT_TRUE(IsHopByHop(name, options)) << name;
    }
    for (const char* name : {"X-Secret-2", "Cookie", "x-"}) {
        EXPECT_FALSE(IsHopByHop(name, options)) << name;
    }
}

TEST(HostOf, CutsThePortAndAnswersEmptyWithoutHostField) {
    struct Case {
        std::optional<std::string> field;
        std::string host;
    };
    const Case cases[] = {
        {"store.steampowered.com", "store.steampowered.com"},
        {"Store.SteamPowered.com:443", "Store.SteamPowered.com"},
        {"steamcommunity.com:8443:1", "steamcommunity.com"},
        {":443", ""},
        {std::nullopt, ""},
    };
    for (const auto& c : cases) {
        BrowserRequest request{http::verb::get, "/", 11};
        if (c.field) request.set(http::field::host, *c.field);
        EXPECT_EQ(HostOf(request), c.host) << c.field.value_or("(absent)");
    }
}

TEST(PathOf, StopsAtTheFirstQuestionMark) {
    EXPECT_EQ(PathOf("/id/someone?l=english&x=?"), "/id/someone");
    EXPECT_EQ(PathOf("/plain/path/"), "/plain/path/");
    EXPECT_EQ(PathOf("?only=query"), "");
}

TEST(AuthenticationTarget, ConvertsTheFiveLoginMethodsOnStoreAndCommunityOnly) {
    struct Case {
        std::string host;
        std::string target;
        std::optional<std::string> converted;
    };
    const Case cases[] = {
        {"steamcommunity.com", "/um/Authentication/PollAuthSessionStatus",
         "/IAuthenticationService/PollAuthSessionStatus/v1"},
        {"store.steampowered.com", "/um/Authentication/BeginAuthSessionViaCredentials",
         "/IAuthenticationService/BeginAuthSessionViaCredentials/v1"},
        {"STORE.steampowered.com", "/um/Authentication/BeginAuthSessionViaQR/",
         "/IAuthenticationService/BeginAuthSessionViaQR/v1"},
        {"steamcommunity.com", "/um/Authentication/UpdateAuthSessionWithSteamGuardCode",
         "/IAuthenticationService/UpdateAuthSessionWithSteamGuardCode/v1"},
        {"steamcommunity.com", "/um/Authentication/RevokeAuthSession",
         "/IAuthenticationService/RevokeAuthSession/v1"},
        // The name is the last segment, wherever it sits below the prefix.
        {"steamcommunity.com", "/um/Authentication/x/PollAuthSessionStatus",
         "/IAuthenticationService/PollAuthSessionStatus/v1"},
        // Not converted: query string, unlisted name, letter case, two slashes, other hosts.
        {"steamcommunity.com", "/um/Authentication/PollAuthSessionStatus?x=1", std::nullopt},
        {"steamcommunity.com", "/um/Authentication/PollAuthSessionStatus/?x=1", std::nullopt},
        {"steamcommunity.com", "/um/Authentication/GetPasswordRSAPublicKey", std::nullopt},
        {"steamcommunity.com", "/um/Authentication/pollauthsessionstatus", std::nullopt},
        {"steamcommunity.com", "/um/authentication/PollAuthSessionStatus", std::nullopt},
        {"steamcommunity.com", "/um/Authentication/PollAuthSessionStatus//", std::nullopt},
        {"steamcommunity.com", "/um/Authentication/", std::nullopt},
        {"steamcommunity.com", "/x/um/Authentication/PollAuthSessionStatus", std::nullopt},
        {"help.steampowered.com", "/um/Authentication/PollAuthSessionStatus", std::nullopt},
        {"www.steamcommunity.com", "/um/Authentication/PollAuthSessionStatus", std::nullopt},
        {"api.steampowered.com", "/um/Authentication/PollAuthSessionStatus", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AuthenticationTarget(c.host, c.target), c.converted) << c.host << c.target;
    }
}

TEST(SteamChinaDirectory, MatchesBothDirectoryMethodsOnTheWebApiHost) {
    struct Case {
        std::string host;
        std::string target;
        bool matches;
    };
    const Case cases[] = {
        {"api.steampowered.com", "/ISteamDirectory/GetCMList/v1/?cellid=0", true},
        {"API.steampowered.com", "/ISteamDirectory/GetCMListForConnect/v1/", true},
        {"api.steampowered.com", "/ISteamDirectory/GetCMList/", true},
        {"api.steampowered.com", "/ISteamDirectory/GetCMList?cellid=0", false},
        {"api.steampowered.com", "/ISteamDirectory/GetCMListForConnect", false},
        {"api.steampowered.com", "/isteamdirectory/getcmlist/v1/", false},
        {"api.steampowered.com", "/ISteamUser/GetPlayerSummaries/v2/", false},
        {"store.steampowered.com", "/ISteamDirectory/GetCMList/v1/", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsSteamChinaDirectoryRequest(c.host, c.target), c.matches) << c.host << c.target;
    }
}

TEST(RewriteRealm, SetsTheSteamChinaRealmOnConnectListTargetsOnly) {
    const std::string base = "/ISteamDirectory/GetCMListForConnect/v1/";
    const std::pair<std::string, std::string> cases[] = {
        {base, base + "?realm=steamchina"},
        {base + "?cellid=0", base + "?cellid=0&realm=steamchina"},
        {base + "?realm=steamglobal", base + "?realm=steamchina"},
        {base + "?realm=steamglobal&cellid=0", base + "?realm=steamchina&cellid=0"},
        {base + "?cellid=0&realm=&maxcount=2", base + "?cellid=0&realm=steamchina&maxcount=2"},
        {base + "?realm=a&realm=b", base + "?realm=steamchina&realm=b"},
        {base + "?xrealm=1&realmx=2", base + "?xrealm=1&realmx=2&realm=steamchina"},
        {base + "?", base + "?&realm=steamchina"},
        {base + "?cellid=0&", base + "?cellid=0&&realm=steamchina"},
        {base + "?REALM=steamglobal", base + "?REALM=steamglobal&realm=steamchina"},
        // Shortest matching target, and targets left alone.
        {"/ISteamDirectory/GetCMListForConnect/",
         "/ISteamDirectory/GetCMListForConnect/?realm=steamchina"},
        {"/ISteamDirectory/GetCMListForConnect", "/ISteamDirectory/GetCMListForConnect"},
        {"/ISteamDirectory/GetCMList/v1/?cellid=0", "/ISteamDirectory/GetCMList/v1/?cellid=0"},
    };
    for (const auto& [target, rewritten] : cases) {
        EXPECT_EQ(RewriteRealm(target), rewritten) << target;
    }
}

TEST(Base64Encode, FollowsRfc4648) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\x00\xff\xfe", 3), "AP/+"},
        {std::string("\xfb\xef\xbe", 3), "++++"},
        {std::string("\xff\xff\xff\xff", 4), "/////w=="},
    };
    for (const auto& [bytes, encoded] : cases) EXPECT_EQ(Base64Encode(bytes), encoded) << encoded;
    // No line breaks, however long the input.
    std::string expected;
    for (int i = 0; i < 1000; ++i) expected += "YWFh";
    EXPECT_EQ(Base64Encode(std::string(3000, 'a')), expected);
}

TEST(AuthenticationBody, IsOneFormPartWithTheBase64OfTheBody) {
    EXPECT_EQ(AuthenticationBody("----Lumora42", std::string("\x01\x02\x03", 3)),
              "------Lumora42\r\n"
              "Content-Disposition: form-data; name=\"input_protobuf_encoded\"\r\n"
              "\r\n"
              "AQID\r\n"
              "------Lumora42--\r\n");
    EXPECT_EQ(AuthenticationBody("b", ""),
              "--b\r\nContent-Disposition: form-data; name=\"input_protobuf_encoded\"\r\n\r\n"
              "\r\n--b--\r\n");
}

TEST(LoginReferer, PointsAtTheStoreOrCommunityLoginPage) {
    EXPECT_EQ(LoginReferer("store.steampowered.com"), "https://store.steampowered.com/login/");
    EXPECT_EQ(LoginReferer("Store.Steampowered.com"), "https://Store.Steampowered.com/login/");
    EXPECT_EQ(LoginReferer("steamcommunity.com"), "https://steamcommunity.com/login/home/");
}

TEST(JwtOrigins, AllowOnlyTheThreeExactHttpsOrigins) {
    EXPECT_TRUE(IsJwtRequest("login.steampowered.com", "/jwt/finalizelogin"));
    EXPECT_TRUE(IsJwtRequest("LOGIN.steampowered.com", "/jwt/"));
    EXPECT_FALSE(IsJwtRequest("login.steampowered.com", "/jwt"));
    EXPECT_FALSE(IsJwtRequest("login.steampowered.com", "/JWT/x"));
    EXPECT_FALSE(IsJwtRequest("store.steampowered.com", "/jwt/x"));

    for (const char* origin : {"https://steamcommunity.com", "https://store.steampowered.com",
                               "https://help.steampowered.com"}) {
        EXPECT_TRUE(IsAllowedJwtOrigin(origin)) << origin;
    }
    for (const char* origin :
         {"", "null", "http://store.steampowered.com", "https://store.steampowered.com/",
          "https://Store.steampowered.com", "https://store.steampowered.com:443",
          "https://evil.example", "https://www.steamcommunity.com",
          "https://login.steampowered.com"}) {
        EXPECT_FALSE(IsAllowedJwtOrigin(origin)) << origin;
    }
}

TEST(HeaderList, SetReplacesEveryCaseVariantAtTheEndAndRemoveDropsThemAll) {
    HeaderList headers = {
        {"Accept", "a"}, {"host", "x"}, {"Cookie", "1"}, {"HOST", "y"}, {"Cookie", "2"}};
    SetHeader(headers, "Host", "store.steampowered.com");
    EXPECT_EQ(headers, (HeaderList{{"Accept", "a"},
                                   {"Cookie", "1"},
                                   {"Cookie", "2"},
                                   {"Host", "store.steampowered.com"}}));
    RemoveHeader(headers, "cookie");
    EXPECT_EQ(headers, (HeaderList{{"Accept", "a"}, {"Host", "store.steampowered.com"}}));
    RemoveHeader(headers, "Missing");
    SetHeader(headers, "Vary", "");
    EXPECT_EQ(headers,
              (HeaderList{{"Accept", "a"}, {"Host", "store.steampowered.com"}, {"Vary", ""}}));
}

}  // namespace
}  // namespace lumora
