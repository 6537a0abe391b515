#pragma once
// The local HTTPS reverse proxy: a TLS listener on 127.0.0.1 (port 443 in production), one
// detached thread per browser connection reading HTTP/1.1 requests one after the other, and
// the forwarding rules (forwarding.cpp) that send each request to an upstream endpoint and
// stream its answer back as it arrives. All socket, TLS and HTTP work is blocking; no I/O
// context is ever run. A watchdog thread ends connections that sit too long in a handshake, an
// idle keep-alive wait, a request read or a write to the browser.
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
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "config/app_config.h"
#include "config/logger.h"
#include "endpoints/endpoint_selector.h"
#include "platform/file_descriptor.h"
#include "http/http_records.h"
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

    // Same, on a socket that already listens on 127.0.0.1 (opened by the privileged helper,
    // which alone may bind port 443 when the application does not run as root). The proxy
    // owns the socket from here on.
    void Start(std::shared_ptr<boost::asio::ssl::context> tlsContext,
               platform::FileDescriptor listener);

    // Stops accepting, shuts down every open connection and joins the accept thread. Does not
    // wait for connection threads. Never raises; harmless when already stopped.
    void Stop();

    // Replaces the connection time limits (tests use short ones). Call only while stopped.
    void SetTimeouts(ProxyTimeouts timeouts);

    // A locally generated answer: the status, a single "Content-Type: text/plain;
    // charset=utf-8" field and an empty body.
    HttpResponseData EmptyResponse(int status) const;

    // The user's Steam China directory choice, read once per forwarded request. Any thread.
    void SetSteamChinaEnabled(bool enabled);
    bool SteamChinaEnabled() const;

    // Decides the upstream rule and endpoints for one browser request, rewrites and sends it,
    // retries GET/HEAD over further endpoints while nothing has gone to the browser, and writes
    // the answer to `writer` as it arrives (421, 503 and 502 are generated locally). Blocks for
    // the upstream exchanges (25 s each until the answer's head, then as long as the body keeps
    // flowing). Raises AnswerCut when the upstream fails after bytes went out, the writer's
    // errors when the browser fails, and other errors that are not upstream failures (e.g. an
    // oversized login body). The request's body is moved out. Called on connection threads,
    // many at a time.
    void Forward(BrowserRequest& request, ResponseWriter& writer);

  private:
    // One accepted connection. The stream refers to the TLS context, so the connection holds
    // the context as long as the stream exists.
    struct Connection {
        Connection(std::shared_ptr<boost::asio::ssl::context> context,
                   boost::asio::ip::tcp::socket socket);
        std::shared_ptr<boost::asio::ssl::context> context;
        boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream;
        // When the watchdog closes the connection (steady-clock milliseconds); 0: never.
        std::atomic<std::int64_t> deadline{0};
    };

    // Counts live connection threads; shared with each of them so that the count can be
    // lowered at the very end of a thread, after its thread-local upstream handle is gone.
    struct ThreadTracker;

    void StartAccepting();
    void AcceptLoop();
    void WatchLoop();
    void HandleConnection(std::shared_ptr<Connection> connection);
    void ServeRequests(Connection& connection);
    // Answers a request that is not served with `status` and ends the connection; what the
    // browser still sends meanwhile is read and dropped for a moment, so that the answer is not
    // lost to a reset.
    void Refuse(Connection& connection, const ResponseWriter::Sender& send, int status);
    void RemoveConnection(const std::shared_ptr<Connection>& connection);

    const AppConfig& config;
    EndpointSelector& selector;
    Logger& logger;
    unsigned short port;
    boost::asio::io_context ioContext;
    std::optional<boost::asio::ip::tcp::acceptor> acceptor;
    std::shared_ptr<boost::asio::ssl::context> tlsContext;
    std::thread acceptThread;
    ProxyTimeouts timeouts;
    std::thread watchThread;
    std::mutex watchMutex;
    std::condition_variable watchWake;
    std::atomic<bool> stopping{false};
    std::atomic<bool> steamChinaEnabled;
    std::mutex connectionsMutex;
    std::list<std::shared_ptr<Connection>> connections;
    std::shared_ptr<ThreadTracker> threads;
};

}  // namespace lumora
