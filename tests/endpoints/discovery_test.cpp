// Candidate discovery against real resolvers: the system resolver reading a hosts file of the
// test's own, and DNS-over-HTTPS servers on loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <thread>

#include "endpoints/endpoint_selector.h"
#include "tests/endpoints/endpoint_testbed.h"
#include "tests/support/doh_test_server.h"
#include "tests/support/namespaces.h"

namespace lumora::test {
namespace {

using List = std::vector<std::string>;

List Sorted(List list) {
    std::sort(list.begin(), list.end());
    return list;
}

TEST(ResolveSystem, AnswersTheHostsFileInTextFormAndNothingForUnknownNames) {
    LUMORA_REQUIRE_NAMESPACES();
    Testbed bed;
    HostsFileOverride hosts(bed.Folders.Root(),
                            "127.0.0.1 localhost\n"
                            "10.1.2.3 cdn.example.test\n"
                            "2001:db8::7 v6only.example.test\n");
    EXPECT_EQ(EndpointSelector::ResolveSystem("cdn.example.test"), List{"10.1.2.3"});
    EXPECT_EQ(EndpointSelector::ResolveSystem("v6only.example.test"), List{"2001:db8::7"});
    EXPECT_EQ(EndpointSelector::ResolveSystem("unknown.example.test"), List{});
    EXPECT_EQ(EndpointSelector::ResolveSystem(""), List{});
}

TEST(ResolveDoh, AsksEveryProviderInTheJsonForm) {
    LUMORA_REQUIRE_NAMESPACES();
    Testbed bed;
    const AppConfig& config = bed.Load();
    DohTestServer doh(bed.Ca, "127.0.0.53");
    doh.SetAddresses(kUpstreamName, {"10.0.0.1", "10.0.0.2"});
    EndpointSelector selector(config, bed.Log);

    EXPECT_EQ(selector.ResolveDoh(doh.Url("/resolve"), kUpstreamName),
              (List{"10.0.0.1", "10.0.0.2"}));
    // A path that would speak the binary form elsewhere is still asked for JSON.
    EXPECT_EQ(selector.ResolveDoh(doh.Url("/dns-query"), kUpstreamName),
              (List{"10.0.0.1", "10.0.0.2"}));
    const auto requests = doh.Server().Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Method, "GET");
    EXPECT_EQ(requests[0].Target, "/resolve?name=cdn.example.test&type=A");
    EXPECT_EQ(requests[1].Target, "/dns-query?name=cdn.example.test&type=A");
    EXPECT_EQ(requests[0].Header("Accept").value_or("").find("dns-message"), std::string::npos);

    doh.SetRawAnswer("html.example.test", 502, "<html>bad gateway</html>", "text/html");
    EXPECT_ANY_THROW(selector.ResolveDoh(doh.Url(), "html.example.test"));
    // Nothing listens on this address: a transfer error.
    EXPECT_ANY_THROW(selector.ResolveDoh("https://127.0.0.54/resolve", kUpstreamName));
}

// Three resolvers, a hosts file, a cache and a pool feed one host's candidates.
class CandidateSources : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!InPrivateNamespaces()) GTEST_SKIP() << "needs private namespaces";
        hosts.emplace(bed.Folders.Root(), "127.0.0.1 localhost\n10.0.0.1 cdn.example.test\n");
        first.emplace(bed.Ca, "127.0.0.53");
        second.emplace(bed.Ca, "127.0.0.54");
        first->SetAddresses(kUpstreamName, {"10.0.0.3", "10.0.0.1"});
        second->SetAddresses(kUpstreamName, {"10.0.0.4", "", "127.0.0.1", "::1", "10.0.0.3"});
        bed.Network["DnsProviders"] = {first->Url("/resolve"), second->Url("/dns-query")};
        bed.Pools = {{"Akamai", {"10.9.0.1", "10.9.0.2", "10.0.0.4"}}};
    }

    Testbed bed;
    std::optional<HostsFileOverride> hosts;
    std::optional<DohTestServer> first;
    std::optional<DohTestServer> second;
};

TEST_F(CandidateSources, CacheThenSystemThenResolversThenPoolFilteredAndLimited) {
    bed.Network["ResourceCandidateLimitPerHost"] = 3;
    bed.AddRule(kPageHost, "Store", kUpstreamName);
    bed.AddRule(kResourceHost, "Resources", kUpstreamName);
    const AppConfig& config = bed.Load();
    EndpointSelector selector(config, bed.Log);

    const List page = selector.CollectCandidates(config.Domains[0], {"10.0.0.5", "10.0.0.3"});
    ASSERT_EQ(page.size(), 6u);
    EXPECT_EQ(List(page.begin(), page.begin() + 4),
              (List{"10.0.0.5", "10.0.0.3", "10.0.0.1", "10.0.0.4"}));
    // The pool fills the remaining places, in shuffled order, without its repeat of 10.0.0.4.
    EXPECT_EQ(Sorted(List(page.begin() + 4, page.end())), (List{"10.9.0.1", "10.9.0.2"}));

    // Same lookup name: the resolvers are not asked again; the group's own limit applies.
    EXPECT_EQ(selector.CollectCandidates(config.Domains[1], {}),
              (List{"10.0.0.1", "10.0.0.3", "10.0.0.4"}));
    EXPECT_EQ(first->QueryCount(kUpstreamName), 1u);
    EXPECT_EQ(second->QueryCount(kUpstreamName), 1u);
    // The count is taken before filtering: 1 system + 2 + 5 resolver answers.
    EXPECT_EQ(bed.CountMessages(LogChannel::Network, "DNS cdn.example.test 返回 8 个候选地址"), 2u);
}

