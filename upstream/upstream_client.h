#pragma once
// The upstream side of one event loop: HTTPS connections to the endpoints, kept open between
// requests (and so between browser connections) and filed by the place they lead to: idle
// HTTP/1.1 connections, one exchange at a time each, and HTTP/2 connections (where the endpoint
// chose "h2" by ALPN) that carry many exchanges at once; what each place speaks; the TLS
// client context with the parsed CA bundle; the last TLS session of each place, so that a new
// connection resumes it; and the time limits of the exchanges running on the loop (connect and
// answer head deadlines, the low-speed rule of a body), all checked by one timer instead of a
// timer per exchange. UpstreamExchange::Stream runs the exchanges.
//
// Not thread-safe: every call happens on the thread that runs the io_context. Destroy it there,
// or after that thread has ended; its HTTP/2 connections end when the io_context runs again
// (GOAWAY, then close) or is destroyed.

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/openssl_handles.h"
#include "upstream/upstream_connection.h"
#include "upstream/upstream_h2_connection.h"

namespace lumora {

class UpstreamClient {
  public:
    using Clock = std::chrono::steady_clock;
    // Most connections kept open while idle, and for how long one is kept.
    static constexpr std::size_t kMaxIdleConnections = 128;
    static constexpr std::chrono::seconds kMaxIdleAge{118};
    // A body that arrives slower than this many bytes a second for kLowSpeedTime has stalled.
    static constexpr std::uint64_t kLowSpeedLimit = 512;
    static constexpr std::chrono::seconds kLowSpeedTime{20};

    explicit UpstreamClient(boost::asio::io_context& context);
    ~UpstreamClient();
    UpstreamClient(const UpstreamClient&) = delete;
    UpstreamClient& operator=(const UpstreamClient&) = delete;

    boost::asio::io_context& Context() { return context; }

    // The TLS client context that trusts exactly the bundle at `bundlePath`, read on first use.
    // Raises UpstreamError with libcurl's text for an unreadable bundle (and tries again next
    // time).
    boost::asio::ssl::context& TlsContext(const std::string& bundlePath);

    // The connection to `destination` that was idle for the shortest time and is still open,
    // or null.
    std::unique_ptr<UpstreamConnection> TakeIdle(const std::string& destination);
    // Keeps a connection whose exchange ended cleanly for the next request to its place.
    void Keep(std::unique_ptr<UpstreamConnection> connection);
    std::size_t IdleCount() const { return idleCount; }
    // How many idle connections to `destination` are still open (closed ones are dropped).
    std::size_t IdleCount(const std::string& destination);

    // Whether new connections offer HTTP/2 by ALPN (on unless turned off, for comparisons).
    void SetMultiplexing(bool offer) { multiplexing = offer; }
    bool Multiplexing() const { return multiplexing; }

    // The HTTP/2 connection to `destination` with the fewest streams among those that take
    // another stream now, or null. Spreading a burst over the kept connections lets each
    // connection's congestion window carry part of it.
    std::shared_ptr<UpstreamH2Connection> TakeMultiplexed(const std::string& destination);
    // Files an HTTP/2 connection (started) for the exchanges of its place; the place is then
    // known to speak HTTP/2.
    void AddMultiplexed(std::shared_ptr<UpstreamH2Connection> connection);
    // Whether the place chose HTTP/2 the last time a connection to it was made; whether a
    // connection to it was ever made.
    bool SpeaksHttp2(const std::string& destination) const;
    bool KnowsProtocol(const std::string& destination) const;
    void LearnProtocol(const std::string& destination, bool http2);
    // How many HTTP/2 connections to `destination` are filed and take streams.
    std::size_t MultiplexedCount(const std::string& destination) const;

    // Connections being opened to a place by exchanges: while one is under way to a place that
    // speaks HTTP/2, further exchanges wait for it (WaitForOpening) instead of opening their own.
    void BeginOpening(const std::string& destination);
    void EndOpening(const std::string& destination);
    bool Opening(const std::string& destination) const;
    // Calls `ready` once the openings under way to `destination` have ended.
    void WaitForOpening(const std::string& destination, std::function<void()> ready);

    // Called by an HTTP/2 connection: it ended (it is no longer filed), or its last stream
    // ended (it is closed once idle for kMaxIdleAge).
    void Forget(const UpstreamH2Connection& connection);
    void WatchIdle(const UpstreamH2Connection& connection);

    // The last resumable TLS session of `destination`, or null (still owned by the client).
    SSL_SESSION* Session(const std::string& destination) const;
    void SaveSession(const std::string& destination, SSL* ssl);

    // An exchange running on the loop, watched by the client's timer while it exists.
    class Watched {
      public:
        explicit Watched(UpstreamClient& client);
        virtual ~Watched();
        Watched(const Watched&) = delete;
        Watched& operator=(const Watched&) = delete;

        // When the exchange gives up waiting (connect, answer head); Clock::time_point::max()
        // for none.
        void SetDeadline(Clock::time_point deadline);
        // Whether the low-speed rule applies now (a body is being read, not paused).
        void SetStreaming(bool streaming);
        // Counts body bytes received, for the low-speed rule.
        void Received(std::size_t bytes) { received += bytes; }
        // Flags that end the exchange once they read true (null: none).
        void SetFlags(const std::atomic<bool>* stop, const std::atomic<bool>* cancel);

      protected:
        // Called once by the timer when a limit ran out (`timedOut`) or a flag turned true: the
        // exchange must stop waiting. Never called from inside the exchange's own calls.
        virtual void Expire(bool timedOut) = 0;

      private:
        friend class UpstreamClient;
        UpstreamClient* client;
        Watched* previous = nullptr;
        Watched* next = nullptr;
        Clock::time_point deadline = Clock::time_point::max();
        bool streaming = false;
        bool expired = false;
        std::uint64_t received = 0;
        std::uint64_t sampledBytes = 0;
        Clock::time_point sampledAt{};
        Clock::time_point slowSince = Clock::time_point::max();
        const std::atomic<bool>* stopFlag = nullptr;
        const std::atomic<bool>* cancelFlag = nullptr;
    };

  private:
    void Schedule(Clock::time_point when);
    void Tick();
    void Check(Watched& watched, Clock::time_point now);
    void DropStaleIdle(Clock::time_point now);

    boost::asio::io_context& context;
    std::unordered_map<std::string, std::unique_ptr<boost::asio::ssl::context>> tlsContexts;
    std::unordered_map<std::string, std::vector<std::unique_ptr<UpstreamConnection>>> idle;
    std::size_t idleCount = 0;
    std::unordered_map<std::string, SslSessionHandle> sessions;
    std::unordered_map<std::string, std::vector<std::shared_ptr<UpstreamH2Connection>>> multiplexed;
    // What is known of each place: its protocol, and the openings under way to it.
    struct Place {
        bool known = false;
        bool http2 = false;
        std::size_t opening = 0;
        std::vector<std::function<void()>> waiting;
    };
    std::unordered_map<std::string, Place> places;
    bool multiplexing = true;
    Watched* watched = nullptr;  // first of the list
    boost::asio::steady_timer timer;
    Clock::time_point timerDue = Clock::time_point::max();
    // Gone with the client: a timer completion already under way then does nothing.
    std::shared_ptr<bool> alive;
};

}  // namespace lumora
