#pragma once
// Chooses, per whitelisted host, the upstream addresses ("endpoints") the proxy uses: candidate
// discovery (discovery.cpp), probing and ranking (probing.cpp), the endpoint cache (cache.cpp)
// and preparation scheduling with failure recovery (scheduling.cpp). Every public operation may
// be called from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <semaphore>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/app_config.h"
#include "config/role_hosts.h"
#include "files/logger.h"

namespace lumora {

class EndpointSelector {
  public:
    struct CacheEntry {
        std::string Address;
        std::int32_t Latency = 0;
        std::int64_t LastSuccess = 0;  // seconds since the Unix epoch
    };

    // (address, latency in milliseconds), fastest first after ranking.
    using ProbeResults = std::vector<std::pair<std::string, std::int32_t>>;

    // Time sources of the selector. Production code uses the defaults; tests inject their own
    // clocks and a shorter or longer failure-loop wake-up.
    struct Timing {
        // Monotonic clock for the re-queue interval and the background pass duration
        // (empty: std::chrono::steady_clock).
        std::function<std::chrono::steady_clock::time_point()> MonotonicNow{};
        // Wall clock in whole seconds since the Unix epoch, for cache stamps and retention
        // (empty: std::chrono::system_clock).
        std::function<std::int64_t()> UnixSeconds{};
        // Longest sleep of the failure loop between two cache saves.
        std::chrono::milliseconds FailureWakeup{2000};
    };

    // Keeps both references; loads the cache file. Starts no thread and makes no lookup.
    EndpointSelector(const AppConfig& config, Logger& logger);
    EndpointSelector(const AppConfig& config, Logger& logger, Timing timing);
    ~EndpointSelector();
    EndpointSelector(const EndpointSelector&) = delete;
    EndpointSelector& operator=(const EndpointSelector&) = delete;

    // True when host equals the store or the community host, ignoring ASCII case.
    static bool IsEssential(std::string_view host);

    // --- discovery (discovery.cpp) ---
    // The addresses of `name` from every source, looked up once per selector: later and
    // concurrent callers get the first lookup's result (also an empty one). Blocks until that
    // lookup ends; while one is running, another caller for the same name holds the map lock.
    // Never raises for resolver failures.
    std::vector<std::string> ResolveAll(const std::string& name);
    // One lookup through the system resolver and every DnsProviders entry, in parallel; the
    // lists are concatenated in that order, failed sources contribute nothing.
    std::vector<std::string> ResolveUncached(const std::string& name);
    // One DNS-over-HTTPS query in the JSON form (provider + "?name=" + name + "&type=A", 4 s).
    // Raises the transfer error, the JSON error or a shape error of the answer.
    std::vector<std::string> ResolveDoh(const std::string& providerUrl, const std::string& name);
    // The system resolver for service 443, IPv4 and IPv6, in the order returned; empty on failure.
    static std::vector<std::string> ResolveSystem(const std::string& name);
    // Cached addresses, then the resolved ones, then (intercepted rules only) the shuffled pool
    // of the rule's provider; without empty, loopback or repeated texts; cut at the group's
    // candidate limit. Raises when that limit is negative.
    std::vector<std::string> CollectCandidates(const DomainRule& rule,
                                               const std::vector<std::string>& cached);

    // --- probing and ranking (probing.cpp) ---
    // Selects the host's endpoints: cached ones alone first, full discovery when none of them
    // answers. Blocks for the probes (one thread per candidate, probeSlots selector-wide).
    // Raises only on a negative limit or when no thread can be created.
    void PrepareHost(const DomainRule& rule);
    // Probes every candidate in parallel; the working ones, fastest first, at most
    // MaxActiveEndpointsPerHost (raises when that is negative).
    ProbeResults ProbeAddresses(const DomainRule& rule, const std::vector<std::string>& candidates);
    // Makes the host's endpoint list exactly the addresses of `results`.
    void ApplySuccessful(const DomainRule& rule, const ProbeResults& results);
    // Copy of the host's active endpoints (exact host text); empty when it has none.
    std::vector<std::string> GetEndpoints(const std::string& host) const;
    bool HasEndpoints(const std::string& host) const;

    // --- cache (cache.cpp) ---
    // Replaces the host's cache entries with `results`, stamped now.
    void UpdateCache(const std::string& host, const ProbeResults& results);
    // The host's cached addresses no older than CacheRetentionDays, in stored order.
    std::vector<std::string> CachedAddresses(const std::string& host) const;
    // Writes "native-endpoint-cache.json" in the data root while holding endpointsMutex.
    // Raises the data-root error, "无法写入文件：" + path, or the JSON error of a text that is
    // not UTF-8 (then the file is left alone).
    void SaveCache();

    // --- scheduling (scheduling.cpp) ---
    // Clears the stop request and the re-selection queue, prepares the essential hosts in
    // parallel (cached ones installed without probing) and waits for them. Raises
    // "商店和社区均未找到可用主线路" when neither has an endpoint afterwards.
    void PrepareEssential();
    // The name lookups (system resolver and DNS-over-HTTPS together) made since the last
    // PrepareEssential began, and how many of them found at least one address.
    struct LookupTally {
        std::size_t made = 0;
        std::size_t answered = 0;
    };
    LookupTally Lookups() const { return {lookupsMade.load(), lookupsAnswered.load()}; }
    // Prepares every rule, at most DomainConcurrency (clamped 1-64) at once, then saves the
    // cache. Returns early, without saving, on a stop request; raises only when the final save
    // fails. Runs on the controller's background thread.
    void PrepareRemaining();
    // Re-selects queued hosts and saves the cache on every wake-up (at least every 2 seconds);
    // returns only after Stop. Runs on the controller's background thread after
    // PrepareRemaining.
    void ProcessFailures();
    // The proxy reports a failed request to host through address: with two or more endpoints
    // the address moves to the back; otherwise the host is queued for re-selection.
    void ReportFailure(const std::string& host, const std::string& address);
    // Queues the host for re-selection, at most once per 30 seconds per host.
    void QueueRefresh(const std::string& host);
    // Sets the stop request and wakes the failure loop; does not wait for anything. Work in
    // progress ends at its next check; requests and lookups in flight run to their time-outs.
    void Stop();
    // Stop, and the probes in flight end at once as well (a start the user gave up). Lookups in
    // flight still run to their time-outs.
    void Cancel();

  private:
    void ProbeOne(const std::string& address, const DomainRule& rule, ProbeResults& results,
                  std::mutex& resultsMutex);
    void LoadCache();
    std::chrono::steady_clock::time_point MonotonicNow() const;
    std::int64_t UnixSeconds() const;

    const AppConfig& config;
    Logger& logger;
    mutable std::mutex endpointsMutex;
    std::map<std::string, std::vector<std::string>> endpoints;
    std::map<std::string, std::vector<CacheEntry>> cache;
    std::mutex resolutionsMutex;
    std::map<std::string, std::shared_future<std::vector<std::string>>> resolutions;
    std::counting_semaphore<64> probeSlots;
    std::mutex refreshMutex;
    std::condition_variable refreshSignal;
    std::set<std::string> pendingRefresh;
    std::map<std::string, std::chrono::steady_clock::time_point> nextRefreshAllowed;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> cancelRequested{false};  // ends the probes in flight (Cancel)
    std::atomic<std::size_t> lookupsMade{0};
    std::atomic<std::size_t> lookupsAnswered{0};
    Timing timing;
};

}  // namespace lumora
