#include "proxy/proxy_server.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <condition_variable>
#include <stdexcept>

#include "config/helpers.h"
#include "platform/socket_control.h"
#include "proxy/hop_by_hop.h"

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

// A Content-Length value: decimal digits only.
std::optional<std::uint64_t> ParseLength(std::string_view text) {
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return length;
}

// Statuses whose responses never carry a body (nor a Content-Length computed here).
bool IsBodylessStatus(unsigned status) {
    return (status >= 100 && status < 200) || status == 204 || status == 304;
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
    if (acceptThread.joinable() || acceptor) Stop();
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

    try {
        acceptThread = std::thread([this] { AcceptLoop(); });
    } catch (...) {
        acceptor.reset();  // closes the listener again
        throw;
    }
    logger.Info("原生 HTTPS 反向代理已监听 127.0.0.1:443");
}

void ProxyServer::Stop() {
    stopping = true;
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
        logger.Info("原生 HTTPS 反向代理已停止");
    } catch (...) {
        // Stopping must not fail because the log folder is unusable.
    }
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
        } catch (const std::exception& error) {
            if (stopping) break;
            logger.Error("接收本地连接失败", error);
        }
    }
}

void ProxyServer::HandleConnection(std::shared_ptr<Connection> connection) {
    try {
        ServeRequests(*connection);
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
    stream.handshake(asio::ssl::stream_base::server);

    // Lives as long as the connection: bytes of a pipelined request that arrive together with
    // the current one stay here for the next read.
    boost::beast::flat_buffer buffer;
    while (!stopping) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(kBodyLimit);
        http::read(stream, buffer, parser);
        BrowserRequest request = parser.release();
        const bool keepAlive = request.keep_alive();
        const bool headRequest = request.method() == http::verb::head;

        HttpResponseData answer = Forward(std::move(request));

        http::response<http::string_body> response;
        response.version(11);
        response.result(static_cast<unsigned>(answer.StatusCode));  // over 999 raises
        response.keep_alive(keepAlive);
        std::optional<std::uint64_t> declaredLength;
        for (auto& [name, value] : answer.Headers) {
            if (!IsHopByHop(name)) {
                response.insert(name, value);
            } else if (headRequest && EqualsIgnoreCase(name, "Content-Length")) {
                declaredLength = ParseLength(value);
            }
        }
        response.body() = std::move(answer.Body);
        if (IsBodylessStatus(response.result_int())) {
            if (!response.body().empty()) throw std::invalid_argument("invalid response body");
        } else if (headRequest && declaredLength && response.body().empty()) {
            // The answer to HEAD has no body but states the length a GET would have; a length
            // of 0 would tell the browser something false about the resource.
            response.content_length(*declaredLength);
        } else {
            response.content_length(response.body().size());
        }
        http::write(stream, response);
        if (!keepAlive) break;
    }
}

void ProxyServer::RemoveConnection(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(connectionsMutex);
    connections.remove(connection);
}

}  // namespace lumora
