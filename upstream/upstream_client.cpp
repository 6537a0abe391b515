#include "upstream/upstream_client.h"

#include <openssl/x509_vfy.h>

#include <algorithm>

#include "http/transfer.h"

namespace lumora {

namespace asio = boost::asio;

namespace {

// A kept connection idle for less than this is taken as open without asking the kernel: a
// server rarely closes that soon, and an exchange whose reused connection turns out closed
// before any answer tries again on a new one.
constexpr std::chrono::seconds kTrustedIdle{2};
constexpr std::chrono::seconds kTick{1};

}  // namespace

UpstreamClient::UpstreamClient(asio::io_context& context)
    : context(context), timer(context), alive(std::make_shared<bool>(true)) {}

UpstreamClient::~UpstreamClient() {
    for (Watched* entry = watched; entry != nullptr; entry = entry->next) entry->client = nullptr;
    const auto filed = std::move(multiplexed);
    for (const auto& [destination, connections] : filed) {
        for (const auto& connection : connections) {
            connection->Detach();
            connection->Close();
        }
    }
}

asio::ssl::context& UpstreamClient::TlsContext(const std::string& bundlePath) {
    const auto found = tlsContexts.find(bundlePath);
    if (found != tlsContexts.end()) return *found->second;
    auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX* native = tls->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    boost::system::error_code error;
    tls->load_verify_file(bundlePath, error);
    if (error) throw UpstreamError(UpstreamFailure(UpstreamFailure::Kind::TrustBundle));
    // An intermediate listed in the bundle is an anchor of its own, as for libcurl's probes.
    X509_STORE_set_flags(SSL_CTX_get_cert_store(native), X509_V_FLAG_PARTIAL_CHAIN);
    tls->set_verify_mode(asio::ssl::verify_peer);
    // HTTP/2 first; an endpoint that answers "http/1.1" or nothing gets HTTP/1.1.
    static constexpr unsigned char kProtocols[] = "\x02h2\x08http/1.1";
    SSL_CTX_set_alpn_protos(native, kProtocols, sizeof kProtocols - 1);
    return *tlsContexts.emplace(bundlePath, std::move(tls)).first->second;
}

std::unique_ptr<UpstreamConnection> UpstreamClient::TakeIdle(const std::string& destination) {
    const auto found = idle.find(destination);
    if (found == idle.end()) return nullptr;
    auto& kept = found->second;
    const Clock::time_point now = Clock::now();
    while (!kept.empty()) {
        std::unique_ptr<UpstreamConnection> connection = std::move(kept.back());
        kept.pop_back();
        --idleCount;
        const Clock::duration idleFor = now - connection->idleSince;
        if (idleFor > kMaxIdleAge) {
            // The rest were idle longer still.
            idleCount -= kept.size();
            kept.clear();
            break;
        }
        if (idleFor < kTrustedIdle || !connection->PeerClosed()) return connection;
    }
    return nullptr;
}

std::size_t UpstreamClient::IdleCount(const std::string& destination) {
    const auto found = idle.find(destination);
    if (found == idle.end()) return 0;
    auto& kept = found->second;
    const Clock::time_point now = Clock::now();
    const std::size_t before = kept.size();
    std::erase_if(kept, [now](const std::unique_ptr<UpstreamConnection>& connection) {
        const Clock::duration idleFor = now - connection->idleSince;
        return idleFor > kMaxIdleAge || (idleFor >= kTrustedIdle && connection->PeerClosed());
    });
    idleCount -= before - kept.size();
    return kept.size();
}

void UpstreamClient::Keep(std::unique_ptr<UpstreamConnection> connection) {
    if (idleCount >= kMaxIdleConnections) return;  // closed
    connection->idleSince = Clock::now();
    const Clock::time_point due = connection->idleSince + kMaxIdleAge + kTick;
    idle[connection->destination].push_back(std::move(connection));
    ++idleCount;
    Schedule(due);
}

std::shared_ptr<UpstreamH2Connection> UpstreamClient::TakeMultiplexed(
    const std::string& destination) {
    const auto found = multiplexed.find(destination);
    if (found == multiplexed.end()) return nullptr;
    std::shared_ptr<UpstreamH2Connection> chosen;
    for (const auto& connection : found->second) {
        if (connection->Accepts() && (!chosen || connection->Streams() < chosen->Streams())) {
            chosen = connection;
        }
    }
    return chosen;
}

void UpstreamClient::AddMultiplexed(std::shared_ptr<UpstreamH2Connection> connection) {
    LearnProtocol(connection->Destination(), true);
    if (!connection->Alive()) return;
    multiplexed[connection->Destination()].push_back(std::move(connection));
}

bool UpstreamClient::SpeaksHttp2(const std::string& destination) const {
    const auto found = places.find(destination);
    return found != places.end() && found->second.http2;
}

bool UpstreamClient::KnowsProtocol(const std::string& destination) const {
    const auto found = places.find(destination);
    return found != places.end() && found->second.known;
}

void UpstreamClient::LearnProtocol(const std::string& destination, bool http2) {
    Place& place = places[destination];
    place.known = true;
    place.http2 = http2;
}

std::size_t UpstreamClient::MultiplexedCount(const std::string& destination) const {
    const auto found = multiplexed.find(destination);
    if (found == multiplexed.end()) return 0;
    return static_cast<std::size_t>(
        std::count_if(found->second.begin(), found->second.end(),
                      [](const auto& connection) { return connection->Accepts(); }));
}

void UpstreamClient::BeginOpening(const std::string& destination) {
    ++places[destination].opening;
}

void UpstreamClient::EndOpening(const std::string& destination) {
    Place& place = places[destination];
    if (place.opening > 0) --place.opening;
    if (place.opening > 0) return;
    const auto waiting = std::move(place.waiting);
    place.waiting.clear();
    for (const auto& ready : waiting) ready();
}

bool UpstreamClient::Opening(const std::string& destination) const {
    const auto found = places.find(destination);
    return found != places.end() && found->second.opening > 0;
}

void UpstreamClient::WaitForOpening(const std::string& destination, std::function<void()> ready) {
    places[destination].waiting.push_back(std::move(ready));
}

void UpstreamClient::Forget(const UpstreamH2Connection& connection) {
    const auto found = multiplexed.find(connection.Destination());
    if (found == multiplexed.end()) return;
    std::erase_if(found->second,
                  [&connection](const auto& filed) { return filed.get() == &connection; });
    if (found->second.empty()) multiplexed.erase(found);
}

void UpstreamClient::WatchIdle(const UpstreamH2Connection& connection) {
    Schedule(connection.IdleSince() + kMaxIdleAge + kTick);
}

SSL_SESSION* UpstreamClient::Session(const std::string& destination) const {
    const auto found = sessions.find(destination);
    return found == sessions.end() ? nullptr : found->second.get();
}

void UpstreamClient::SaveSession(const std::string& destination, SSL* ssl) {
    SslSessionHandle session(SSL_get1_session(ssl));
    if (session && SSL_SESSION_is_resumable(session.get())) {
        sessions[destination] = std::move(session);
    }
}

void UpstreamClient::Schedule(Clock::time_point when) {
    if (when >= timerDue) return;
    timerDue = when;
    timer.expires_at(when);
    timer.async_wait([this, token = std::weak_ptr<bool>(alive)](boost::system::error_code error) {
        if (error || token.expired()) return;
        Tick();
    });
}

void UpstreamClient::Tick() {
    timerDue = Clock::time_point::max();
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (Watched* entry = watched; entry != nullptr; entry = entry->next) {
        Check(*entry, now);
        next = std::min(next, std::min(entry->deadline, now + kTick));
    }
    DropStaleIdle(now);
    for (const auto& [destination, kept] : idle) {
        if (!kept.empty()) next = std::min(next, kept.front()->idleSince + kMaxIdleAge + kTick);
    }
    for (const auto& [destination, connections] : multiplexed) {
        for (const auto& connection : connections) {
            if (connection->Idle() && connection->Accepts()) {
                next = std::min(next, connection->IdleSince() + kMaxIdleAge + kTick);
            }
        }
    }
    if (next != Clock::time_point::max())
        Schedule(std::max(next, now + std::chrono::milliseconds(1)));
}

void UpstreamClient::Check(Watched& entry, Clock::time_point now) {
    if (entry.expired) return;
    const bool flagged = (entry.stopFlag != nullptr && entry.stopFlag->load()) ||
                         (entry.cancelFlag != nullptr && entry.cancelFlag->load());
    bool timedOut = now >= entry.deadline;
    if (!flagged && !timedOut && entry.streaming && now - entry.sampledAt >= kTick) {
        const double seconds = std::chrono::duration<double>(now - entry.sampledAt).count();
        const double rate = static_cast<double>(entry.received - entry.sampledBytes) / seconds;
        if (rate >= static_cast<double>(kLowSpeedLimit)) {
            entry.slowSince = Clock::time_point::max();
        } else if (entry.slowSince == Clock::time_point::max()) {
            entry.slowSince = entry.sampledAt;
        }
        timedOut =
            entry.slowSince != Clock::time_point::max() && now - entry.slowSince >= kLowSpeedTime;
        entry.sampledAt = now;
        entry.sampledBytes = entry.received;
    }
    if (flagged || timedOut) {
        entry.expired = true;
        entry.Expire(!flagged);
    }
}

void UpstreamClient::DropStaleIdle(Clock::time_point now) {
    // An HTTP/2 connection without streams for that long is closed; it leaves the list once
    // it has ended.
    std::vector<std::shared_ptr<UpstreamH2Connection>> stale;
    for (const auto& [destination, connections] : multiplexed) {
        for (const auto& connection : connections) {
            if (connection->Idle() && now - connection->IdleSince() > kMaxIdleAge) {
                stale.push_back(connection);
            }
        }
    }
    for (const auto& connection : stale) connection->Close();
    for (auto& [destination, kept] : idle) {
        std::size_t stale = 0;
        while (stale < kept.size() && now - kept[stale]->idleSince > kMaxIdleAge) ++stale;
        kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(stale));
        idleCount -= stale;
    }
}

UpstreamClient::Watched::Watched(UpstreamClient& owner) : client(&owner) {
    next = owner.watched;
    if (next != nullptr) next->previous = this;
    owner.watched = this;
    // Flags are looked at once a second while exchanges run.
    owner.Schedule(Clock::now() + kTick);
}

UpstreamClient::Watched::~Watched() {
    if (client == nullptr) return;
    if (previous != nullptr) {
        previous->next = next;
    } else {
        client->watched = next;
    }
    if (next != nullptr) next->previous = previous;
}

void UpstreamClient::Watched::SetDeadline(Clock::time_point when) {
    deadline = when;
    if (client != nullptr && when != Clock::time_point::max()) client->Schedule(when);
}

void UpstreamClient::Watched::SetStreaming(bool on) {
    streaming = on;
    sampledAt = Clock::now();
    sampledBytes = received;
    slowSince = Clock::time_point::max();
}

void UpstreamClient::Watched::SetFlags(const std::atomic<bool>* stop,
                                       const std::atomic<bool>* cancel) {
    stopFlag = stop;
    cancelFlag = cancel;
}

}  // namespace lumora
