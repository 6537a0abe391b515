#pragma once
// The local HTTPS reverse proxy: a TLS listener on 127.0.0.1 (port 443 in production), one
// detached thread per browser connection reading HTTP/1.1 requests one after the other, and
// the forwarding rules (forwarding.cpp) that send each request to an upstream endpoint.
// All socket, TLS and HTTP work is blocking; no I/O context is ever run.
//
// Lifetime: connection threads are detached and may still be finishing an upstream request
// after Stop returns. They share ownership of the bookkeeping they touch after Stop (see
// ThreadTracker), and the destructor waits until every connection thread has finished (its
// libcurl handle released), because those threads use the configuration, the selector, the
// logger and this object's I/O context. Stop makes them finish quickly: sockets are shut
// down, and a stopping proxy starts no further upstream attempt.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "config/app_config.h"
#include "config/logger.h"
#include "endpoints/endpoint_selector.h"
#include "http/http_records.h"
#include "proxy/forwarding_rules.h"

namespace lumora {

class ProxyServer {
  public:
    // Per-request parser limits.
    static constexpr std::uint32_t kHeaderLimit = 8192;
    static constexpr std::uint64_t kBodyLimit = 67108864;  // 64 MiB

    // Keeps the three references (they must outlive the proxy) and copies UseSteamChinaCm into
    // the Steam China flag. Listens nowhere yet. `port` is 443 except in tests.
    ProxyServer(const AppConfig& config, EndpointSelector& selector, Logger& logger,
                unsigned short port = 443);
    // Stops a proxy that is still listening, then waits for every connection thread to end.
    ~ProxyServer();
    ProxyServer(const ProxyServer&) = delete;
    ProxyServer& operator=(const ProxyServer&) = delete;

    // Listens on 127.0.0.1:port (backlog SOMAXCONN; the port can be bound again right after a
    // Stop, but never shared with another listener) and starts the accept thread; returns once
    // the socket listens. Raises boost::system::system_error of the
    // failed step ("open", "bind", "listen"), e.g. when the port is taken. Call only while
    // stopped, from the thread that owns the proxy.
    void Start(std::shared_ptr<boost::asio::ssl::context> tlsContext);

    // Stops accepting, shuts down every open connection and joins the accept thread. Does not
    // wait for connection threads. Never raises; harmless when already stopped.
    void Stop();

    // A locally generated answer: the status, a single "Content-Type: text/plain;
    // charset=utf-8" field and an empty body.
    HttpResponseData EmptyResponse(int status) const;

    // The user's Steam China directory choice, read once per forwarded request. Any thread.
    void SetSteamChinaEnabled(bool enabled);
    bool SteamChinaEnabled() const;

    // Decides the upstream rule and endpoints for one browser request, rewrites and sends it,
    // retries GET/HEAD over further endpoints and returns the answer to write back (421, 503
    // and 502 are generated locally). Blocks for the upstream exchanges (25 s limit each).
    // Raises for failures that are not upstream failures (e.g. an oversized login body).
    // Called on connection threads, many at a time.
    HttpResponseData Forward(BrowserRequest request);

  private:
    // One accepted connection. The stream refers to the TLS context, so the connection holds
    // the context as long as the stream exists.
    struct Connection {
        Connection(std::shared_ptr<boost::asio::ssl::context> context,
                   boost::asio::ip::tcp::socket socket);
        std::shared_ptr<boost::asio::ssl::context> context;
        boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream;
    };

    // Counts live connection threads; shared with each of them so that the count can be
    // lowered at the very end of a thread, after its thread-local upstream handle is gone.
    struct ThreadTracker;

    void AcceptLoop();
    void HandleConnection(std::shared_ptr<Connection> connection);
    void ServeRequests(Connection& connection);
    void RemoveConnection(const std::shared_ptr<Connection>& connection);

    const AppConfig& config;
    EndpointSelector& selector;
    Logger& logger;
    unsigned short port;
    boost::asio::io_context ioContext;
    std::optional<boost::asio::ip::tcp::acceptor> acceptor;
    std::shared_ptr<boost::asio::ssl::context> tlsContext;
    std::thread acceptThread;
    std::atomic<bool> stopping{false};
    std::atomic<bool> steamChinaEnabled;
    std::mutex connectionsMutex;
    std::list<std::shared_ptr<Connection>> connections;
    std::shared_ptr<ThreadTracker> threads;
};

}  // namespace lumora
