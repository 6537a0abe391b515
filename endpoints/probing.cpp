// Probing and ranking: one real HTTPS request per candidate, the fastest working addresses
// become the host's active endpoints.

#include <algorithm>
#include <thread>

#include "base/errors.h"
#include "curl_client/native_http_client.h"
#include "endpoints/endpoint_selector.h"
#include "endpoints/endpoint_text.h"

namespace lumora {
namespace {

constexpr const char* kProbeUserAgent = "Mozilla/5.0 VantroAccelerator/0.4";

HttpRequestData ProbeRequest(const DomainRule& rule, std::int32_t timeoutSeconds) {
    HttpRequestData request;
    // Resource hosts are probed with a real download of a static file; page hosts only with
    // their header block.
    request.Method = rule.Group == ServiceGroup::Resources ? "GET" : "HEAD";
    request.Target = rule.ProbePath;
    request.Headers = {{"Host", rule.Host}, {"User-Agent", kProbeUserAgent}};
    request.TimeoutSeconds = timeoutSeconds;
    return request;
}

// Releases one probe slot when the probe ends, whichever way it ends.
class SlotRelease {
  public:
    explicit SlotRelease(std::counting_semaphore<64>& slots) : slots(slots) {}
    ~SlotRelease() { slots.release(); }
    SlotRelease(const SlotRelease&) = delete;
    SlotRelease& operator=(const SlotRelease&) = delete;

  private:
    std::counting_semaphore<64>& slots;
};

}  // namespace

void EndpointSelector::PrepareHost(const DomainRule& rule) {
    if (stopRequested) return;
    const std::vector<std::string> cached = CachedAddresses(rule.Host);

    if (!cached.empty()) {
        const ProbeResults results = ProbeAddresses(rule, cached);
        if (!results.empty()) {
            ApplySuccessful(rule, results);
            UpdateCache(rule.Host, results);
            logger.Info(rule.Host + "：缓存快速通道启用，" + std::to_string(results.size()) +
                        " 条线路可用");
            return;
        }
    }

    if (stopRequested) return;
    // The cached addresses that just failed stay at the head and are probed once more.
    const std::vector<std::string> candidates = CollectCandidates(rule, cached);
    if (candidates.empty()) {
        logger.Error(rule.Host + "：没有可检测的上游地址");
        return;
    }

    const ProbeResults results = ProbeAddresses(rule, candidates);
    if (stopRequested) return;
    if (!results.empty()) {
        ApplySuccessful(rule, results);
        UpdateCache(rule.Host, results);
    }

    const std::string message = rule.Host + "：" + std::to_string(results.size()) + "/" +
                                std::to_string(candidates.size()) + " 条线路通过 HTTPS 检测";
    if (!results.empty()) {
        logger.Info(message);
        return;
    }
    logger.Error(message);
    const auto current = GetEndpoints(rule.Host);
    if (!current.empty()) {
        logger.Info(rule.Host + "：新线路检测失败，保留现有 " + std::to_string(current.size()) +
                    " 条线路");
    }
}

EndpointSelector::ProbeResults EndpointSelector::ProbeAddresses(
    const DomainRule& rule, const std::vector<std::string>& candidates) {
    ProbeResults results;
    std::mutex resultsMutex;
    {
        // Declared after the results so that, should a thread fail to start, the workers
        // already running are joined before the results go away.
        std::vector<std::jthread> workers;
        workers.reserve(candidates.size());
        for (const auto& address : candidates) {
            workers.emplace_back([this, &address, &rule, &results, &resultsMutex] {
                ProbeOne(address, rule, results, resultsMutex);
            });
        }
    }

    logger.Network(rule.Host + " 完成 " + std::to_string(candidates.size()) + " 个候选地址探测，" +
                   std::to_string(results.size()) + " 个可用");

    std::stable_sort(results.begin(), results.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    const std::int32_t limit = config.MaxActiveEndpointsPerHost;
    if (limit < 0) throw AppError("可用线路数量上限无效：" + std::to_string(limit));
    if (results.size() > static_cast<std::size_t>(limit)) {
        results.resize(static_cast<std::size_t>(limit));
    }
    return results;
}

void EndpointSelector::ProbeOne(const std::string& address, const DomainRule& rule,
                                ProbeResults& results, std::mutex& resultsMutex) {
    // A probe is a unit of work of its own: nothing it raises may end the process.
    try {
        if (stopRequested) return;
        probeSlots.acquire();
        const SlotRelease release(probeSlots);
        if (stopRequested) return;

        const auto start = std::chrono::steady_clock::now();
        HttpRequestData request = ProbeRequest(rule, config.ProbeTimeoutSeconds);
        request.Cancel = &cancelRequested;
        HttpResponseData response;
        try {
            response = NativeHttpClient::Execute(config, rule, address, request, true, std::nullopt,
                                                 false);
        } catch (const std::exception& error) {
            logger.Network(rule.Host + " " + address + " 检测失败：" + error.what());
            return;
        }
        if (!IsAcceptedProbeStatus(rule.Group, response.StatusCode)) return;

        const auto latency =
            static_cast<std::int32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
        logger.Network(rule.Host + " " + address + " 检测成功：HTTP " +
                       std::to_string(response.StatusCode) + "，" + std::to_string(latency) +
                       " ms");
        const std::lock_guard lock(resultsMutex);
        results.emplace_back(address, latency);
    } catch (...) {
        // Only the logger or the allocator can get here; the candidate is simply not counted.
    }
}

void EndpointSelector::ApplySuccessful(const DomainRule& rule, const ProbeResults& results) {
    std::vector<std::string> addresses;
    addresses.reserve(results.size());
    for (const auto& [address, latency] : results) addresses.push_back(address);
    const std::lock_guard lock(endpointsMutex);
    endpoints[rule.Host] = std::move(addresses);
}

std::vector<std::string> EndpointSelector::GetEndpoints(const std::string& host) const {
    const std::lock_guard lock(endpointsMutex);
    const auto it = endpoints.find(host);
    return it == endpoints.end() ? std::vector<std::string>{} : it->second;
}

bool EndpointSelector::HasEndpoints(const std::string& host) const {
    const std::lock_guard lock(endpointsMutex);
    const auto it = endpoints.find(host);
    return it != endpoints.end() && !it->second.empty();
}

}  // namespace lumora
