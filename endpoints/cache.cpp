// The endpoint cache: the working endpoints of each host's last successful selection, kept in
// memory and in "native-endpoint-cache.json" of the per-user data folder.

#include "files/app_files.h"
#include "endpoints/endpoint_selector.h"
#include "endpoints/endpoint_text.h"

namespace lumora {
namespace {

constexpr const char* kCacheFile = "native-endpoint-cache.json";
constexpr std::int64_t kSecondsPerDay = 86400;

}  // namespace

void EndpointSelector::UpdateCache(const std::string& host, const ProbeResults& results) {
    const std::lock_guard lock(endpointsMutex);
    const std::int64_t now = UnixSeconds();
    std::vector<CacheEntry> entries;
    entries.reserve(results.size());
    for (const auto& [address, latency] : results) {
        entries.push_back(CacheEntry{address, latency, now});
    }
    cache[host] = std::move(entries);
}

std::vector<std::string> EndpointSelector::CachedAddresses(const std::string& host) const {
    const std::lock_guard lock(endpointsMutex);
    const auto it = cache.find(host);
    if (it == cache.end()) return {};
    const std::int64_t cutoff =
        UnixSeconds() - static_cast<std::int64_t>(config.CacheRetentionDays) * kSecondsPerDay;
    std::vector<std::string> addresses;
    for (const auto& entry : it->second) {
        if (entry.LastSuccess >= cutoff) addresses.push_back(entry.Address);
    }
    return addresses;
}

void EndpointSelector::LoadCache() {
    // Runs in the constructor, before any other thread can see the selector. A missing or
    // broken file only costs a full selection, so every failure ends loading silently and
    // keeps what was read.
    try {
        ReadEndpointCache(ReadTextFile(AppDataRoot() / kCacheFile), cache);
    } catch (...) {
    }
}

void EndpointSelector::SaveCache() {
    // Held across the write so that the file always shows one consistent state of the cache.
    const std::lock_guard lock(endpointsMutex);
    const std::string text = WriteEndpointCache(cache);
    WritePrivateFile(AppDataRoot() / kCacheFile, text);
}

std::int64_t EndpointSelector::UnixSeconds() const {
    if (timing.UnixSeconds) return timing.UnixSeconds();
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace lumora
