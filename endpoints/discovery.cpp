// Candidate discovery: memoised name resolution through the system resolver and the
// DNS-over-HTTPS resolvers, and the candidate list of one host.

#include <algorithm>
#include <memory>
#include <random>
#include <system_error>
#include <thread>

#include "curl_client/native_http_client.h"
#include "endpoints/endpoint_selector.h"
#include "endpoints/endpoint_text.h"
#include "platform/system_resolver.h"

namespace lumora {
namespace {

using AddressList = std::vector<std::string>;

constexpr int kDohTimeoutSeconds = 4;

// One source of a lookup: its task runs on a thread of its own, or on the waiting thread when
// no thread could be created for it.
struct SourceTask {
    std::shared_ptr<std::packaged_task<AddressList()>> task;
    std::future<AddressList> result;
    bool runOnWaiter = false;
};

}  // namespace

std::vector<std::string> EndpointSelector::ResolveAll(const std::string& name) {
    std::unique_lock lock(resolutionsMutex);
    if (const auto it = resolutions.find(name); it != resolutions.end()) {
        // Waiting with the map locked keeps a second request for a running lookup from
        // starting another one; the lookup itself never takes this lock.
        AddressList copy = it->second.get();
        return copy;
    }

    auto promise = std::make_shared<std::promise<AddressList>>();
    std::shared_future<AddressList> result = promise->get_future().share();
    resolutions.emplace(name, result);
    // The worker owns the name and the promise; it fulfils the promise exactly once and touches
    // nothing of the selector afterwards, so it never outlives a caller waiting on it.
    const auto resolve = [this, name, promise] {
        AddressList addresses;
        try {
            addresses = ResolveUncached(name);
        } catch (...) {
            addresses.clear();
        }
        promise->set_value(std::move(addresses));
    };
    bool started = true;
    try {
        std::thread(resolve).detach();
    } catch (const std::system_error&) {
        started = false;
    }
    lock.unlock();
    if (!started) resolve();
    return result.get();
}

std::vector<std::string> EndpointSelector::ResolveUncached(const std::string& name) {
    std::vector<SourceTask> sources;
    sources.reserve(config.DnsProviders.size() + 1);
    std::vector<std::jthread> threads;  // joined on every way out of this function
    threads.reserve(config.DnsProviders.size() + 1);

    const auto start = [&](std::function<AddressList()> work) {
        SourceTask source;
        source.task = std::make_shared<std::packaged_task<AddressList()>>(std::move(work));
        source.result = source.task->get_future();
        try {
            threads.emplace_back([task = source.task] { (*task)(); });
        } catch (const std::system_error&) {
            source.runOnWaiter = true;
        }
        sources.push_back(std::move(source));
    };
    start([name] { return ResolveSystem(name); });
    for (const auto& provider : config.DnsProviders) {
        start([this, provider, name] { return ResolveDoh(provider, name); });
    }

    AddressList addresses;
    for (auto& source : sources) {
        if (source.runOnWaiter) (*source.task)();
        try {
            const AddressList part = source.result.get();
            addresses.insert(addresses.end(), part.begin(), part.end());
        } catch (...) {
            // A failed source contributes nothing; the count in CollectCandidates' log line is
            // the only trace.
        }
    }
    return addresses;
}

std::vector<std::string> EndpointSelector::ResolveDoh(const std::string& providerUrl,
                                                      const std::string& name) {
    // Every provider is asked in the JSON form, whatever its path says.
    const std::string url = providerUrl + "?name=" + name + "&type=A";
    return ParseDohAnswer(NativeHttpClient::GetText(config, url, kDohTimeoutSeconds));
}

std::vector<std::string> EndpointSelector::ResolveSystem(const std::string& name) {
    return platform::ResolveWithSystem(name);
}

std::vector<std::string> EndpointSelector::CollectCandidates(
    const DomainRule& rule, const std::vector<std::string>& cached) {
    AddressList candidates = cached;
    const std::string& lookupName = rule.UpstreamHost.empty() ? rule.Host : rule.UpstreamHost;

    const AddressList resolved = ResolveAll(lookupName);
    ++lookupsMade;
    if (!resolved.empty()) ++lookupsAnswered;
    logger.Network("DNS " + lookupName + " 返回 " + std::to_string(resolved.size()) +
                   " 个候选地址");
    candidates.insert(candidates.end(), resolved.begin(), resolved.end());

    if (rule.Intercept) {
        if (const auto pool = config.IpPools.find(rule.Provider); pool != config.IpPools.end()) {
            AddressList shuffled = pool->second;
            // A fresh non-deterministic seed per call, so that every selection samples the
            // pool anew.
            std::random_device device;
            std::mt19937_64 engine((static_cast<std::uint64_t>(device()) << 32) ^
                                   static_cast<std::uint64_t>(device()));
            for (std::size_t i = shuffled.size(); i > 1; --i) {
                std::uniform_int_distribution<std::size_t> pick(0, i - 1);
                std::swap(shuffled[i - 1], shuffled[pick(engine)]);
            }
            candidates.insert(candidates.end(), shuffled.begin(), shuffled.end());
        }
    }

    const std::int32_t limit = rule.Group == ServiceGroup::Resources
                                   ? config.ResourceCandidateLimitPerHost
                                   : config.CandidateLimitPerHost;
    return FilterCandidates(candidates, limit);
}

}  // namespace lumora
