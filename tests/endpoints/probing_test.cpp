// Probing and ranking against real TLS servers on loopback addresses.

#include <gtest/gtest.h>

#include <optional>

#include "endpoints/endpoint_selector.h"
#include "tests/endpoints/endpoint_testbed.h"
#include "tests/support/doh_test_server.h"
#include "tests/support/namespaces.h"

namespace lumora::test {
namespace {

using List = std::vector<std::string>;

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

TEST(ProbeAddresses, AcceptsStatusesByGroupAndSendsTheProbeRequest) {
    LUMORA_REQUIRE_NAMESPACES();
    Testbed bed;
    const auto server = bed.StartServer("127.0.0.10");
    bed.Pools = {{"Akamai", {"127.0.0.10"}}};
    bed.AddRule(kPageHost, "Store", kUpstreamName);
    bed.AddRule(kResourceHost, "Resources", kUpstreamName, true, "Akamai", "/public/probe.js");
    const AppConfig& config = bed.Load();
    const DomainRule& page = config.Domains[0];
    const DomainRule& resource = config.Domains[1];

    struct Case {
        const DomainRule& rule;
        int status;
        bool accepted;
    };
    const Case cases[] = {
        {page, 200, true},     {page, 301, true},      {page, 302, true},
        {page, 399, true},     {page, 404, false},     {page, 405, false},
        {page, 503, false},    {resource, 200, true},  {resource, 302, true},
        {resource, 404, true}, {resource, 403, false}, {resource, 500, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule.Host + " " + std::to_string(c.status));
        server->SetDefault(Behaviour{.Status = c.status, .Body = "probe body"});
        EndpointSelector selector(config, bed.Log);
        const auto before = server->RequestCount();
        const auto results = selector.ProbeAddresses(c.rule, {"127.0.0.10"});
        EXPECT_EQ(results.size(), c.accepted ? 1u : 0u);

        ASSERT_EQ(server->RequestCount(), before + 1);
        const RecordedRequest request = server->Requests().back();
        const bool resourceRule = c.rule.Group == ServiceGroup::Resources;
        EXPECT_EQ(request.Method, resourceRule ? "GET" : "HEAD");
        EXPECT_EQ(request.Target, resourceRule ? "/public/probe.js" : "/");
        EXPECT_EQ(request.ServerName, c.rule.Host);
        EXPECT_EQ(request.HeaderCount("Host"), 1u);
        EXPECT_EQ(request.Header("Host"), c.rule.Host);
        EXPECT_EQ(request.Header("User-Agent"), "Mozilla/5.0 VantroAccelerator/0.4");
    }

    // Success and transport failure lines; a refused status leaves no probe line.
    const List network = bed.Messages(LogChannel::Network);
    EXPECT_TRUE(StartsWith(network[0], "page.example.test 127.0.0.10 检测成功：HTTP 200，"));
    EXPECT_EQ(network[0].substr(network[0].size() - 3), " ms");
    EXPECT_EQ(network[1], "page.example.test 完成 1 个候选地址探测，1 个可用");
    EXPECT_EQ(
        bed.CountMessages(LogChannel::Network, "page.example.test 完成 1 个候选地址探测，0 个可用"),
        3u);

    EndpointSelector selector(config, bed.Log);
    EXPECT_TRUE(selector.ProbeAddresses(page, {"127.0.0.19"}).empty());  // nothing listens
    const List lines = bed.Messages(LogChannel::Network);
    const std::string failure = lines[lines.size() - 2];
    EXPECT_TRUE(StartsWith(failure, "page.example.test 127.0.0.19 检测失败："));
    EXPECT_GT(failure.size(), std::string("page.example.test 127.0.0.19 检测失败：").size());
}

TEST(PrepareHost, RanksByMeasuredLatencyAndKeepsTheFastest) {
    LUMORA_REQUIRE_NAMESPACES();
    Testbed bed;
    // 127.0.0.21 to 127.0.0.26. The gaps are wide enough that a handshake slowed by a loaded
    // machine does not swap two neighbours.
    const int delays[] = {1500, 0, 1000, 500, 2500, 2000};
    std::vector<std::unique_ptr<TlsTestServer>> servers;
    List pool;
    for (int i = 0; i < 6; ++i) {
        const std::string address = "127.0.0." + std::to_string(21 + i);
        servers.push_back(bed.StartServer(address));
        servers.back()->SetDefault(Behaviour{.Delay = std::chrono::milliseconds(delays[i])});
        pool.push_back(address);
    }
    bed.Pools = {{"Akamai", pool}};
    bed.AddRule(kPageHost, "Store", kUpstreamName);
    const AppConfig& config = bed.Load();
    EndpointSelector selector(config, bed.Log, {.UnixSeconds = [] { return 1700000000; }});

    selector.PrepareHost(config.Domains[0]);

    const List fastest = {"127.0.0.22", "127.0.0.24", "127.0.0.23", "127.0.0.21"};
    EXPECT_EQ(selector.GetEndpoints(kPageHost), fastest);
    EXPECT_EQ(selector.CachedAddresses(kPageHost), fastest);
    EXPECT_EQ(bed.Messages(LogChannel::App), List{"page.example.test：4/6 条线路通过 HTTPS 检测"});

    selector.SaveCache();
    const auto saved = nlohmann::json::parse(bed.ReadCacheFile());
    ASSERT_EQ(saved.at(kPageHost).size(), 4u);
    int previous = -1;
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& entry = saved.at(kPageHost)[i];
        EXPECT_EQ(entry.at("Address"), fastest[i]);
        EXPECT_EQ(entry.at("LastSuccess"), 1700000000);
        EXPECT_GE(entry.at("Latency").get<int>(), previous);
        previous = entry.at("Latency").get<int>();
    }
    EXPECT_GE(saved.at(kPageHost)[3].at("Latency").get<int>(), 1500);
}

// A host with a cache file entry, a DNS-over-HTTPS resolver and candidate servers.
class CachedHost : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!InPrivateNamespaces()) GTEST_SKIP() << "needs private namespaces";
        doh.emplace(bed.Ca, "127.0.0.53");
        bed.Network["DnsProviders"] = {doh->Url()};
        bed.AddRule(kPageHost, "Store", kUpstreamName);
    }

    void WriteCache(const List& addresses) {
        std::vector<std::tuple<std::string, int, long long>> entries;
        for (const auto& address : addresses) entries.emplace_back(address, 10, NowSeconds());
        bed.WriteCacheFile(CacheDocument({{kPageHost, entries}}).dump(2));
    }

    Testbed bed;
    std::optional<DohTestServer> doh;
};

