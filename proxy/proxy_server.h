#pragma once
// The local HTTPS reverse proxy: a TLS listener on 127.0.0.1 (port 443 in production), browser
// connections served by a few event-loop threads (EventLoops), each connection a coroutine that
// reads HTTP/1.1 requests one after the other, and the forwarding rules (forwarding.cpp) that
// send each request to an upstream endpoint and stream its answer back as it arrives. Upstream
// requests run on the same loop as their browser connection (an UpstreamClient per loop),
// so no thread blocks on the network. A watchdog thread ends connections that sit too long in a
// handshake, an idle keep-alive wait, a request read or a write to the browser.
//
// Lifetime: connections may still be finishing an upstream request after Stop returns. The
// destructor waits until every connection has ended, because they use the configuration, the
// selector and the logger, and then stops the loops. Stop makes them finish quickly: sockets are
// shut down, and a stopping proxy starts no further upstream attempt.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "config/app_config.h"
#include "endpoints/endpoint_selector.h"
#include "files/logger.h"
#include "http/http_records.h"
#include "platform/file_descriptor.h"
#include "proxy/browser_output.h"
#include "proxy/event_loops.h"
#include "proxy/forwarding_rules.h"
#include "proxy/response_writer.h"

namespace lumora {

// How long a browser connection may sit in one state before the proxy closes it.
struct ProxyTimeouts {
    std::chrono::milliseconds Handshake{std::chrono::seconds(10)};
    // Waiting for the next request on a kept-alive connection (and for the first one).
    std::chrono::milliseconds Idle{std::chrono::seconds(75)};
    // Without any progress while a request body is read or an answer is written.
    std::chrono::milliseconds Progress{std::chrono::seconds(30)};
    // For the whole request head, from its first byte.
    std::chrono::milliseconds Header{std::chrono::seconds(30)};
};

class Http2Session;

class ProxyServer {
  public:
    // Per-request parser limits.
    static constexpr std::uint32_t kHeaderLimit = 8192;
    static constexpr std::uint64_t kBodyLimit = 67108864;  // 64 MiB
    // Browser connections served at once by default; each holds a descriptor (and, while a
    // request is forwarded, an upstream one).
    static constexpr std::size_t kConnectionLimit = 512;

    // Keeps the three references (they must outlive the proxy) and copies UseSteamChinaCm into
    // the Steam China flag. Listens nowhere yet. `port` is 443 except in tests.
    ProxyServer(const AppConfig& config, EndpointSelector& selector, Logger& logger,
                unsigned short port = 443);
    // Stops a proxy that is still listening, then waits for every connection to end.
    ~ProxyServer();
    ProxyServer(const ProxyServer&) = delete;
    ProxyServer& operator=(const ProxyServer&) = delete;

    // Listens on 127.0.0.1:port (backlog SOMAXCONN; the port can be bound again right after a
    // Stop, but never shared with another listener) and starts accepting; returns once
    // the socket listens. Raises boost::system::system_error of the
    // failed step ("open", "bind", "listen"), e.g. when the port is taken. Call only while
    // stopped, from the thread that owns the proxy.
    void Start(std::shared_ptr<boost::asio::ssl::context> tlsContext);

    // Same, on a socket that already listens on 127.0.0.1 (opened by the privileged helper,
    // which alone may bind port 443 when the application does not run as root). The proxy
    // owns the socket from here on.
    void Start(std::shared_ptr<boost::asio::ssl::context> tlsContext,
               platform::FileDescriptor listener);

    // Stops accepting (and waits until no accept runs), shuts down every open connection. Does
    // not wait for the connections to end. Never raises; harmless when already stopped.
    void Stop();

    // How many browser connections are open now. Any thread.
    std::size_t OpenConnections() const;

    // Replaces the connection time limits (tests use short ones). Call only while stopped.
    void SetTimeouts(ProxyTimeouts timeouts);
    // Replaces the bound on connections served at once. At the bound, the connection idle for
    // longest (in its handshake or between requests) is closed to make room; when none is
    // idle, new connections wait in the listen queue. Call only while stopped.
    void SetConnectionLimit(std::size_t limit);

    // Upstream connections kept open ahead of any request, per event loop, to the first
    // endpoint of each host a page load uses (the store, the community, the static hosts their
    // pages load from, and every host that carried a browser request in the last
    // kWarmRecentUse): a browser's requests then find them ready instead of waiting for TCP and
    // TLS handshakes. `perHost` connections per place (HTTP/2 connections carry every
    // stream, spread over them). 0 opens none. Call only while stopped.
    void SetWarmConnections(std::size_t perHost);
    static constexpr std::size_t kWarmConnections = 4;
    static constexpr std::chrono::minutes kWarmRecentUse{10};

    // A locally generated answer: the status, a single "Content-Type: text/plain;
    // charset=utf-8" field and an empty body.
    HttpResponseData EmptyResponse(int status) const;

    // The user's Steam China directory choice, read once per forwarded request. Any thread.
    void SetSteamChinaEnabled(bool enabled);
    bool SteamChinaEnabled() const;

