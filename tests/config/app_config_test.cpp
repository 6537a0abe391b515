#include "config/app_config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <limits>
#include <set>

#include "base/text.h"
#include "files/app_files.h"
#include "tests/support/test_folders.h"

namespace lumora {
namespace {

using test::TestFolders;

constexpr const char* kOneRule =
    R"([{"Host": "store.example.com", "Group": "Store", "Provider": "Akamai"}])";

struct ConfigFiles {
    std::string settings = "{}";
    std::string rules = kOneRule;
    std::string pools = R"({"Akamai": ["1.1.1.1"]})";
};

AppConfig LoadWith(const TestFolders& folders, const ConfigFiles& files) {
    folders.WriteAppFile("appsettings.json", files.settings);
    folders.WriteAppFile("steam-rules.json", files.rules);
    folders.WriteAppFile("cdn-ip-pools.json", files.pools);
    return AppConfig::Load();
}

std::string LoadError(const TestFolders& folders, const ConfigFiles& files) {
    try {
        LoadWith(folders, files);
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

TEST(AppConfigLoad, DefaultsWithoutNetwork) {
    TestFolders folders;
    const auto config = LoadWith(folders, {});
    EXPECT_EQ(config.ApplicationDirectory, folders.AppDir());
    EXPECT_EQ(config.CandidateLimitPerHost, 16);
    EXPECT_EQ(config.ResourceCandidateLimitPerHost, 6);
    EXPECT_EQ(config.MaxActiveEndpointsPerHost, 4);
    EXPECT_EQ(config.ProbeTimeoutSeconds, 5);
    EXPECT_EQ(config.ConnectTimeoutSeconds, 5);
    EXPECT_EQ(config.CacheRetentionDays, 30);
    EXPECT_EQ(config.DomainConcurrency, 8);
    EXPECT_EQ(config.ProbeConcurrency, 24);
    EXPECT_TRUE(config.UseSteamChinaCm);
    EXPECT_EQ(config.DnsProviders, DefaultDnsProviders());
    ASSERT_EQ(config.Domains.size(), 1u);
    const auto& rule = config.Domains[0];
    EXPECT_EQ(rule.ProbePath, "/");
    EXPECT_TRUE(rule.Intercept);
    EXPECT_FALSE(rule.AllowCertificateNameMismatch);
    EXPECT_TRUE(rule.UpstreamHost.empty());
    EXPECT_TRUE(rule.SniHost.empty());
}

TEST(AppConfigLoad, NetworkValues) {
    TestFolders folders;
    struct Case {
        const char* settings;
        void (*check)(const AppConfig&);
    } cases[] = {
        {R"({"Network": []})",
         [](const AppConfig& c) {
             EXPECT_EQ(c.CandidateLimitPerHost, 16);
             EXPECT_TRUE(c.UseSteamChinaCm);
             EXPECT_TRUE(c.DnsProviders.empty());
         }},
        {R"({"Network": null})", [](const AppConfig& c) { EXPECT_TRUE(c.DnsProviders.empty()); }},
        {R"({"Network": {"DnsProviders": []}})",
         [](const AppConfig& c) { EXPECT_TRUE(c.DnsProviders.empty()); }},
        {R"({"Network": {"ProbeConcurrency": 0, "DomainConcurrency": -3}})",
         [](const AppConfig& c) {
             EXPECT_EQ(c.ProbeConcurrency, 0);
             EXPECT_EQ(c.DomainConcurrency, -3);
         }},
        {R"({"Network": {"CandidateLimitPerHost": 16.9, "CacheRetentionDays": -2.7}})",
         [](const AppConfig& c) {
             EXPECT_EQ(c.CandidateLimitPerHost, 16);
             EXPECT_EQ(c.CacheRetentionDays, -2);
         }},
        // Beyond the 32-bit range a number is held at the range's end instead of overflowing.
        {R"({"Network": {"ProbeConcurrency": 2E64, "DomainConcurrency": -1e20}})",
         [](const AppConfig& c) {
             EXPECT_EQ(c.ProbeConcurrency, std::numeric_limits<std::int32_t>::max());
             EXPECT_EQ(c.DomainConcurrency, std::numeric_limits<std::int32_t>::min());
         }},
        {R"({"Network": {"UseSteamChinaCm": false, "DnsProviders": ["https://a/resolve"]}, "X": 1})",
         [](const AppConfig& c) {
             EXPECT_FALSE(c.UseSteamChinaCm);
             EXPECT_EQ(c.DnsProviders, std::vector<std::string>{"https://a/resolve"});
         }},
        {"\xEF\xBB\xBF{}", [](const AppConfig& c) { EXPECT_EQ(c.DnsProviders.size(), 4u); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        ConfigFiles files;
        files.settings = c.settings;
        c.check(LoadWith(folders, files));
    }
}

TEST(AppConfigLoad, RulesAndPools) {
    TestFolders folders;
    ConfigFiles files;
    files.rules = R"({"b": {"Host": "two.example", "Group": "Resources", "Provider": "Fastly",
                            "UpstreamHost": "up", "SniHost": "sni", "ProbePath": "x",
                            "AllowCertificateNameMismatch": true, "Intercept": false, "Other": 5},
                      "a": {"Host": "one.example", "Group": "Account", "Provider": "Akamai"}})";
    files.pools = R"({"Fastly": ["3.3.3.3", "4.4.4.4"], "Akamai": []})";
    const auto config = LoadWith(folders, files);
    ASSERT_EQ(config.Domains.size(), 2u);
    EXPECT_EQ(config.Domains[0].Host, "one.example");  // object members in key order
    const auto& two = config.Domains[1];
    EXPECT_EQ(two.Group, ServiceGroup::Resources);
    EXPECT_EQ(two.Provider, CdnProvider::Fastly);
    EXPECT_EQ(two.UpstreamHost, "up");
    EXPECT_EQ(two.SniHost, "sni");
    EXPECT_EQ(two.ProbePath, "x");
    EXPECT_TRUE(two.AllowCertificateNameMismatch);
    EXPECT_FALSE(two.Intercept);
    EXPECT_EQ(config.IpPools.at(CdnProvider::Fastly),
              (std::vector<std::string>{"3.3.3.3", "4.4.4.4"}));
    EXPECT_TRUE(config.IpPools.at(CdnProvider::Akamai).empty());

    files.rules = "null";
    files.pools = "null";
    const auto empty = LoadWith(folders, files);
    EXPECT_TRUE(empty.Domains.empty());
    EXPECT_TRUE(empty.IpPools.empty());
}

TEST(AppConfigLoad, FailuresNameTheFileAndThePlaceBeforeTheCause) {
    TestFolders folders;
    struct Case {
        ConfigFiles files;
        std::string place;  // the message's start: file and place in it
        std::string cause;  // the whole rest, or a fragment of a library's text
        bool exact;
    } cases[] = {
        {{.settings = R"({"Network": {"CandidateLimitPerHost": "16"}})"},
         "配置文件 appsettings.json 中 Network.CandidateLimitPerHost 有误：",
         "type must be number",
         false},
        {{.settings = R"({"Network": {"DnsProviders": "https://a/resolve"}})"},
         "配置文件 appsettings.json 中 Network.DnsProviders 有误：",
         "type must be array",
         false},
        {{.settings = "[]"}, "配置文件 appsettings.json 有误：", "type must be object", false},
        {{.settings = "{\n  \"Network\": {} // comment\n}"},
         "配置文件 appsettings.json 第 2 行有误：",
         "parse error at line 2",
         false},
        // The parser counts lines by LF; a CRLF file has the same numbers.
        {{.rules = "[\r\n  {\"Host\": \"a\", \"Group\": \"Store\", \"Provider\": \"Akamai\"},\r\n"
                   "  {\"Host\": \"b\" \"Group\": \"Store\"}\r\n]"},
         "配置文件 steam-rules.json 第 3 行有误：",
         "[json.exception.parse_error.101] parse error at line 3",
         false},
        {{.rules = "[\n"}, "配置文件 steam-rules.json 第 2 行有误：", "unexpected end of input",
         false},
        {{.settings = R"({"Network": {"ProbeTimeoutSeconds": 1e999}})"},
         "配置文件 appsettings.json 有误：",
         "number overflow parsing '1e999'",
         false},
        {{.rules = R"([{"Host": "h", "Group": "Store", "Provider": "Akamai"},
                      {"Host": "h", "Provider": "Akamai"}])"},
         "配置文件 steam-rules.json 第 2 条规则有误：",
         "[json.exception.out_of_range.403] key 'Group' not found",
         false},
        {{.rules = R"([{"Host": "h", "Group": "store", "Provider": "Akamai"}])"},
         "配置文件 steam-rules.json 第 1 条规则有误：",
         "未知域名分组：store",
         true},
        {{.rules = R"([{"Host": "h", "Group": "Store", "Provider": "Cloudflare"}])"},
         "配置文件 steam-rules.json 第 1 条规则有误：",
         "未知 CDN 提供商：Cloudflare",
         true},
        {{.rules = R"([{"Host": "h", "Group": "Store", "Provider": "Akamai", "Intercept": "no"}])"},
         "配置文件 steam-rules.json 第 1 条规则有误：",
         "type must be boolean",
         false},
        {{.pools = R"({"Cloudflare": []})"},
         "配置文件 cdn-ip-pools.json 中 Cloudflare 地址池有误：",
         "未知 CDN 提供商：Cloudflare",
         true},
        {{.pools = R"({"Akamai": ["1.1.1.1", 2]})"},
         "配置文件 cdn-ip-pools.json 中 Akamai 地址池有误：",
         "type must be string",
         false},
        {{.pools = R"([["1.1.1.1"]])"},
         "配置文件 cdn-ip-pools.json 中 0 地址池有误：",
         "未知 CDN 提供商：0",
         true},
        {{.pools = "\"1.1.1.1\""}, "配置文件 cdn-ip-pools.json 有误：", "type must be array",
         false},
    };
    for (const auto& c : cases) {
        const std::string message = LoadError(folders, c.files);
        SCOPED_TRACE(message);
        ASSERT_EQ(message.substr(0, c.place.size()), c.place);
        const std::string cause = message.substr(c.place.size());
        if (c.exact) {
            EXPECT_EQ(cause, c.cause);
        } else {
            EXPECT_NE(cause.find(c.cause), std::string::npos);
        }
    }

    std::filesystem::remove(folders.AppDir() / "steam-rules.json");
    try {
        AppConfig::Load();
        ADD_FAILURE() << "no error";
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()),
                  "无法读取文件：" + (folders.AppDir() / "steam-rules.json").string());
    }
}

// The parser echoes the bytes it stopped at; what reaches the user is valid UTF-8, with each
// broken sequence shown as U+FFFD and the Chinese text around it intact.
TEST(AppConfigLoad, ParserTextsWithBrokenBytesAreRepaired) {
    TestFolders folders;
    for (const char* rules :
         {"[{\"Host\": \"\xFF\xFE\"}]", "[{\"Host\": \"\xE5\x8A\"}]", "[\xC0\x80]",
          "[{\"Host\": \"商店\xED\xA0\x80\"}]"}) {
        const std::string message = LoadError(folders, {.rules = rules});
        SCOPED_TRACE(message);
        EXPECT_EQ(RepairUtf8(message), message);
        EXPECT_EQ(message.rfind("配置文件 steam-rules.json 第 1 行有误：[json.exception.parse_error.101]",
                                0),
                  0u);
        EXPECT_NE(message.find("\xEF\xBF\xBD"), std::string::npos);
    }
}

TEST(AppConfigLookup, MatchesWholeNamesIgnoringAsciiCase) {
    TestFolders folders;
    ConfigFiles files;
    files.rules = R"([{"Host": "Store.Example.com", "Group": "Store", "Provider": "Akamai"},
                      {"Host": "store.example.com", "Group": "Account", "Provider": "Akamai"},
                      {"Host": "cn.example.com", "Group": "Account", "Provider": "Akamai",
                       "Intercept": false}])";
    const auto config = LoadWith(folders, files);
    EXPECT_EQ(config.GetDomain("STORE.EXAMPLE.COM").Group, ServiceGroup::Store);  // first wins
    EXPECT_EQ(config.GetDomain("cn.example.com").Host, "cn.example.com");
    EXPECT_TRUE(config.ContainsDomain("store.example.COM"));
    EXPECT_FALSE(config.ContainsDomain("cn.example.com"));
    for (const char* other : {"store.example.com.", "store.example.com:443", "example.com",
                              "x.store.example.com", ""}) {
        EXPECT_FALSE(config.ContainsDomain(other)) << other;
    }
    try {
        config.GetDomain("Other.Example");
        ADD_FAILURE() << "no error";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "域名不在 Vantro 加速器白名单中：Other.Example");
    }
}

