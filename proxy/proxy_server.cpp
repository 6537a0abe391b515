#include "proxy/proxy_server.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>

#include "http/upstream_sockets.h"
#include "platform/socket_control.h"
#include "proxy/http2_session.h"

namespace lumora {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// How often a new connection waiting for room checks again.
constexpr std::chrono::milliseconds kRoomPoll{20};

// The protocols offered to browsers, most preferred first.
constexpr unsigned char kProtocols[] = "\x02h2\x08http/1.1";

int SelectProtocol(SSL*, const unsigned char** selected, unsigned char* selectedLength,
                   const unsigned char* offered, unsigned int offeredLength, void*) {
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, selectedLength, kProtocols, sizeof kProtocols - 1, offered,
                              offeredLength) != OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_NOACK;  // HTTP/1.1 without ALPN
    }
    *selected = chosen;
    return SSL_TLSEXT_ERR_OK;
}

void OfferProtocols(asio::ssl::context& tls) {
    SSL_CTX_set_alpn_select_cb(tls.native_handle(), SelectProtocol, nullptr);
}

}  // namespace

std::int64_t ProxyServer::SteadyMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

ProxyServer::ProxyServer(const AppConfig& config, EndpointSelector& selector, Logger& logger,
                         unsigned short port)
    : config(config),
      selector(selector),
      logger(logger),
      port(port),
      steamChinaEnabled(config.UseSteamChinaCm) {}

ProxyServer::~ProxyServer() {
    if (acceptEnded || watchThread.joinable() || acceptor) Stop();
    {
        std::unique_lock lock(live.mutex);
        live.finished.wait(lock, [this] { return live.running == 0; });
    }
    loops.reset();
}

void ProxyServer::Start(std::shared_ptr<asio::ssl::context> context) {
    tlsContext = std::move(context);
    stopping = false;

    if (!loops) loops = std::make_unique<EventLoops>(EventLoops::DefaultCount());
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor.emplace(loops->First().context);
    try {
        acceptor->open(endpoint.protocol());
        // Without this, Linux refuses the port for a minute after a Stop that closed
        // connections; it never lets the port be shared with another listener.
        platform::AllowRebindAfterClose(*acceptor);
        acceptor->bind(endpoint);
        acceptor->listen(SOMAXCONN);
    } catch (...) {
        acceptor.reset();
        throw;
    }
    StartAccepting();
}

void ProxyServer::Start(std::shared_ptr<asio::ssl::context> context,
                        platform::FileDescriptor listener) {
    tlsContext = std::move(context);
    stopping = false;
    if (!loops) loops = std::make_unique<EventLoops>(EventLoops::DefaultCount());
    acceptor.emplace(loops->First().context);
    try {
        acceptor->assign(tcp::v4(), listener.Get());
        listener.Release();  // the acceptor closes it from now on
    } catch (...) {
        acceptor.reset();
        throw;
    }
    StartAccepting();
}

void ProxyServer::StartAccepting() {
    OfferProtocols(*tlsContext);
    try {
        watchThread = std::thread([this] { WatchLoop(); });
    } catch (...) {
        acceptor.reset();  // closes the listener again
        throw;
    }
    std::promise<void> ended;
    acceptEnded = ended.get_future();
    asio::co_spawn(loops->First().context, AcceptLoop(),
                   [ended = std::move(ended)](std::exception_ptr) mutable { ended.set_value(); });
    StartWarming();
    logger.Info("原生 HTTPS 反向代理已监听 127.0.0.1:443");
}

void ProxyServer::Stop() {
    // Only a proxy that was listening reports its stop: a stop after a failed start, or a
    // second stop, would otherwise tell of a proxy that never ran.
    const bool wasListening = acceptor.has_value();
    {
        // Under the watchdog's mutex, so that it cannot miss the wake-up below.
        std::lock_guard lock(watchMutex);
        stopping = true;
    }
    // Upstream transfers in flight end now rather than at their own time limits; their
    // connections then meet the closed browser sockets below.
    upstream_sockets::Wake(stopping);
    StopWarming();
    watchWake.notify_all();
    if (watchThread.joinable()) watchThread.join();
    // The waiting accept is woken first (on its own loop); the acceptor is closed only once the
    // accepting coroutine is gone, so nothing uses it while it closes.
    if (acceptEnded) {
        std::promise<void> cancelled;
        asio::post(loops->First().context, [this, &cancelled] {
            boost::system::error_code ignored;
            acceptor->cancel(ignored);
            cancelled.set_value();
        });
        cancelled.get_future().wait();
        acceptEnded->wait();
        acceptEnded.reset();
    }
    if (acceptor) {
        boost::system::error_code ignored;
        acceptor->close(ignored);
        acceptor.reset();
    }

    std::list<std::shared_ptr<Connection>> open;
    {
        std::lock_guard lock(connectionsMutex);
        open = connections;
    }
    // Shutting the sockets down ends every waiting handshake, read or write; each connection
    // then ends and its last reference closes the socket. Closing it here instead could close a
    // descriptor number that another connection has just been given.
    for (const auto& connection : open) {
        if (connection->multiplexed) {
            // An HTTP/2 browser is told GOAWAY before the connection ends.
            asio::post(connection->stream.Socket().get_executor(),
                       [weak = std::weak_ptr<Connection>(connection)] {
                           const auto held = weak.lock();
                           if (!held) return;
                           if (held->http2) held->http2->Stop();
                           platform::InterruptSocket(held->stream.Socket());
                       });
        } else {
            platform::InterruptSocket(connection->stream.Socket());
        }
    }
    {
        std::lock_guard lock(connectionsMutex);
        connections.clear();
    }
    try {
        if (wasListening) logger.Info("原生 HTTPS 反向代理已停止");
    } catch (...) {
        // Stopping must not fail because the log folder is unusable.
    }
}

