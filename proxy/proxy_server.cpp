#include "proxy/proxy_server.h"

#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <condition_variable>
#include <stdexcept>
#include <variant>

#include "config/helpers.h"
#include "http/upstream_sockets.h"
#include "platform/socket_control.h"
#include "proxy/request_reader.h"

namespace lumora {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct ProxyServer::ThreadTracker {
    std::mutex mutex;
    std::condition_variable finished;
    int running = 0;

    void Ended() {
        std::lock_guard lock(mutex);
        --running;
        finished.notify_all();
    }
};

namespace {

// How long the rest of a refused request is drained before the connection closes.
constexpr std::chrono::milliseconds kLinger{2000};

std::int64_t SteadyMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

ProxyServer::Connection::Connection(std::shared_ptr<asio::ssl::context> context, tcp::socket socket)
    : context(std::move(context)), stream(std::move(socket), *this->context) {}

ProxyServer::ProxyServer(const AppConfig& config, EndpointSelector& selector, Logger& logger,
                         unsigned short port)
    : config(config),
      selector(selector),
      logger(logger),
      port(port),
      steamChinaEnabled(config.UseSteamChinaCm),
      threads(std::make_shared<ThreadTracker>()) {}

ProxyServer::~ProxyServer() {
    if (acceptThread.joinable() || watchThread.joinable() || acceptor) Stop();
    std::unique_lock lock(threads->mutex);
    threads->finished.wait(lock, [this] { return threads->running == 0; });
}

void ProxyServer::Start(std::shared_ptr<asio::ssl::context> context) {
    tlsContext = std::move(context);
    stopping = false;

    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor.emplace(ioContext);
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
    acceptor.emplace(ioContext);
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
    try {
        watchThread = std::thread([this] { WatchLoop(); });
    } catch (...) {
        acceptor.reset();  // closes the listener again
        throw;
    }
    try {
        acceptThread = std::thread([this] { AcceptLoop(); });
    } catch (...) {
        {
            std::lock_guard lock(watchMutex);
            stopping = true;
        }
        watchWake.notify_all();
        watchThread.join();
        acceptor.reset();
        throw;
    }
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
    watchWake.notify_all();
    // Upstream transfers in flight end now rather than at their own time limits; their
    // connection threads then meet the closed browser sockets below.
    upstream_sockets::Wake(stopping);
    if (watchThread.joinable()) watchThread.join();
    // The blocked accept is woken first; the acceptor is closed only once its thread is gone,
    // so no thread ever uses it while it closes.
    if (acceptor) platform::InterruptSocket(*acceptor);
    if (acceptThread.joinable()) acceptThread.join();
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
    // Shutting the sockets down wakes every blocked handshake, read or write; each connection
    // thread then ends and its last reference closes the socket. Closing it here instead could
    // close a descriptor number that another thread has just been given.
    for (const auto& connection : open) {
        platform::InterruptSocket(connection->stream.next_layer());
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

void ProxyServer::SetTimeouts(ProxyTimeouts newTimeouts) {
    timeouts = newTimeouts;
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

void ProxyServer::AcceptLoop() {
    // Out of descriptors or memory, accept fails again at once: failures are logged at most
    // once a second (with how many there were) and each is followed by a growing pause.
    constexpr auto kFirstPause = std::chrono::milliseconds(10);
    constexpr auto kLongestPause = std::chrono::milliseconds(200);
    auto pause = kFirstPause;
    std::optional<std::chrono::steady_clock::time_point> lastLogged;
    int unlogged = 0;
    while (!stopping) {
        try {
            tcp::socket socket(ioContext);
            acceptor->accept(socket);
            // Responses go out as one blocking write; without this the last partial segment of
            // a large answer waits for the browser's delayed acknowledgement (about 40 ms).
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            auto connection = std::make_shared<Connection>(tlsContext, std::move(socket));
            {
                std::lock_guard lock(connectionsMutex);
                connections.push_back(connection);
            }
            {
                std::lock_guard lock(threads->mutex);
                ++threads->running;
            }
            try {
                std::thread([this, connection, tracker = threads]() mutable {
                    // Lowers the running count when the thread ends. Made first thing on the
                    // thread, it is destroyed after every thread-local object made later on it
                    // (the upstream client's libcurl handle among them), so once the count is
                    // zero no connection thread runs code of the proxy or of libcurl.
                    struct EndNotice {
                        std::shared_ptr<ThreadTracker> tracker;
                        ~EndNotice() {
                            if (tracker) tracker->Ended();
                        }
                    };
                    thread_local EndNotice notice;
                    notice.tracker = std::move(tracker);
                    HandleConnection(std::move(connection));
                }).detach();
            } catch (...) {
                // No thread will serve or remove this connection.
                {
                    std::lock_guard lock(threads->mutex);
                    --threads->running;
                }
                RemoveConnection(connection);
                throw;
            }
            pause = kFirstPause;
        } catch (const std::exception& error) {
            if (stopping) break;
            ++unlogged;
            const auto now = std::chrono::steady_clock::now();
            if (!lastLogged || now - *lastLogged >= std::chrono::seconds(1)) {
                std::string message = "接收本地连接失败";
                if (unlogged > 1) message += "（" + std::to_string(unlogged) + " 次）";
                logger.Error(message, error);
                lastLogged = now;
                unlogged = 0;
            }
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, kLongestPause);
        }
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
                platform::InterruptSocket(connection->stream.next_layer());
                connection->deadline.store(0, std::memory_order_relaxed);
            }
        }
    }
}

void ProxyServer::HandleConnection(std::shared_ptr<Connection> connection) {
    try {
        ServeRequests(*connection);
    } catch (const AnswerCut&) {
        // The upstream failed after part of the answer went out; it is logged already.
    } catch (const boost::system::system_error&) {
        // The socket, TLS and HTTP layers report through system_error: the browser went away,
        // the handshake failed, the request was malformed or over a limit, a write failed.
        // The connection just ends.
    } catch (const std::exception& error) {
        if (!stopping) logger.Error("处理本地连接失败", error);
    }
    RemoveConnection(connection);
}

void ProxyServer::ServeRequests(Connection& connection) {
    auto& stream = connection.stream;
    const auto limit = [&connection](std::chrono::milliseconds timeout) {
        connection.deadline.store(SteadyMilliseconds() + timeout.count(),
                                  std::memory_order_relaxed);
    };
    limit(timeouts.Handshake);
    stream.handshake(asio::ssl::stream_base::server);

    const ResponseWriter::Sender send = [&](std::string_view bytes) {
        limit(timeouts.Progress);
        asio::write(stream, asio::buffer(bytes.data(), bytes.size()));
    };
    // Lives as long as the connection: bytes of a pipelined request that arrive together with
    // the current one stay here for the next read.
    boost::beast::flat_buffer buffer;
    const RequestChannel channel{
        .receive = [&](asio::mutable_buffer bytes) { return stream.read_some(bytes); },
        .send = send,
        .phase =
            [&](RequestChannel::Phase phase) {
                using Phase = RequestChannel::Phase;
                limit(phase == Phase::Idle   ? timeouts.Idle
                      : phase == Phase::Head ? timeouts.Header
                                             : timeouts.Progress);
            },
    };
    while (!stopping) {
        auto read = ReadRequest(buffer, channel, kHeaderLimit, kBodyLimit);
        // Upstream work has limits of its own; the watchdog only guards browser I/O.
        connection.deadline.store(0, std::memory_order_relaxed);
        if (const int* status = std::get_if<int>(&read)) return Refuse(connection, send, *status);
        BrowserRequest& request = std::get<BrowserRequest>(read);

        if (!request.target().starts_with('/')) {
            // Only an origin-form target ("/path?query") names a resource of the whitelisted
            // host; any other form would change where the upstream request goes.
            return Refuse(connection, send, 400);
        }
        ResponseWriter writer(send, request.keep_alive(), request.method() == http::verb::head,
                              request.version() < 11);
        Forward(request, writer);
        if (writer.DelimitedByClose()) {
            // The browser tells a whole body from a cut one only by the TLS close. Its own
            // close is not awaited: reading is shut first, so the TLS shutdown returns at once.
            boost::system::error_code ignored;
            stream.next_layer().shutdown(tcp::socket::shutdown_receive, ignored);
            stream.shutdown(ignored);
        }
        connection.deadline.store(0, std::memory_order_relaxed);
        if (!writer.KeepAlive()) break;
    }
}

void ProxyServer::Refuse(Connection& connection, const ResponseWriter::Sender& send,
                         int status) {
    ResponseWriter refusal(send, false, false, false);
    refusal.Complete(EmptyResponse(status));
    // Closing with unread bytes would reset the connection, and a reset can destroy the answer
    // before the browser reads it. So the sending side ends first (the answer, then the end of
    // the stream) and the rest of the request is drained at the TCP level until the browser
    // closes or the short limit passes.
    auto& socket = connection.stream.next_layer();
    boost::system::error_code error;
    socket.shutdown(tcp::socket::shutdown_send, error);
    connection.deadline.store(
        SteadyMilliseconds() + std::min(timeouts.Progress, kLinger).count(),
        std::memory_order_relaxed);
    char drained[16384];
    while (!error && !stopping) socket.read_some(asio::buffer(drained), error);
}

void ProxyServer::RemoveConnection(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(connectionsMutex);
    connections.remove(connection);
}

}  // namespace lumora