TEST(AppConfigSetUseSteamChinaCm, RewritesTheShippedFileSorted) {
    TestFolders folders(true);
    auto config = AppConfig::Load();
    config.SetUseSteamChinaCm(false);
    EXPECT_FALSE(config.UseSteamChinaCm);
    const std::string expected = R"({
  "Network": {
    "CacheRetentionDays": 30,
    "CandidateLimitPerHost": 16,
    "ConnectTimeoutSeconds": 5,
    "DnsProviders": [
      "https://dns.alidns.com/resolve",
      "https://doh.pub/dns-query",
      "https://cloudflare-dns.com/dns-query",
      "https://dns.google/resolve"
    ],
    "DomainConcurrency": 8,
    "MaxActiveEndpointsPerHost": 4,
    "ProbeConcurrency": 24,
    "ProbeTimeoutSeconds": 5,
    "ResourceCandidateLimitPerHost": 6,
    "UseSteamChinaCm": false
  }
})";
    EXPECT_EQ(ReadTextFile(folders.AppDir() / "appsettings.json"), expected);
    EXPECT_FALSE(AppConfig::Load().UseSteamChinaCm);
}

TEST(AppConfigSetUseSteamChinaCm, KeepsUnknownKeysAndCreatesNetwork) {
    TestFolders folders(true);
    auto config = AppConfig::Load();
    WriteTextFile(folders.AppDir() / "appsettings.json",
                  R"({"Zeta": {"名字": "值"}, "Alpha": [1]})");
    config.SetUseSteamChinaCm(true);
    EXPECT_EQ(
        ReadTextFile(folders.AppDir() / "appsettings.json"),
        "{\n  \"Alpha\": [\n    1\n  ],\n  \"Network\": {\n    \"UseSteamChinaCm\": true\n  },\n"
        "  \"Zeta\": {\n    \"名字\": \"值\"\n  }\n}");

    WriteTextFile(folders.AppDir() / "appsettings.json", "null");
    config.SetUseSteamChinaCm(false);
    EXPECT_EQ(ReadTextFile(folders.AppDir() / "appsettings.json"),
              "{\n  \"Network\": {\n    \"UseSteamChinaCm\": false\n  }\n}");
}

