// Wall time of endpoint selection for all shipped rules against loopback servers: 16 candidate
// servers answering after 20 to 300 ms, two DNS-over-HTTPS resolvers, the shipped network
// settings. Prints PrepareEssential and PrepareRemaining for a cold start (no cache file) and a
// warm start (the cache file the cold run saved).
//
// Needs root (private network namespace for the 127.0.0.x servers on port 443).

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "endpoints/endpoint_selector.h"
#include "files/app_files.h"
#include "files/logger.h"
#include "tests/support/doh_test_server.h"
#include "tests/support/namespaces.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_folders.h"
#include "tests/support/tls_test_server.h"

namespace {

using lumora::test::Behaviour;
using lumora::test::TlsTestServer;

constexpr int kServers = 16;

std::string ServerAddress(int index) {
    return "127.0.0." + std::to_string(10 + index);
}

std::chrono::milliseconds ServerDelay(int index) {
    return std::chrono::milliseconds(20 + (280 * index) / (kServers - 1));
}

double Seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::size_t TotalRequests(const std::vector<std::unique_ptr<TlsTestServer>>& servers) {
    std::size_t total = 0;
    for (const auto& server : servers) total += server->RequestCount();
    return total;
}

struct Run {
    double essential = 0;
    double remaining = 0;
    std::size_t requests = 0;
    std::size_t withEndpoints = 0;
};

Run Measure(const lumora::AppConfig& config, lumora::Logger& logger,
            const std::vector<std::unique_ptr<TlsTestServer>>& servers) {
    Run run;
    const std::size_t before = TotalRequests(servers);
    lumora::EndpointSelector selector(config, logger);
    run.essential = Seconds([&] { selector.PrepareEssential(); });
    run.remaining = Seconds([&] { selector.PrepareRemaining(); });
    run.requests = TotalRequests(servers) - before;
    for (const auto& rule : config.Domains) {
        if (selector.HasEndpoints(rule.Host)) ++run.withEndpoints;
    }
    return run;
}

int RunBenchmark() {
    lumora::test::TestFolders folders(true);
    lumora::test::TestCertificateAuthority ca;
    ca.WriteBundle(folders.AppDir());

    // The shipped rules decide which names the candidate servers must answer for.
    const auto shippedRules = nlohmann::json::parse(
        lumora::ReadTextFile(lumora::test::ShippedDataDir() / "steam-rules.json"));
    std::set<std::string> names;
    std::set<std::string> lookupNames;
    for (const auto& rule : shippedRules) {
        names.insert(rule.at("Host").get<std::string>());
        if (rule.contains("SniHost")) names.insert(rule.at("SniHost").get<std::string>());
        lookupNames.insert(rule.contains("UpstreamHost")
                               ? rule.at("UpstreamHost").get<std::string>()
                               : rule.at("Host").get<std::string>());
    }

    std::vector<std::unique_ptr<TlsTestServer>> servers;
    for (int i = 0; i < kServers; ++i) {
        servers.push_back(std::make_unique<TlsTestServer>(
            ca, std::vector<std::string>(names.begin(), names.end()), ServerAddress(i)));
        servers.back()->SetDefault(Behaviour{.Body = "ok", .Delay = ServerDelay(i)});
    }

    // Each lookup name resolves to four of the servers; the pools hold the other halves.
    lumora::test::DohTestServer firstResolver(ca, "127.0.0.53");
    lumora::test::DohTestServer secondResolver(ca, "127.0.0.54");
    int offset = 0;
    for (const auto& name : lookupNames) {
        std::vector<std::string> answer;
        for (int k = 0; k < 4; ++k) answer.push_back(ServerAddress((offset + k * 3) % kServers));
        firstResolver.SetAddresses(name, {answer[0], answer[1]});
        secondResolver.SetAddresses(name, {answer[2], answer[3], answer[0]});
        ++offset;
    }
    nlohmann::json pools = {{"Akamai", nlohmann::json::array()},
                            {"Fastly", nlohmann::json::array()}};
    for (int i = 0; i < kServers; ++i)
        pools[i % 2 == 0 ? "Akamai" : "Fastly"].push_back(ServerAddress(i));
    folders.WriteAppFile("cdn-ip-pools.json", pools.dump(2));

    auto settings =
        nlohmann::json::parse(lumora::ReadTextFile(folders.AppDir() / "appsettings.json"));
    settings["Network"]["DnsProviders"] = {firstResolver.Url("/resolve"),
                                           secondResolver.Url("/dns-query")};
    folders.WriteAppFile("appsettings.json", settings.dump(2));

    const lumora::AppConfig config = lumora::AppConfig::Load();
    lumora::Logger logger;

    std::printf(
        "rules %zu, candidate servers %d (answer after %lld-%lld ms), "
        "DomainConcurrency %d, ProbeConcurrency %d, candidate limits %d/%d\n",
        config.Domains.size(), kServers, static_cast<long long>(ServerDelay(0).count()),
        static_cast<long long>(ServerDelay(kServers - 1).count()), config.DomainConcurrency,
        config.ProbeConcurrency, config.CandidateLimitPerHost,
        config.ResourceCandidateLimitPerHost);

    const Run cold = Measure(config, logger, servers);
    std::printf(
        "cold start (no cache file): PrepareEssential %.3f s, PrepareRemaining %.3f s, "
        "%zu probe requests, %zu/%zu hosts with endpoints\n",
        cold.essential, cold.remaining, cold.requests, cold.withEndpoints, config.Domains.size());
    const Run warm = Measure(config, logger, servers);
    std::printf(
        "warm start (cache file):    PrepareEssential %.3f s, PrepareRemaining %.3f s, "
        "%zu probe requests, %zu/%zu hosts with endpoints\n",
        warm.essential, warm.remaining, warm.requests, warm.withEndpoints, config.Domains.size());
    return 0;
}

}  // namespace

int main() {
    // Namespaces first: unshare needs a process that has no other thread yet.
    if (!lumora::test::EnterPrivateNamespaces()) {
        std::fprintf(stderr, "endpoints_bench needs root for a private network namespace\n");
        return 2;
    }
    curl_global_init(CURL_GLOBAL_ALL);
    int result = 1;
    try {
        result = RunBenchmark();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "endpoints_bench failed: %s\n", error.what());
    }
    curl_global_cleanup();
    return result;
}