std::size_t ProxyServer::OpenConnections() const {
    std::lock_guard lock(connectionsMutex);
    return connections.size();
}

void ProxyServer::SetTimeouts(ProxyTimeouts newTimeouts) {
    timeouts = newTimeouts;
}

void ProxyServer::SetConnectionLimit(std::size_t limit) {
    connectionLimit = std::max<std::size_t>(limit, 1);
}

HttpResponseData ProxyServer::EmptyResponse(int status) const {
    HttpResponseData response;
    response.StatusCode = status;
    response.Headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    return response;
}

void ProxyServer::SetSteamChinaEnabled(bool enabled) {
    steamChinaEnabled = enabled;
}

bool ProxyServer::SteamChinaEnabled() const {
    return steamChinaEnabled;
}

asio::awaitable<void> ProxyServer::AcceptLoop() {
    // Out of descriptors or memory, accept fails again at once: failures are logged at most
    // once a second (with how many there were) and each is followed by a growing pause.
    constexpr auto kFirstPause = std::chrono::milliseconds(10);
    constexpr auto kLongestPause = std::chrono::milliseconds(200);
    auto pause = kFirstPause;
    std::optional<std::chrono::steady_clock::time_point> lastLogged;
    int unlogged = 0;
    asio::steady_timer pauseTimer(co_await asio::this_coro::executor);
    while (!stopping) {
        boost::system::error_code error;
        tcp::socket accepted =
            co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, error));
        if (stopping) break;
        if (error) {
            ++unlogged;
            const auto now = std::chrono::steady_clock::now();
            if (!lastLogged || now - *lastLogged >= std::chrono::seconds(1)) {
                std::string message = "接收本地连接失败";
                if (unlogged > 1) message += "（" + std::to_string(unlogged) + " 次）";
                logger.Error(message, boost::system::system_error(error));
                lastLogged = now;
                unlogged = 0;
            }
            pauseTimer.expires_after(pause);
            co_await pauseTimer.async_wait(asio::redirect_error(asio::use_awaitable, error));
            pause = std::min(pause * 2, kLongestPause);
            continue;
        }
        pause = kFirstPause;
        // With every connection busy, this one (and those behind it in the listen queue) waits
        // until a connection ends or goes idle.
        while (!MakeRoom() && !stopping) {
            pauseTimer.expires_after(kRoomPoll);
            co_await pauseTimer.async_wait(asio::redirect_error(asio::use_awaitable, error));
        }
        if (stopping) break;
        // The loop is chosen now, when the connection exists: how busy each loop is changes
        // while an accept waits. A connection accepted on the loop that serves it stays as it
        // is; moving it to another loop costs two more registrations.
        EventLoops::Loop& loop = loops->LeastBusy();
        tcp::socket socket = std::move(accepted);
        if (&loop != &loops->First()) {
            platform::FileDescriptor descriptor(socket.release(error));
            if (error) continue;
            socket = tcp::socket(loop.context);
            socket.assign(tcp::v4(), descriptor.Get(), error);
            if (error) continue;
            descriptor.Release();  // the socket closes it from now on
        }
        // Without this, the last partial segment of an answer can wait for the browser's
        // delayed acknowledgement (about 40 ms).
        socket.set_option(tcp::no_delay(true), error);
        auto connection = std::make_shared<Connection>(tlsContext, std::move(socket));
        connection->idleSince = SteadyMilliseconds();
        {
            std::lock_guard lock(connectionsMutex);
            connections.push_back(connection);
        }
        {
            std::lock_guard lock(live.mutex);
            ++live.running;
        }
        loop.connections.fetch_add(1, std::memory_order_relaxed);
        asio::co_spawn(loop.context, HandleConnection(std::move(connection), loop), asio::detached);
    }
}

void ProxyServer::WatchLoop() {
    // Checks a few times per shortest limit, at most once a second.
    const auto shortest =
        std::min({timeouts.Handshake, timeouts.Idle, timeouts.Progress, timeouts.Header});
    const auto tick =
        std::clamp(shortest / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
    std::unique_lock lock(watchMutex);
    while (!stopping) {
        watchWake.wait_for(lock, tick);
        if (stopping) break;
        const std::int64_t now = SteadyMilliseconds();
        std::lock_guard connectionsLock(connectionsMutex);
        for (const auto& connection : connections) {
            const std::int64_t deadline = connection->deadline.load(std::memory_order_relaxed);
            if (deadline != 0 && now >= deadline) {
                // The connection's thread sees its blocked operation fail and ends it.
                platform::InterruptSocket(connection->stream.Socket());
                connection->deadline.store(0, std::memory_order_relaxed);
            }
        }
    }
}

void ProxyServer::RemoveConnection(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(connectionsMutex);
    connections.remove(connection);
}

bool ProxyServer::MakeRoom() {
    std::lock_guard lock(connectionsMutex);
    std::size_t served = 0;
    Connection* longestIdle = nullptr;
    for (const auto& connection : connections) {
        if (connection->evicted) continue;
        ++served;
        const std::int64_t since = connection->idleSince;
        if (since != 0 && (!longestIdle || since < longestIdle->idleSince)) {
            longestIdle = connection.get();
        }
    }
    if (served < connectionLimit) return true;
    if (!longestIdle) return false;
    // Its coroutine sees the socket fail and ends; a browser reconnects an idle connection it
    // still needs.
    longestIdle->evicted = true;
    platform::InterruptSocket(longestIdle->stream.Socket());
    return true;
}

}  // namespace lumora
