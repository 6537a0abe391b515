// Preparation scheduling and failure recovery: essential hosts at start, the background pass,
// failure reports and the failure loop.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "endpoints/endpoint_selector.h"
#include "tests/endpoints/endpoint_testbed.h"
#include "tests/support/doh_test_server.h"
#include "tests/support/namespaces.h"

namespace lumora::test {
namespace {

using List = std::vector<std::string>;
using namespace std::chrono_literals;

// Waits for a condition that another thread brings about; false after 30 seconds.
bool Eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A monotonic clock that moves only when told to.
struct ManualClock {
    std::atomic<std::int64_t> millis{0};
    std::chrono::steady_clock::time_point Now() const {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(millis.load()));
    }
};

std::vector<std::tuple<std::string, int, long long>> FreshEntries(const List& addresses) {
    std::vector<std::tuple<std::string, int, long long>> entries;
    for (const auto& address : addresses) entries.emplace_back(address, 10, NowSeconds());
    return entries;
}

// Runs ProcessFailures on a thread of its own; Finished() tells whether it has returned.
class FailureLoop {
  public:
    explicit FailureLoop(EndpointSelector& selector)
        : done(finished.get_future()), thread([this, &selector] {
              selector.ProcessFailures();
              finished.set_value();
          }) {}
    bool FinishesSoon() { return done.wait_for(10s) == std::future_status::ready; }

