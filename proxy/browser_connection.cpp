// A browser connection of the proxy, from its TLS handshake to its end: HTTP/1.1 requests read
// one after the other and forwarded, or an HTTP/2 session; requests that are not served are
// refused; every step of the browser's I/O is on the watchdog's clock.

#include <openssl/ssl.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstring>
#include <variant>

#include "proxy/http2_session.h"
#include "proxy/proxy_server.h"
#include "proxy/request_reader.h"

namespace lumora {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// How long the rest of a refused request is drained before the connection closes.
constexpr std::chrono::milliseconds kLinger{2000};

// Most bytes taken from a browser's socket at once: one whole TLS record.
constexpr std::size_t kBrowserReceiveSize = 17408;

bool ChoseHttp2(SSL* ssl) {
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl, &protocol, &length);
    return length == 2 && std::memcmp(protocol, "h2", 2) == 0;
}

}  // namespace

ProxyServer::Connection::Connection(std::shared_ptr<asio::ssl::context> context, tcp::socket socket)
    : context(std::move(context)), stream(std::move(socket), *this->context, kBrowserReceiveSize) {
    SSL_set_accept_state(stream.Native());
}

asio::awaitable<void> ProxyServer::HandleConnection(std::shared_ptr<Connection> connection,
                                                    EventLoops::Loop& loop) {
    // Writing is on the clock while bytes wait to go out, unless a limit of the request read
    // (a "100 Continue" goes out while the body is awaited) already runs: that one stays.
    const auto output = std::make_shared<BrowserOutput>(
        connection->stream, connection,
        [connection = connection.get(), progress = timeouts.Progress,
         own = std::int64_t{0}](bool writing) mutable {
            if (writing) {
                std::int64_t current = connection->deadline.load(std::memory_order_relaxed);
                if (current == 0 || current == own) {
                    own = SteadyMilliseconds() + progress.count();
                    connection->deadline.compare_exchange_strong(current, own);
                }
            } else if (own != 0) {
                connection->deadline.compare_exchange_strong(own, 0);
                own = 0;
            }
        });
    try {
        co_await ServeRequests(connection, loop, output);
    } catch (const AnswerCut&) {
        // The upstream failed after part of the answer went out; it is logged already.
    } catch (const boost::system::system_error&) {
        // The socket, TLS and HTTP layers report through system_error: the browser went away,
        // the handshake failed, the request was malformed or over a limit, a write failed.
        // The connection just ends.
    } catch (const std::exception& error) {
        if (!stopping) logger.Error("处理本地连接失败", error);
    }
    // A write still under way ends before the connection is let go (it completes, or fails once
    // the socket is shut down by its time limit or by Stop).
    try {
        co_await output->Drain();
    } catch (const std::exception&) {
    }
    loop.connections.fetch_sub(1, std::memory_order_relaxed);
    RemoveConnection(connection);
    connection.reset();
    std::lock_guard lock(live.mutex);
    --live.running;
    live.finished.notify_all();
}

