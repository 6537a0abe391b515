#pragma once
// Chooses, per whitelisted host, the upstream addresses ("endpoints") the proxy uses: candidate
// discovery (discovery.cpp), probing and ranking (probing.cpp), the endpoint cache (cache.cpp)
// and preparation scheduling with failure recovery (scheduling.cpp). Every public operation may
// be called from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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
#include "config/logger.h"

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

    // Keeps both references; loads the cache file. Starts no thread and makes no lookup.
    EndpointSelector(const AppConfig& config, Logger& logger);
    ~EndpointSelector();
    EndpointSelector(const EndpointSelector&) = delete;
    EndpointSelector& operator=(const EndpointSelector&) = delete;

    // True when host equals the store or the community host, ignoring ASCII case.
    static bool IsEssential(std::string_view host);

    // --- discovery ---
    std::vector<std::string> ResolveAll(const std::string& name);
    std::vector<std::string> ResolveUncached(const std::string& name);
    std::vector<std::string> ResolveDoh(const std::string& providerUrl, const std::string& name);
    static std::vector<std::string> ResolveSystem(const std::string& name);
    std::vector<std::string> CollectCandidates(const DomainRule& rule,
                                               const std::vector<std::string>& cached);

    // --- probing and ranking ---
    void PrepareHost(const DomainRule& rule);
    ProbeResults ProbeAddresses(const DomainRule& rule, const std::vector<std::string>& candidates);
    void ApplySuccessful(const DomainRule& rule, const ProbeResults& results);
    std::vector<std::string> GetEndpoints(const std::string& host) const;
    bool HasEndpoints(const std::string& host) const;

    // --- cache ---
    void UpdateCache(const std::string& host, const ProbeResults& results);
    std::vector<std::string> CachedAddresses(const std::string& host) const;
    void SaveCache();  // raises on write failure

    // --- scheduling ---
    // Clears the stop request, prepares the two essential hosts in parallel; raises
    // "商店和社区均未找到可用主线路" when neither has an endpoint afterwards.
    void PrepareEssential();
    // Prepares every rule, at most DomainConcurrency (clamped 1-64) at once, then saves the
    // cache. Returns early on a stop request; raises only when the final save fails.
    void PrepareRemaining();
    // Re-selects queued hosts; returns only after Stop.
    void ProcessFailures();
    // The proxy reports a failed request to host through address.
    void ReportFailure(const std::string& host, const std::string& address);
    void QueueRefresh(const std::string& host);
    // Sets the stop request and wakes waiting threads; does not wait.
    void Stop();

private:
    void ProbeOne(const std::string& address, const DomainRule& rule, ProbeResults& results,
                  std::mutex& resultsMutex);
    void LoadCache();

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
};

}  // namespace lumora