    // Decides the upstream rule and endpoints for one browser request, rewrites and sends it,
    // retries GET/HEAD over further endpoints while nothing has gone to the browser, and writes
    // the answer to `writer` as it arrives (421, 503 and 502 are generated locally). Runs on the
    // loop of `upstream`, whose transfers pause while `writer` is not ready. Completes after
    // the upstream exchanges (25 s each until the answer's head, then as long as the body keeps
    // flowing); what the writer sent may still be queued for the browser. Raises AnswerCut
    // when the upstream fails after bytes went out, the writer's errors when the browser fails,
    // TransferCancelled when the writer's answer was cancelled, and other errors that are not
    // upstream failures (e.g. an oversized login body). The request's body is moved out.
    boost::asio::awaitable<void> Forward(BrowserRequest& request, BrowserAnswer& writer,
                                         UpstreamClient& upstream);

  private:
    // One accepted connection. The stream refers to the TLS context, so the connection holds
    // the context as long as the stream exists.
    struct Connection {
        Connection(std::shared_ptr<boost::asio::ssl::context> context,
                   boost::asio::ip::tcp::socket socket);
        std::shared_ptr<boost::asio::ssl::context> context;
        TlsSocket stream;
        // When the watchdog closes the connection (steady-clock milliseconds); 0: never.
        std::atomic<std::int64_t> deadline{0};
        // Since when it has served no request (steady-clock milliseconds); 0 while it does.
        std::atomic<std::int64_t> idleSince{0};
        // Closed to make room for a new connection; it is ending.
        std::atomic<bool> evicted{false};
        // The browser chose HTTP/2: Stop asks the session, on its loop, to say GOAWAY first.
        std::atomic<bool> multiplexed{false};
        std::shared_ptr<Http2Session> http2;  // on the connection's loop only
    };

    // Counts live connections, so that the destructor can wait for the last one.
    struct ConnectionCount {
        std::mutex mutex;
        std::condition_variable finished;
        int running = 0;
    };

    // One browser request on its way through Forward, in named steps (forwarding.cpp).
    struct Forwarding;

    // Steady-clock milliseconds: the unit of a connection's deadline and idleSince.
    static std::int64_t SteadyMilliseconds();
    void StartAccepting();
    boost::asio::awaitable<void> AcceptLoop();
    void WatchLoop();
    boost::asio::awaitable<void> HandleConnection(std::shared_ptr<Connection> connection,
                                                  EventLoops::Loop& loop);
    boost::asio::awaitable<void> ServeRequests(const std::shared_ptr<Connection>& connection,
                                               EventLoops::Loop& loop,
                                               const std::shared_ptr<BrowserOutput>& output);
    boost::asio::awaitable<void> ServeHttp2(const std::shared_ptr<Connection>& connection,
                                            EventLoops::Loop& loop, BrowserOutput& output);
    // Answers a request that is not served with `status` and ends the connection; what the
    // browser still sends meanwhile is read and dropped for a moment, so that the answer is not
    // lost to a reset.
    boost::asio::awaitable<void> Refuse(Connection& connection, BrowserOutput& output,
                                        const ResponseWriter::Sender& send, int status);
    void RemoveConnection(const std::shared_ptr<Connection>& connection);
    // Keeps warmConnections idle upstream connections open on `loop` for every main host until
    // the proxy stops; looks again every second and after every (re)selection of an endpoint.
    boost::asio::awaitable<void> KeepWarm(EventLoops::Loop& loop,
                                          std::shared_ptr<boost::asio::steady_timer> timer);
    void StartWarming();
    void StopWarming();
    // Notes that a request for the rule named `host` is being forwarded. Any thread.
    void NoteUse(const std::string& host);
    // The hosts whose connections are kept warm now. Any thread.
    std::vector<std::string> WarmHosts();
    // Counts work on the loops that the destructor must wait for.
    void Began();
    void Ended();
    // After an accept, before the new connection is served: below the bound, true; at the
    // bound, closes the connection idle for longest and answers true, or answers false when
    // every connection is busy (the caller checks again a little later).
    bool MakeRoom();

    const AppConfig& config;
    EndpointSelector& selector;
    Logger& logger;
    unsigned short port;
    std::unique_ptr<EventLoops> loops;
    std::optional<boost::asio::ip::tcp::acceptor> acceptor;
    std::shared_ptr<boost::asio::ssl::context> tlsContext;
    // Set by the accept coroutine when it ends (Stop waits for it).
    std::optional<std::future<void>> acceptEnded;
    ProxyTimeouts timeouts;
    std::thread watchThread;
    std::mutex watchMutex;
    std::condition_variable watchWake;
    std::atomic<bool> stopping{false};
    std::atomic<bool> steamChinaEnabled;
    mutable std::mutex connectionsMutex;
    std::list<std::shared_ptr<Connection>> connections;
    std::size_t connectionLimit = kConnectionLimit;
    std::size_t warmConnections = kWarmConnections;
    std::vector<std::shared_ptr<boost::asio::steady_timer>> warmTimers;
    std::mutex usedMutex;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> used;
    ConnectionCount live;
};

}  // namespace lumora