TEST(AppConfigSetUseSteamChinaCm, FailureLeavesTheMemberAndFile) {
    TestFolders folders(true);
    auto config = AppConfig::Load();
    for (const char* content : {R"({"Network": 5})", "[1]"}) {
        WriteTextFile(folders.AppDir() / "appsettings.json", content);
        EXPECT_THROW(config.SetUseSteamChinaCm(false), std::exception) << content;
        EXPECT_TRUE(config.UseSteamChinaCm);
        EXPECT_EQ(ReadTextFile(folders.AppDir() / "appsettings.json"), content);
    }
    // A folder in place of the file can be neither read nor written.
    const auto path = folders.AppDir() / "appsettings.json";
    WriteTextFile(path, "{}");
    auto broken = config;
    broken.ApplicationDirectory = folders.Root() / "gone";
    std::filesystem::create_directories(broken.ApplicationDirectory / "appsettings.json");
    try {
        broken.SetUseSteamChinaCm(false);
        ADD_FAILURE() << "no error";
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()),
                  "无法读取文件：" + (broken.ApplicationDirectory / "appsettings.json").string());
    }
    EXPECT_TRUE(broken.UseSteamChinaCm);
}

TEST(ShippedData, HoldsTheRuleTotalsAndDistinctPools) {
    TestFolders folders(true);
    const auto config = AppConfig::Load();
    ASSERT_EQ(config.Domains.size(), 33u);
    std::map<ServiceGroup, int> groups;
    int resourcesFastly = 0, probePaths = 0;
    for (const auto& rule : config.Domains) {
        ++groups[rule.Group];
        if (rule.Group == ServiceGroup::Resources && rule.Provider == CdnProvider::Fastly) {
            ++resourcesFastly;
        }
        if (rule.ProbePath != "/") ++probePaths;
        EXPECT_FALSE(rule.AllowCertificateNameMismatch) << rule.Host;
        EXPECT_EQ(rule.Intercept, rule.Host != "api.steamchina.com") << rule.Host;
    }
    EXPECT_EQ(groups[ServiceGroup::Store], 2);
    EXPECT_EQ(groups[ServiceGroup::Account], 3);
    EXPECT_EQ(groups[ServiceGroup::Community], 2);
    EXPECT_EQ(groups[ServiceGroup::Resources], 26);
    EXPECT_EQ(resourcesFastly, 11);
    EXPECT_EQ(probePaths, 22);
    EXPECT_EQ(config.Domains[0].Host, "store.steampowered.com");
    EXPECT_EQ(config.Domains[5].Host, "steamcommunity.com");
    EXPECT_EQ(config.DnsProviders, DefaultDnsProviders());

    std::set<std::string> hosts;
    for (const auto& rule : config.Domains)
        EXPECT_TRUE(hosts.insert(rule.Host).second) << rule.Host;
    for (const auto& [provider, pool] : config.IpPools) {
        EXPECT_EQ(std::set<std::string>(pool.begin(), pool.end()).size(), pool.size());
        EXPECT_FALSE(pool.empty());
    }
    std::set<std::string> all;
    for (const auto& [provider, pool] : config.IpPools) all.insert(pool.begin(), pool.end());
    EXPECT_EQ(all.size(), config.IpPools.at(CdnProvider::Akamai).size() +
                              config.IpPools.at(CdnProvider::Fastly).size());

    // The shipped settings hold exactly the defaults, keys in their documented order.
    const std::string settings = ReadTextFile(folders.AppDir() / "appsettings.json");
    std::size_t last = 0;
    for (const char* key :
         {"DnsProviders", "ProbeTimeoutSeconds", "ConnectTimeoutSeconds", "CandidateLimitPerHost",
          "ResourceCandidateLimitPerHost", "MaxActiveEndpointsPerHost", "CacheRetentionDays",
          "DomainConcurrency", "ProbeConcurrency", "UseSteamChinaCm"}) {
        const auto at = settings.find(std::string("\"") + key + "\"");
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GT(at, last) << key;
        last = at;
    }
    EXPECT_EQ(ReadTextFile(folders.AppDir() / "version.txt"), "0.4.0\n");
}

}  // namespace
}  // namespace lumora