  private:
    std::promise<void> finished;
    std::future<void> done;
    std::jthread thread;
};

TEST(PrepareEssential, CachedEssentialHostsStartWithoutAnyRequest) {
    LUMORA_REQUIRE_NAMESPACES();
    Testbed bed;
    DohTestServer doh(bed.Ca, "127.0.0.53");
    doh.SetAddresses(kUpstreamName, {"127.0.0.81"});
    const auto server = bed.StartServer("127.0.0.81");
    bed.Network["DnsProviders"] = {doh.Url()};
    bed.AddRule(kStoreHost, "Store", kUpstreamName);
    bed.AddRule(kPageHost, "Store", kUpstreamName);
    bed.AddRule(kCommunityHost, "Community", kUpstreamName);
    const List storeCache = {"127.0.0.81", "127.0.0.82", "127.0.0.83", "127.0.0.84", "127.0.0.85"};
    bed.WriteCacheFile(CacheDocument({{kStoreHost, FreshEntries(storeCache)},
                                      {kCommunityHost, FreshEntries({"127.0.0.81"})}})
                           .dump());
    const AppConfig& config = bed.Load();
    EndpointSelector selector(config, bed.Log);

    selector.PrepareEssential();

    EXPECT_EQ(server->ConnectionCount(), 0u);
    EXPECT_TRUE(doh.QueriedNames().empty());
    // Every unexpired cached address, beyond MaxActiveEndpointsPerHost, in cache order.
    EXPECT_EQ(selector.GetEndpoints(kStoreHost), storeCache);
    EXPECT_EQ(selector.GetEndpoints(kCommunityHost), List{"127.0.0.81"});
    EXPECT_FALSE(selector.HasEndpoints(kPageHost));
    List messages = bed.Messages(LogChannel::App);
    std::sort(messages.begin(), messages.end());
    EXPECT_EQ(messages, (List{"steamcommunity.com：缓存直达，跳过启动时探测",
                              "store.steampowered.com：缓存直达，跳过启动时探测"}));

    // The background pass verifies them through the cache fast path.
    selector.PrepareRemaining();
    EXPECT_EQ(selector.GetEndpoints(kStoreHost), List{"127.0.0.81"});
    EXPECT_EQ(selector.GetEndpoints(kPageHost), List{"127.0.0.81"});
    EXPECT_EQ(doh.QueryCount(kUpstreamName), 1u);
}

TEST(PrepareEssential, OneWorkingEssentialHostSuffices) {
    LUMORA_REQUIRE_NAMESPACES();
    Testbed bed;
    const auto storeServer = bed.StartServer("127.0.0.91");
    storeServer->SetDefault(Behaviour{.Status = 503});
    const auto communityServer = bed.StartServer("127.0.0.92");
    bed.Pools = {{"Akamai", {"127.0.0.91"}}, {"Fastly", {"127.0.0.92"}}};

    struct Case {
        const char* name;
        const char* communityGroup;
        int candidateLimit;
        LogLine storeFailure;
    };
    const Case cases[] = {
        {"store probe fails",
         "Community",
         16,
         {"ERROR", "store.steampowered.com：0/1 条线路通过 HTTPS 检测"}},
        {"store preparation raises",
         "Resources",
         -1,
         {"ERROR", "store.steampowered.com 主线路选线失败 | 候选地址数量上限无效：-1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bed.Rules = nlohmann::json::array();
        bed.AddRule(kStoreHost, "Store", "store-cdn.example.test");
        bed.AddRule(kCommunityHost, c.communityGroup, "community-cdn.example.test", true, "Fastly");
        bed.Network["CandidateLimitPerHost"] = c.candidateLimit;
        const AppConfig& config = bed.Load();
        EndpointSelector selector(config, bed.Log);
        const auto before = bed.Lines(LogChannel::App).size();

        EXPECT_NO_THROW(selector.PrepareEssential());

        EXPECT_FALSE(selector.HasEndpoints(kStoreHost));
        EXPECT_EQ(selector.GetEndpoints(kCommunityHost), List{"127.0.0.92"});
        const auto lines = bed.Lines(LogChannel::App);
        const std::vector<LogLine> added(lines.begin() + static_cast<long>(before), lines.end());
        EXPECT_NE(std::find(added.begin(), added.end(), c.storeFailure), added.end());
        EXPECT_NE(std::find(added.begin(), added.end(),
                            LogLine{"INFO", "steamcommunity.com：1/1 条线路通过 HTTPS 检测"}),
                  added.end());
    }
}

TEST(PrepareEssential, RaisesWhenNeitherEssentialHostWorks) {
    LUMORA_REQUIRE_NAMESPACES();
    Testbed bed;
    const auto server = bed.StartServer("127.0.0.93");
    server->SetDefault(Behaviour{.Status = 503});
    bed.Pools = {{"Akamai", {"127.0.0.93"}}};
    bed.AddRule(kStoreHost, "Store", kUpstreamName);
    bed.AddRule(kCommunityHost, "Community", kUpstreamName);
    const AppConfig& config = bed.Load();
    EndpointSelector selector(config, bed.Log);
    try {
        selector.PrepareEssential();
        ADD_FAILURE() << "PrepareEssential did not raise";
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()), "商店和社区均未找到可用主线路");
    }
    EXPECT_EQ(server->RequestCount(), 2u);
}

// Six hosts, each with one cached address on a shared server.
class BackgroundPass : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!InPrivateNamespaces()) GTEST_SKIP() << "needs private namespaces";
        server = bed.StartServer("127.0.0.100");
        std::vector<std::pair<std::string, std::vector<std::tuple<std::string, int, long long>>>>
            hosts;
        for (int i = 1; i <= 6; ++i) {
            bed.AddRule(NumberedHost(i), "Store", kUpstreamName);
            hosts.emplace_back(NumberedHost(i), FreshEntries({"127.0.0.100"}));
        }
        bed.WriteCacheFile(CacheDocument(hosts).dump());
    }

    Testbed bed;
    std::unique_ptr<TlsTestServer> server;
};

TEST_F(BackgroundPass, PreparesAtMostDomainConcurrencyHostsAtOnceThenSaves) {
    struct Case {
        int configured;
        std::size_t peak;
    };
    for (const Case c : {Case{2, 2}, Case{0, 1}}) {
        SCOPED_TRACE(c.configured);
        bed.Network["DomainConcurrency"] = c.configured;
        const AppConfig& config = bed.Load();
        ManualClock clock;
        EndpointSelector::Timing timing;
        timing.MonotonicNow = [&clock] {
            const auto now = clock.Now();
            clock.millis += 1234;
            return now;
        };
        EndpointSelector selector(config, bed.Log, timing);
        std::filesystem::remove(bed.CacheFile());
        OverlapMeter meter(c.peak, 6, 50ms);
        server->SetHandler(meter.Handler(Behaviour{}));
        const auto networkBefore = bed.Messages(LogChannel::Network).size();
        const auto appBefore = bed.Lines(LogChannel::App).size();

        selector.PrepareRemaining();
        server->SetHandler({});

        EXPECT_EQ(meter.Peak(), c.peak);
        EXPECT_EQ(meter.Total(), 6u);
        for (int i = 1; i <= 6; ++i) {
            EXPECT_EQ(selector.GetEndpoints(NumberedHost(i)), List{"127.0.0.100"});
        }
        EXPECT_TRUE(std::filesystem::exists(bed.CacheFile()));
        const List network = bed.Messages(LogChannel::Network);
        EXPECT_EQ(network[networkBefore], "开始后台线路检查：域名 6，域名并发 " +
                                              std::to_string(c.configured) + "，探测并发 24");
        EXPECT_EQ(network.back(), "线路检查完成，耗时 1.2 秒");
        const auto app = bed.Lines(LogChannel::App);
        EXPECT_EQ(app.size(), appBefore + 7);  // six fast-path lines and the summary
        EXPECT_EQ(app.back(), (LogLine{"INFO", "线路检查完成，耗时 1.2 秒"}));
    }
}

