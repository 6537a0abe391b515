// Preparation scheduling and failure recovery: the essential hosts at start, the background
// pass over every rule, re-selection of hosts whose endpoints fail, and the stop request.

#include <algorithm>
#include <iomanip>
#include <locale>
#include <sstream>
#include <thread>

#include "base/errors.h"
#include "base/text.h"
#include "endpoints/endpoint_selector.h"

namespace lumora {
namespace {

constexpr auto kRequeueInterval = std::chrono::seconds(30);
constexpr std::int32_t kMaxSlots = 64;

std::int32_t ClampSlots(std::int32_t configured) {
    return std::clamp(configured, 1, kMaxSlots);
}

// Whole milliseconds as seconds with one decimal, independent of the process locale.
std::string FormatSeconds(std::chrono::steady_clock::duration elapsed) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << std::fixed << std::setprecision(1) << static_cast<double>(millis) / 1000.0;
    return text.str();
}

// Runs one host's unit of work on a worker thread: its error is logged as `failureText` with
// the error, and nothing it raises (not even a failing log write) leaves the thread.
template <typename Work>
void RunLogged(Logger& logger, const std::string& failureText, Work&& work) {
    try {
        try {
            work();
        } catch (const std::exception& error) {
            logger.Error(failureText, error);
        }
    } catch (...) {
    }
}

}  // namespace

EndpointSelector::EndpointSelector(const AppConfig& config, Logger& logger)
    : EndpointSelector(config, logger, Timing{}) {}

EndpointSelector::EndpointSelector(const AppConfig& config, Logger& logger, Timing timing)
    : config(config),
      logger(logger),
      probeSlots(ClampSlots(config.ProbeConcurrency)),
      timing(std::move(timing)) {
    LoadCache();
}

EndpointSelector::~EndpointSelector() = default;

bool EndpointSelector::IsEssential(std::string_view host) {
    return EqualsIgnoreCase(host, kStoreHost) || EqualsIgnoreCase(host, kCommunityHost);
}

void EndpointSelector::PrepareEssential() {
    stopRequested = false;
    cancelRequested = false;
    lookupsMade = 0;
    lookupsAnswered = 0;
    {
        const std::lock_guard lock(refreshMutex);
        pendingRefresh.clear();
        nextRefreshAllowed.clear();
    }

    {
        std::vector<std::jthread> workers;  // all essential hosts at once, joined at scope end
        for (const auto& rule : config.Domains) {
            if (!IsEssential(rule.Host)) continue;
            workers.emplace_back([this, rule] {
                RunLogged(logger, rule.Host + " 主线路选线失败", [&] {
                    const auto cached = CachedAddresses(rule.Host);
                    if (cached.empty()) {
                        PrepareHost(rule);
                        return;
                    }
                    // Start-up trusts the cache; the background pass verifies it later.
                    ProbeResults unprobed;
                    unprobed.reserve(cached.size());
                    for (const auto& address : cached) unprobed.emplace_back(address, 0);
                    ApplySuccessful(rule, unprobed);
                    logger.Info(rule.Host + "：缓存直达，跳过启动时探测");
                });
            });
        }
    }

    if (!HasEndpoints(std::string(kStoreHost)) && !HasEndpoints(std::string(kCommunityHost))) {
        throw AppError("商店和社区均未找到可用主线路");
    }
}

void EndpointSelector::PrepareRemaining() {
    const auto started = MonotonicNow();
    logger.Network("开始后台线路检查：域名 " + std::to_string(config.Domains.size()) +
                   "，域名并发 " + std::to_string(config.DomainConcurrency) + "，探测并发 " +
                   std::to_string(config.ProbeConcurrency));

    std::counting_semaphore<kMaxSlots> hostSlots(ClampSlots(config.DomainConcurrency));
    {
        // Declared after the slots: on every way out the workers are joined first.
        std::vector<std::jthread> workers;
        workers.reserve(config.Domains.size());
        for (const auto& rule : config.Domains) {
            if (stopRequested) return;  // joins the workers already started, saves nothing
            workers.emplace_back([this, rule, &hostSlots] {
                hostSlots.acquire();
                if (!stopRequested) {
                    RunLogged(logger, rule.Host + " 选线失败", [&] { PrepareHost(rule); });
                }
                hostSlots.release();
            });
        }
    }
    // Workers that took their slot after a stop prepared nothing: the pass was cut short even
    // when every rule had been dispatched, so it neither saves nor reports completion.
    if (stopRequested) return;

    SaveCache();
    const std::string message =
        "线路检查完成，耗时 " + FormatSeconds(MonotonicNow() - started) + " 秒";
    logger.Network(message);
    logger.Info(message);
}

void EndpointSelector::ProcessFailures() {
    std::unique_lock lock(refreshMutex);
    while (!stopRequested) {
        // wait_until keeps the deadline fixed, so spurious wake-ups do not extend it.
        const auto deadline = std::chrono::steady_clock::now() + timing.FailureWakeup;
        refreshSignal.wait_until(lock, deadline,
                                 [this] { return stopRequested || !pendingRefresh.empty(); });
        if (stopRequested) break;

        const std::set<std::string> batch = std::move(pendingRefresh);
        pendingRefresh.clear();
        lock.unlock();

        for (const auto& host : batch) {
            const auto rule = std::find_if(
                config.Domains.begin(), config.Domains.end(),
                [&host](const DomainRule& r) { return EqualsIgnoreCase(r.Host, host); });
            if (rule == config.Domains.end()) continue;
            RunLogged(logger, host + " 失败线路重选失败", [&] { PrepareHost(*rule); });
        }
        // Also after an empty wake-up: the cache file is refreshed at least every wake-up
        // interval while acceleration runs.
        RunLogged(logger, "保存线路缓存失败", [this] { SaveCache(); });

        lock.lock();
    }
}

void EndpointSelector::ReportFailure(const std::string& host, const std::string& address) {
    {
        const std::lock_guard lock(endpointsMutex);
        auto& list = endpoints[host];
        if (list.size() >= 2) {
            // The spare endpoints carry the traffic; the failed one is tried last.
            const auto it = std::find(list.begin(), list.end(), address);
            if (it != list.end()) std::rotate(it, it + 1, list.end());
            return;
        }
    }
    QueueRefresh(host);
}

void EndpointSelector::QueueRefresh(const std::string& host) {
    {
        const std::lock_guard lock(refreshMutex);
        const auto now = MonotonicNow();
        if (const auto it = nextRefreshAllowed.find(host);
            it != nextRefreshAllowed.end() && now < it->second) {
            return;
        }
        nextRefreshAllowed[host] = now + kRequeueInterval;
        pendingRefresh.insert(host);
    }
    logger.Network(host + " 请求线路失败，已安排后台重新选线");
    refreshSignal.notify_one();
}

void EndpointSelector::Stop() {
    stopRequested = true;
    // Passing through the mutex orders the flag before any waiter's next predicate check, so a
    // stop that races with the start of a wait is not lost until the next wake-up.
    { const std::lock_guard lock(refreshMutex); }
    refreshSignal.notify_all();
}

void EndpointSelector::Cancel() {
    cancelRequested = true;
    Stop();
}

std::chrono::steady_clock::time_point EndpointSelector::MonotonicNow() const {
    return timing.MonotonicNow ? timing.MonotonicNow() : std::chrono::steady_clock::now();
}

}  // namespace lumora