TEST_F(CandidateSources, PoolOnlyForInterceptedRulesOfAProviderWithAPool) {
    bed.Pools = {{"Akamai", {"10.9.0.1", "10.9.0.2", "10.9.0.3", "10.9.0.4", "10.9.0.5"}}};
    bed.AddRule(kPageHost, "Store", "nothing.example.test");
    bed.AddRule(kOtherPageHost, "Store", "nothing.example.test", false);
    bed.AddRule(kResourceHost, "Resources", "nothing.example.test", true, "Fastly");
    const AppConfig& config = bed.Load();
    EndpointSelector selector(config, bed.Log);

    EXPECT_EQ(selector.CollectCandidates(config.Domains[1], {"10.0.0.9"}), List{"10.0.0.9"});
    EXPECT_EQ(selector.CollectCandidates(config.Domains[2], {}), List{});

    // Every call draws a fresh order of the whole pool.
    std::set<List> orders;
    for (int i = 0; i < 20; ++i) {
        const List candidates = selector.CollectCandidates(config.Domains[0], {});
        EXPECT_EQ(Sorted(candidates), Sorted(config.IpPools.at(CdnProvider::Akamai)));
        orders.insert(candidates);
    }
    EXPECT_GT(orders.size(), 1u);
    EXPECT_EQ(bed.CountMessages(LogChannel::Network, "DNS nothing.example.test 返回 0 个候选地址"),
              22u);
}

TEST_F(CandidateSources, ResolversAnsweringHtmlOrOnlyCnamesContributeNothing) {
    first->SetRawAnswer(kUpstreamName, 200, "<html><body>blocked</body></html>", "text/html");
    second->SetRawAnswer(kUpstreamName, 200,
                         R"({"Status":0,"Answer":[{"type":5,"data":"edge.example.net."}]})");
    DohTestServer third(bed.Ca, "127.0.0.55");
    third.SetRawAnswer(kUpstreamName, 200,
                       R"({"Answer":[{"type":5,"data":"edge."},{"type":1,"data":"10.0.0.7"}]})");
    bed.Network["DnsProviders"].push_back(third.Url());
    bed.Pools = nlohmann::json::object();
    bed.AddRule(kPageHost, "Store", kUpstreamName);
    const AppConfig& config = bed.Load();
    EndpointSelector selector(config, bed.Log);

    EXPECT_EQ(selector.CollectCandidates(config.Domains[0], {}), (List{"10.0.0.1", "10.0.0.7"}));
    EXPECT_EQ(bed.Messages(LogChannel::Network), List{"DNS cdn.example.test 返回 2 个候选地址"});
}

TEST_F(CandidateSources, NegativeLimitRaisesAfterTheLookup) {
    bed.Network["CandidateLimitPerHost"] = -1;
    bed.AddRule(kPageHost, "Store", kUpstreamName);
    const AppConfig& config = bed.Load();
    EndpointSelector selector(config, bed.Log);
    EXPECT_THROW(selector.CollectCandidates(config.Domains[0], {}), std::exception);
}

TEST(ResolveAll, LooksEachNameUpOncePerSelectorAlsoForConcurrentCallers) {
    LUMORA_REQUIRE_NAMESPACES();
    Testbed bed;
    DohTestServer doh(bed.Ca, "127.0.0.53");
    doh.SetAddresses(kUpstreamName, {"10.0.0.1", "10.0.0.2"});
    bed.Network["DnsProviders"] = {doh.Url()};
    const AppConfig& config = bed.Load();
    EndpointSelector selector(config, bed.Log);

    std::vector<List> results(8);
    {
        std::vector<std::jthread> callers;
        for (auto& result : results) {
            callers.emplace_back(
                [&selector, &result] { result = selector.ResolveAll(kUpstreamName); });
        }
    }
    for (const auto& result : results) EXPECT_EQ(result, (List{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(doh.QueryCount(kUpstreamName), 1u);

    // An empty answer is remembered as well, even after the resolver learns the name.
    EXPECT_EQ(selector.ResolveAll("late.example.test"), List{});
    doh.SetAddresses("late.example.test", {"10.0.0.8"});
    EXPECT_EQ(selector.ResolveAll("late.example.test"), List{});
    EXPECT_EQ(doh.QueryCount("late.example.test"), 1u);

    // A new selector looks the names up again.
    EndpointSelector fresh(config, bed.Log);
    EXPECT_EQ(fresh.ResolveAll("late.example.test"), List{"10.0.0.8"});
}

TEST(ResolveUncached, WithoutResolversOnlyTheSystemAnswers) {
    LUMORA_REQUIRE_NAMESPACES();
    Testbed bed;
    HostsFileOverride hosts(bed.Folders.Root(), "10.0.0.1 cdn.example.test\n");
    const AppConfig& config = bed.Load();
    EndpointSelector selector(config, bed.Log);
    EXPECT_EQ(selector.ResolveUncached(kUpstreamName), List{"10.0.0.1"});
}

}  // namespace
}  // namespace lumora::test