TEST_F(BackgroundPass, StopEndsThePassWithoutSaving) {
    bed.Network["DomainConcurrency"] = 1;
    const AppConfig& config = bed.Load();
    EndpointSelector selector(config, bed.Log);
    std::filesystem::remove(bed.CacheFile());
    server->SetHandler([&selector](const RecordedRequest&) {
        selector.Stop();
        return Behaviour{};
    });

    selector.PrepareRemaining();
    server->SetHandler({});

    EXPECT_EQ(server->RequestCount(), 1u);
    int prepared = 0;
    for (int i = 1; i <= 6; ++i) prepared += selector.HasEndpoints(NumberedHost(i)) ? 1 : 0;
    EXPECT_EQ(prepared, 1);
    EXPECT_FALSE(std::filesystem::exists(bed.CacheFile()));
    for (const auto& line : bed.Messages(LogChannel::Network)) {
        EXPECT_EQ(line.find("线路检查完成"), std::string::npos);
    }
}

TEST(ReportFailure, RotatesSpareEndpointsAndQueuesLoneHostsOncePer30Seconds) {
    Testbed bed;
    bed.AddRule(kPageHost, "Store");
    const AppConfig& config = bed.Load();
    ManualClock clock;
    EndpointSelector::Timing timing;
    timing.MonotonicNow = [&clock] { return clock.Now(); };
    EndpointSelector selector(config, bed.Log, timing);
    DomainRule four, two, one;
    four.Host = NumberedHost(4);
    two.Host = NumberedHost(2);
    one.Host = NumberedHost(1);
    selector.ApplySuccessful(four, {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}});
    selector.ApplySuccessful(two, {{"a", 1}, {"b", 2}});
    selector.ApplySuccessful(one, {{"a", 1}});

    selector.ReportFailure(four.Host, "a");
    EXPECT_EQ(selector.GetEndpoints(four.Host), (List{"b", "c", "d", "a"}));
    selector.ReportFailure(four.Host, "c");
    EXPECT_EQ(selector.GetEndpoints(four.Host), (List{"b", "d", "a", "c"}));
    selector.ReportFailure(four.Host, "x");
    EXPECT_EQ(selector.GetEndpoints(four.Host), (List{"b", "d", "a", "c"}));
    selector.ReportFailure(two.Host, "b");
    EXPECT_EQ(selector.GetEndpoints(two.Host), (List{"a", "b"}));
    selector.ReportFailure(two.Host, "a");
    EXPECT_EQ(selector.GetEndpoints(two.Host), (List{"b", "a"}));
    EXPECT_TRUE(bed.Messages(LogChannel::Network).empty());

    const std::string queued = NumberedHost(1) + " 请求线路失败，已安排后台重新选线";
    selector.ReportFailure(one.Host, "a");
    selector.ReportFailure(one.Host, "other");
    clock.millis = 29999;
    selector.ReportFailure(one.Host, "a");
    EXPECT_EQ(bed.CountMessages(LogChannel::Network, queued), 1u);
    clock.millis = 30000;
    selector.ReportFailure(one.Host, "a");
    EXPECT_EQ(bed.CountMessages(LogChannel::Network, queued), 2u);
    EXPECT_EQ(selector.GetEndpoints(one.Host), List{"a"});

    // A host that was never prepared gets an empty list and is queued.
    selector.ReportFailure("new.example.test", "a");
    EXPECT_TRUE(selector.GetEndpoints("new.example.test").empty());
    EXPECT_FALSE(selector.HasEndpoints("new.example.test"));
    EXPECT_EQ(
        bed.CountMessages(LogChannel::Network, "new.example.test 请求线路失败，已安排后台重新选线"),
        1u);

    // A new start forgets the de-bounce times (it raises here: no essential rules).
    EXPECT_ANY_THROW(selector.PrepareEssential());
    selector.ReportFailure(one.Host, "a");
    EXPECT_EQ(bed.CountMessages(LogChannel::Network, queued), 3u);
}