TEST_F(CachedHost, WorkingCacheIsUsedWithoutAnyLookup) {
    const auto server = bed.StartServer("127.0.0.30");
    doh->SetAddresses(kUpstreamName, {"127.0.0.31"});
    WriteCache({"127.0.0.30"});
    const AppConfig& config = bed.Load();
    const long long later = NowSeconds() + 1000;
    EndpointSelector selector(config, bed.Log, {.UnixSeconds = [later] { return later; }});

    selector.PrepareHost(config.Domains[0]);

    EXPECT_EQ(selector.GetEndpoints(kPageHost), List{"127.0.0.30"});
    EXPECT_EQ(bed.Messages(LogChannel::App),
              List{"page.example.test：缓存快速通道启用，1 条线路可用"});
    EXPECT_EQ(doh->QueryCount(kUpstreamName), 0u);
    for (const auto& line : bed.Messages(LogChannel::Network))
        EXPECT_FALSE(StartsWith(line, "DNS "));
    // The entry was stamped anew.
    selector.SaveCache();
    EXPECT_EQ(nlohmann::json::parse(bed.ReadCacheFile()).at(kPageHost)[0].at("LastSuccess"), later);
}

TEST_F(CachedHost, FailingCacheFallsBackToDiscoveryAndIsProbedAgain) {
    const auto broken = bed.StartServer("127.0.0.31");
    broken->SetDefault(Behaviour{.Status = 503});
    const auto working = bed.StartServer("127.0.0.32");
    doh->SetAddresses(kUpstreamName, {"127.0.0.32"});
    WriteCache({"127.0.0.31"});
    const AppConfig& config = bed.Load();
    EndpointSelector selector(config, bed.Log);

    selector.PrepareHost(config.Domains[0]);

    EXPECT_EQ(broken->RequestCount(), 2u);
    EXPECT_EQ(selector.GetEndpoints(kPageHost), List{"127.0.0.32"});
    EXPECT_EQ(selector.CachedAddresses(kPageHost), List{"127.0.0.32"});
    EXPECT_EQ(bed.Messages(LogChannel::App), List{"page.example.test：1/2 条线路通过 HTTPS 检测"});
    EXPECT_EQ(
        bed.CountMessages(LogChannel::Network, "page.example.test 完成 2 个候选地址探测，1 个可用"),
        1u);
}

