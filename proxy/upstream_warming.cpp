// Upstream connections opened ahead of the browser's requests (ProxyServer::KeepWarm).

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unordered_map>

#include "config/role_hosts.h"
#include "proxy/proxy_server.h"
#include "upstream/upstream_exchange.h"

namespace lumora {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds kWarmCheck{1};
// After a failed open, the place is left alone this long.
constexpr std::chrono::seconds kWarmPause{10};

// Warmed from the start: the main hosts and the static hosts their pages load from.
constexpr std::string_view kPageHosts[] = {
    kStoreHost, kCommunityHost, "store.akamai.steamstatic.com", "community.akamai.steamstatic.com"};

// What one loop's warming knows about each place: opens under way, and until when it rests
// after a failure. Shared with the opens' completions.
struct WarmState {
    struct Place {
        std::size_t opening = 0;
        std::chrono::steady_clock::time_point restUntil{};
    };
    std::unordered_map<std::string, Place> places;
};

// Opens one connection; owns its copy of the address while it runs.
asio::awaitable<void> OpenOne(UpstreamClient& client, const AppConfig& config,
                              const DomainRule& rule, std::string address,
                              const std::atomic<bool>* stop) {
    co_await UpstreamExchange::Open(client, config, rule, address, stop);
}

}  // namespace

void ProxyServer::SetWarmConnections(std::size_t perHost) {
    warmConnections = perHost;
}

void ProxyServer::NoteUse(const std::string& host) {
    if (warmConnections == 0) return;
    const auto now = std::chrono::steady_clock::now();
    // A loop notes the same host at most once a second: the shared list is not touched on
    // every request.
    thread_local std::string lastHost;
    thread_local std::chrono::steady_clock::time_point lastNoted{};
    if (host == lastHost && now - lastNoted < std::chrono::seconds(1)) return;
    lastHost = host;
    lastNoted = now;
    std::lock_guard lock(usedMutex);
    used[host] = now;
}

std::vector<std::string> ProxyServer::WarmHosts() {
    std::vector<std::string> hosts(std::begin(kPageHosts), std::end(kPageHosts));
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(usedMutex);
    std::erase_if(used, [now](const auto& entry) { return now - entry.second > kWarmRecentUse; });
    for (const auto& [host, when] : used) {
        if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(host);
    }
    return hosts;
}

void ProxyServer::Began() {
    std::lock_guard lock(live.mutex);
    ++live.running;
}

void ProxyServer::Ended() {
    std::lock_guard lock(live.mutex);
    --live.running;
    live.finished.notify_all();
}

void ProxyServer::StartWarming() {
    warmTimers.clear();
    if (warmConnections == 0) return;
    loops->ForEach([this](EventLoops::Loop& loop) {
        auto timer = std::make_shared<asio::steady_timer>(loop.context);
        warmTimers.push_back(timer);
        Began();
        asio::co_spawn(loop.context, KeepWarm(loop, std::move(timer)),
                       [this](std::exception_ptr) { Ended(); });
    });
}

void ProxyServer::StopWarming() {
    for (const auto& timer : warmTimers) {
        asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }
    warmTimers.clear();
}

asio::awaitable<void> ProxyServer::KeepWarm(EventLoops::Loop& loop,
                                            std::shared_ptr<asio::steady_timer> timer) {
    UpstreamClient& client = *loop.upstream;
    const auto state = std::make_shared<WarmState>();
    while (!stopping) {
        const auto now = std::chrono::steady_clock::now();
        for (const std::string& host : WarmHosts()) {
            if (!config.ContainsDomain(host)) continue;
            const DomainRule& rule = config.GetDomain(host);
            if (!rule.Intercept) continue;
            const std::vector<std::string> endpoints = selector.GetEndpoints(rule.Host);
            if (endpoints.empty()) continue;
            const std::string destination = UpstreamDestination(rule, endpoints.front());
            WarmState::Place& place = state->places[destination];
            if (now < place.restUntil) continue;
            // A place not reached yet gets one connection first, which tells what it speaks.
            // HTTP/2 places get as many as HTTP/1.1 ones: the streams of a burst are spread
            // over them, so that it does not wait for one connection's slow start.
            const std::size_t wanted = client.KnowsProtocol(destination) ? warmConnections : 1;
            for (std::size_t have = client.IdleCount(destination) +
                                    client.MultiplexedCount(destination) + place.opening;
                 have < wanted; ++have) {
                ++place.opening;
                Began();
                asio::co_spawn(
                    loop.context, OpenOne(client, config, rule, endpoints.front(), &stopping),
                    [this, state, destination](std::exception_ptr failure) {
                        WarmState::Place& done = state->places[destination];
                        --done.opening;
                        if (failure) done.restUntil = std::chrono::steady_clock::now() + kWarmPause;
                        Ended();
                    });
            }
        }
        boost::system::error_code ignored;
        timer->expires_after(kWarmCheck);
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

}  // namespace lumora