// A page host whose pool server works, for the failure loop.
class FailureRecovery : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!InPrivateNamespaces()) GTEST_SKIP() << "needs private namespaces";
        server = bed.StartServer("127.0.0.110");
        bed.Pools = {{"Akamai", {"127.0.0.110"}}};
        bed.AddRule(kPageHost, "Store", kUpstreamName);
    }

    EndpointSelector::Timing Wakeup(std::chrono::milliseconds interval) {
        EndpointSelector::Timing timing;
        timing.FailureWakeup = interval;
        return timing;
    }

    Testbed bed;
    std::unique_ptr<TlsTestServer> server;
};

TEST_F(FailureRecovery, ReselectsQueuedHostsAndStopEndsTheLoopAtOnce) {
    const AppConfig& config = bed.Load();
    // An hour-long wake-up: only the queueing and the stop can wake the loop.
    EndpointSelector selector(config, bed.Log, Wakeup(1h));
    FailureLoop loop(selector);

    selector.ReportFailure("PAGE.Example.test", "10.0.0.1");
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(bed.CacheFile()); }));
    EXPECT_EQ(selector.GetEndpoints(kPageHost), List{"127.0.0.110"});
    EXPECT_EQ(nlohmann::json::parse(bed.ReadCacheFile()).at(kPageHost).size(), 1u);
    EXPECT_EQ(bed.Messages(LogChannel::App), List{"page.example.test：1/1 条线路通过 HTTPS 检测"});

    // A host without a rule is dropped, but the cache is still saved.
    std::filesystem::remove(bed.CacheFile());
    selector.ReportFailure("unknown.example.test", "10.0.0.1");
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(bed.CacheFile()); }));
    EXPECT_EQ(server->RequestCount(), 1u);

    selector.Stop();
    EXPECT_TRUE(loop.FinishesSoon());
}

TEST_F(FailureRecovery, IdleLoopRewritesTheCacheOnEveryWakeup) {
    const AppConfig& config = bed.Load();
    EndpointSelector selector(config, bed.Log, Wakeup(20ms));
    FailureLoop loop(selector);
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(bed.CacheFile()); }));
        std::filesystem::remove(bed.CacheFile());
    }
    selector.Stop();
    EXPECT_TRUE(loop.FinishesSoon());
    EXPECT_EQ(server->RequestCount(), 0u);
}

TEST_F(FailureRecovery, ErrorsAreLoggedAndTheLoopGoesOn) {
    bed.Network["MaxActiveEndpointsPerHost"] = -1;
    const AppConfig& config = bed.Load();
    std::filesystem::create_directories(bed.CacheFile());  // the save cannot open the file
    EndpointSelector selector(config, bed.Log, Wakeup(20ms));
    FailureLoop loop(selector);

    selector.ReportFailure(kPageHost, "10.0.0.1");
    const LogLine reselection{"ERROR",
                              "page.example.test 失败线路重选失败 | 可用线路数量上限无效：-1"};
    const LogLine save{"ERROR", "保存线路缓存失败 | 无法写入文件：" + bed.CacheFile().string()};
    ASSERT_TRUE(Eventually([&] {
        const auto lines = bed.Lines(LogChannel::App);
        return std::count(lines.begin(), lines.end(), save) >= 2;
    }));
    selector.Stop();
    EXPECT_TRUE(loop.FinishesSoon());
    const auto lines = bed.Lines(LogChannel::App);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), reselection), 1);
    EXPECT_EQ(lines.front(), reselection);
}

}  // namespace
}  // namespace lumora::test