asio::awaitable<void> ProxyServer::ServeRequests(const std::shared_ptr<Connection>& connection,
                                                 EventLoops::Loop& loop,
                                                 const std::shared_ptr<BrowserOutput>& output) {
    auto& stream = connection->stream;
    const auto limit = [&connection](std::chrono::milliseconds timeout) {
        connection->deadline.store(SteadyMilliseconds() + timeout.count(),
                                   std::memory_order_relaxed);
    };
    limit(timeouts.Handshake);
    if (!co_await stream.Handshake())
        throw boost::system::system_error(asio::error::connection_aborted);
    connection->deadline.store(0, std::memory_order_relaxed);
    if (ChoseHttp2(stream.Native())) {
        co_await ServeHttp2(connection, loop, *output);
        co_return;
    }

    const ResponseWriter::Sender send = [&output](std::string_view bytes) { output->Send(bytes); };
    // Lives as long as the connection: bytes of a pipelined request that arrive together with
    // the current one stay here for the next read.
    boost::beast::flat_buffer buffer;
    const RequestChannel channel{
        .receive = [&stream](asio::mutable_buffer bytes) -> asio::awaitable<std::size_t> {
            const TlsSocket::ReadResult read =
                co_await stream.Read(static_cast<char*>(bytes.data()), bytes.size());
            switch (read.end) {
                case TlsSocket::End::None:
                    co_return read.bytes;
                case TlsSocket::End::Closed:
                    throw boost::system::system_error(asio::error::eof);
                case TlsSocket::End::Truncated:
                    throw boost::system::system_error(asio::ssl::error::stream_truncated);
                case TlsSocket::End::Failed:
                    break;
            }
            throw boost::system::system_error(asio::error::connection_reset);
        },
        .send = send,
        .phase =
            [&](RequestChannel::Phase phase) {
                using Phase = RequestChannel::Phase;
                if (phase != Phase::Idle) {
                    connection->idleSince = 0;
                } else if (connection->idleSince == 0) {
                    connection->idleSince = SteadyMilliseconds();
                }
                limit(phase == Phase::Idle   ? timeouts.Idle
                      : phase == Phase::Head ? timeouts.Header
                                             : timeouts.Progress);
            },
    };
    while (!stopping) {
        auto read = co_await ReadRequest(buffer, channel, kHeaderLimit, kBodyLimit);
        connection->idleSince = 0;
        // Upstream work has limits of its own; the watchdog only guards browser I/O.
        connection->deadline.store(0, std::memory_order_relaxed);
        if (const int* status = std::get_if<int>(&read)) {
            co_await Refuse(*connection, *output, send, *status);
            co_return;
        }
        BrowserRequest& request = std::get<BrowserRequest>(read);

        if (!request.target().starts_with('/')) {
            // Only an origin-form target ("/path?query") names a resource of the whitelisted
            // host; any other form would change where the upstream request goes.
            co_await Refuse(*connection, *output, send, 400);
            co_return;
        }
        ResponseWriter writer(
            send, request.keep_alive(), request.method() == http::verb::head,
            request.version() < 11,
            [&output](const std::function<void()>& resume) { return output->Ready(resume); });
        co_await Forward(request, writer, *loop.upstream);
        co_await output->Drain();
        if (writer.DelimitedByClose()) {
            // The browser tells a whole body from a cut one only by the TLS close. Its own
            // close is not awaited.
            co_await stream.SendClose();
        }
        if (!writer.KeepAlive()) break;
    }
}

asio::awaitable<void> ProxyServer::ServeHttp2(const std::shared_ptr<Connection>& connection,
                                              EventLoops::Loop& loop, BrowserOutput& output) {
    connection->http2 = std::make_shared<Http2Session>(Http2Session::Context{
        .proxy = *this,
        .socket = connection->stream,
        .output = output,
        .upstream = *loop.upstream,
        .logger = logger,
        .stopping = stopping,
        .busy =
            [connection = connection.get(), idle = timeouts.Idle](bool busy) {
                if (busy) {
                    connection->idleSince = 0;
                    connection->deadline.store(0, std::memory_order_relaxed);
                } else {
                    const std::int64_t now = SteadyMilliseconds();
                    connection->idleSince = now;
                    connection->deadline.store(now + idle.count(), std::memory_order_relaxed);
                }
            },
    });
    connection->multiplexed = true;
    // A stop that came before the flag was set found no session to ask.
    if (stopping) connection->http2->Stop();
    const auto session = connection->http2;
    try {
        co_await session->Run();
    } catch (...) {
        connection->http2.reset();
        throw;
    }
    connection->http2.reset();
}

asio::awaitable<void> ProxyServer::Refuse(Connection& connection, BrowserOutput& output,
                                          const ResponseWriter::Sender& send, int status) {
    ResponseWriter refusal(send, false, false, false);
    refusal.Complete(EmptyResponse(status));
    co_await output.Drain();
    // Closing with unread bytes would reset the connection, and a reset can destroy the answer
    // before the browser reads it. So the sending side ends first (the answer, then the end of
    // the stream) and the rest of the request is drained at the TCP level until the browser
    // closes or the short limit passes.
    auto& socket = connection.stream.Socket();
    boost::system::error_code error;
    socket.shutdown(tcp::socket::shutdown_send, error);
    connection.deadline.store(SteadyMilliseconds() + std::min(timeouts.Progress, kLinger).count(),
                              std::memory_order_relaxed);
    char drained[16384];
    while (!error && !stopping) {
        co_await socket.async_read_some(asio::buffer(drained),
                                        asio::redirect_error(asio::use_awaitable, error));
    }
}

}  // namespace lumora