TEST_F(CachedHost, FailedSelectionKeepsTheCurrentList) {
    const auto server = bed.StartServer("127.0.0.33");
    doh->SetAddresses(kUpstreamName, {"127.0.0.33"});
    const AppConfig& config = bed.Load();
    EndpointSelector selector(config, bed.Log);
    selector.PrepareHost(config.Domains[0]);
    ASSERT_EQ(selector.GetEndpoints(kPageHost), List{"127.0.0.33"});

    server->SetDefault(Behaviour{.Status = 503});
    selector.PrepareHost(config.Domains[0]);

    EXPECT_EQ(selector.GetEndpoints(kPageHost), List{"127.0.0.33"});
    EXPECT_EQ(selector.CachedAddresses(kPageHost), List{"127.0.0.33"});
    EXPECT_EQ(bed.Lines(LogChannel::App),
              (std::vector<LogLine>{
                  {"INFO", "page.example.test：1/1 条线路通过 HTTPS 检测"},
                  {"ERROR", "page.example.test：0/1 条线路通过 HTTPS 检测"},
                  {"INFO", "page.example.test：新线路检测失败，保留现有 1 条线路"},
              }));
}

TEST_F(CachedHost, LimitsOfZeroOrBelow) {
    const auto server = bed.StartServer("127.0.0.34");
    doh->SetAddresses(kUpstreamName, {"127.0.0.34"});
    bed.Network["MaxActiveEndpointsPerHost"] = 0;
    bed.AddRule(kOtherPageHost, "Store", "nothing.example.test");
    {
        const AppConfig& config = bed.Load();
        EndpointSelector selector(config, bed.Log);
        selector.PrepareHost(config.Domains[0]);
        selector.PrepareHost(config.Domains[1]);
        EXPECT_FALSE(selector.HasEndpoints(kPageHost));
        EXPECT_EQ(bed.Lines(LogChannel::App),
                  (std::vector<LogLine>{
                      {"ERROR", "page.example.test：0/1 条线路通过 HTTPS 检测"},
                      {"ERROR", "other.example.test：没有可检测的上游地址"},
                  }));
    }
    bed.Network["MaxActiveEndpointsPerHost"] = -1;
    const AppConfig& config = bed.Load();
    EndpointSelector selector(config, bed.Log);
    EXPECT_THROW(selector.PrepareHost(config.Domains[0]), std::exception);
    EXPECT_FALSE(selector.HasEndpoints(kPageHost));
}

TEST_F(CachedHost, StopDuringSelectionChangesNothing) {
    const auto server = bed.StartServer("127.0.0.35");
    doh->SetAddresses(kUpstreamName, {"127.0.0.35"});
    const AppConfig& config = bed.Load();
    EndpointSelector selector(config, bed.Log);
    server->SetHandler([&selector](const RecordedRequest&) {
        selector.Stop();
        return Behaviour{};
    });

    selector.PrepareHost(config.Domains[0]);

    EXPECT_EQ(server->RequestCount(), 1u);
    EXPECT_FALSE(selector.HasEndpoints(kPageHost));
    EXPECT_TRUE(selector.CachedAddresses(kPageHost).empty());
    EXPECT_TRUE(bed.Messages(LogChannel::App).empty());
    // Once stopped, a preparation does not even start.
    selector.PrepareHost(config.Domains[0]);
    EXPECT_EQ(server->RequestCount(), 1u);
}

TEST(ProbeAddresses, ProbesInParallelUpToProbeConcurrency) {
    LUMORA_REQUIRE_NAMESPACES();
    Testbed bed;
    std::vector<std::unique_ptr<TlsTestServer>> servers;
    List candidates;
    for (int i = 41; i <= 48; ++i) {
        candidates.push_back("127.0.0." + std::to_string(i));
        servers.push_back(bed.StartServer(candidates.back()));
    }
    bed.AddRule(kPageHost, "Store", kUpstreamName);

    struct Case {
        int configured;
        std::size_t peak;
    };
    for (const Case c : {Case{24, 8}, Case{3, 3}, Case{0, 1}}) {
        SCOPED_TRACE(c.configured);
        bed.Network["ProbeConcurrency"] = c.configured;
        bed.Network["MaxActiveEndpointsPerHost"] = 8;
        const AppConfig& config = bed.Load();
        // Every probe is held until the expected number runs at once, then a little longer so
        // that a probe beyond the limit would be seen.
        OverlapMeter meter(c.peak, 8, std::chrono::milliseconds(50));
        for (auto& server : servers) server->SetHandler(meter.Handler(Behaviour{}));
        EndpointSelector selector(config, bed.Log);

        EXPECT_EQ(selector.ProbeAddresses(config.Domains[0], candidates).size(), 8u);
        EXPECT_EQ(meter.Peak(), c.peak);
        EXPECT_EQ(meter.Total(), 8u);
        for (auto& server : servers) server->SetHandler({});
    }
}

}  // namespace
}  // namespace lumora::test
