// NativeHttpClient::Stream: one HTTPS/1.1 exchange on an event loop, over a connection kept by
// the loop's UpstreamClient or a new one, with the answer passed to the sink as it arrives.

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/helpers.h"
#include "http/native_http_client.h"
#include "http/upstream_client.h"
#include "http/upstream_head_checks.h"
#include "http/upstream_response_parser.h"
#include "http/upstream_sockets.h"

namespace lumora {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(int code) {
    throw UpstreamError(curl_easy_strerror(static_cast<CURLcode>(code)));
}

// The request line and fields. A field the request lacks gets the value every client sends:
// Host names the rule's host, Accept takes anything, a body without a type is a form.
std::string RequestHead(const DomainRule& rule, const HttpRequestData& request) {
    bool hasHost = false;
    bool hasAccept = false;
    bool hasType = false;
    for (const auto& [name, value] : request.Headers) {
        hasHost = hasHost || EqualsIgnoreCase(name, "Host");
        hasAccept = hasAccept || EqualsIgnoreCase(name, "Accept");
        hasType = hasType || EqualsIgnoreCase(name, "Content-Type");
    }
    std::string head;
    head.reserve(256 + request.Target.size());
    head.append(request.Method).append(" ").append(request.Target).append(" HTTP/1.1\r\n");
    if (!hasHost) head.append("Host: ").append(rule.Host).append("\r\n");
    for (const auto& [name, value] : request.Headers) {
        // A line break inside a field would start a field (or a request) of its own.
        if (BreaksFieldLine(name) || BreaksFieldLine(value)) continue;
        head.append(name).append(": ").append(value).append("\r\n");
    }
    if (!hasAccept) head.append("Accept: */*\r\n");
    if (!request.Body.empty()) {
        if (!hasType) head.append("Content-Type: application/x-www-form-urlencoded\r\n");
        head.append("Content-Length: ").append(std::to_string(request.Body.size())).append("\r\n");
    }
    head.append("\r\n");
    return head;
}

void SetTcpOptions(int socket) {
    const int on = 1;
    const int keepAliveSeconds = 60;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &keepAliveSeconds, sizeof keepAliveSeconds);
    ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &keepAliveSeconds, sizeof keepAliveSeconds);
}

// Lets a paused exchange go on; safe to call after the exchange has ended.
struct ResumeSignal {
    explicit ResumeSignal(asio::io_context& context)
        : timer(context, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool resumed = false;
};

// How an attempt over one connection ended.
enum class Attempt { Done, RetryOnNewConnection };

// One exchange: its connection, its limits (watched by the client's timer) and its sink.
class Exchange : public UpstreamClient::Watched {
  public:
    Exchange(UpstreamClient& client, ResponseSink& sink, const HttpRequestData& request)
        : Watched(client),
          client(client),
          sink(sink),
          request(request),
          signal(std::make_shared<ResumeSignal>(client.Context())),
          resume([weak = std::weak_ptr<ResumeSignal>(signal)] {
              if (const auto held = weak.lock()) {
                  held->resumed = true;
                  held->timer.cancel();
              }
          }) {
        SetFlags(sink.StopFlag(), request.Cancel);
        if (request.TimeoutSeconds > 0) {
            headDeadline = Clock::now() + std::chrono::seconds(request.TimeoutSeconds);
        }
        SetDeadline(headDeadline);
    }

    ~Exchange() override { Close(); }

    asio::awaitable<void> Run(const AppConfig& config, const DomainRule& rule,
                              std::string_view address, bool freshConnection) {
        const std::string& name = UpstreamConnectName(rule);
        const std::string destination = UpstreamDestination(rule, address);
        asio::ssl::context& tls = client.TlsContext(UpstreamBundlePath(config));
        const std::string head = RequestHead(rule, request);
        bool fresh = freshConnection;
        for (;;) {
            CheckEnded();  // a limit may have run out just as the last attempt ended
            connection = fresh ? nullptr : client.TakeIdle(destination);
            const bool reused = connection != nullptr;
            if (reused) {
                if (sink.StopFlag() != nullptr) {
                    upstream_sockets::Claim(connection->socket, this, sink.StopFlag());
                    claimed = true;
                }
            } else {
                co_await Connect(config, name, address, destination, tls);
            }
            if (co_await TryOnce(head, reused) == Attempt::Done) co_return;
            Close();
            fresh = true;
        }
    }

    // Opens a connection and files it as idle, without any exchange on it.
    asio::awaitable<void> Open(const AppConfig& config, const DomainRule& rule,
                               std::string_view address) {
        const std::string& name = UpstreamConnectName(rule);
        const std::string destination = UpstreamDestination(rule, address);
        asio::ssl::context& tls = client.TlsContext(UpstreamBundlePath(config));
        co_await Connect(config, name, address, destination, tls);
        // Its TLS session is saved after its first exchange: a server may send the tickets
        // for resumption only after the handshake.
        Unclaim();
        client.Keep(std::move(connection));
    }

  private:
    void Expire(bool timedOut) override {
        (timedOut ? expiredByTime : expiredByFlag) = true;
        if (connection) connection->Cancel();
        signal->timer.cancel();
    }

    // Raises what ended the exchange early, if anything did: a stop (or a wake-up, which fails
    // the socket) or a time limit.
    void CheckEnded() const {
        const std::atomic<bool>* stop = sink.StopFlag();
        if (expiredByFlag || (stop != nullptr && stop->load()) ||
            (request.Cancel != nullptr && request.Cancel->load())) {
            throw TransferCancelled("上游请求已取消");
        }
        if (expiredByTime) Fail(CURLE_OPERATION_TIMEDOUT);
    }

    asio::awaitable<void> Connect(const AppConfig& config, const std::string& name,
                                  std::string_view address, const std::string& destination,
                                  asio::ssl::context& tls) {
        boost::system::error_code error;
        const asio::ip::address ip = asio::ip::make_address(address, error);
        if (error) Fail(CURLE_COULDNT_RESOLVE_HOST);
        const asio::ip::tcp::endpoint endpoint(ip, 443);
        const int descriptor =
            upstream_sockets::Open(ip.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK,
                                   IPPROTO_TCP, this, sink.StopFlag());
        if (descriptor == CURL_SOCKET_BAD) Fail(CURLE_COULDNT_CONNECT);
        asio::ip::tcp::socket socket(client.Context());
        socket.assign(endpoint.protocol(), descriptor, error);
        if (error) {
            upstream_sockets::Close(descriptor);
            Fail(CURLE_COULDNT_CONNECT);
        }
        SetTcpOptions(descriptor);
        connection =
            std::make_unique<UpstreamConnection>(destination, std::move(socket), tls, name);
        claimed = true;

        // The connect time limit covers the TCP connect and the TLS handshake.
        SetDeadline(std::min(headDeadline,
                             Clock::now() + std::chrono::seconds(config.ConnectTimeoutSeconds)));
        if (!co_await connection->Connect(endpoint)) {
            CheckEnded();
            Fail(CURLE_COULDNT_CONNECT);
        }
        if (!co_await connection->Handshake(client.Session(destination))) {
            CheckEnded();
            Fail(connection->VerifyResult() != X509_V_OK ? CURLE_PEER_FAILED_VERIFICATION
                                                         : CURLE_SSL_CONNECT_ERROR);
        }
        SetDeadline(headDeadline);
    }

    // Sends the request and passes the answer on. A kept connection that turns out closed
    // before any of the answer arrived is worth one more try on a new connection, as the
    // server may have closed it just while the request was sent.
    asio::awaitable<Attempt> TryOnce(const std::string& head, bool reused) {
        if (!co_await connection->Write(head) || !co_await connection->Write(request.Body)) {
            CheckEnded();
            if (reused) co_return Attempt::RetryOnNewConnection;
            Fail(CURLE_SEND_ERROR);
        }

        UpstreamResponseParser parser(request.Method == "HEAD");
        bool headDelivered = false;
        while (parser.CurrentStage() != UpstreamResponseParser::Stage::Done) {
            if (headDelivered) sink.Waiting();
            const UpstreamConnection::ReadResult read = co_await connection->Read();
            if (read.end != UpstreamConnection::End::None) {
                CheckEnded();
                // Only a close announced by the server ends a body delimited by the close; a
                // connection cut without it may have cut the body too.
                const bool closed = read.end == UpstreamConnection::End::Closed;
                if (!parser.Started()) {
                    if (reused) co_return Attempt::RetryOnNewConnection;
                    Fail(closed || read.end == UpstreamConnection::End::Truncated
                             ? CURLE_GOT_NOTHING
                             : CURLE_RECV_ERROR);
                }
                if (closed && parser.EndOfInput()) {
                    co_return Attempt::Done;  // the connection is closed with the exchange
                }
                Fail(closed && parser.CurrentStage() == UpstreamResponseParser::Stage::Body
                         ? CURLE_PARTIAL_FILE
                         : CURLE_RECV_ERROR);
            }
            std::string_view input(connection->Buffer(), read.bytes);
            try {
                if (parser.CurrentStage() == UpstreamResponseParser::Stage::Head) {
                    parser.ReadHead(input);
                    if (parser.CurrentStage() == UpstreamResponseParser::Stage::Head) continue;
                    SetDeadline(Clock::time_point::max());
                    headDelivered = true;
                    if (!sink.Head(parser.Status(), parser.TakeHeaders(), reused) &&
                        parser.CurrentStage() != UpstreamResponseParser::Stage::Done) {
                        // A dropped answer's body is not read: the connection closes instead.
                        co_return Attempt::Done;
                    }
                    SetStreaming(true);
                }
                if (!input.empty() &&
                    parser.CurrentStage() == UpstreamResponseParser::Stage::Body) {
                    Received(input.size());
                    if (!sink.Ready(resume)) co_await Paused();
                    parser.ReadBody(input, [this](std::string_view bytes) { sink.Body(bytes); });
                }
            } catch (const UpstreamProtocolError& fault) {
                Fail(fault.code);
            }
            if (parser.CurrentStage() == UpstreamResponseParser::Stage::Done && input.empty() &&
                parser.KeepsConnection()) {
                KeepConnection();
            }
        }
        co_return Attempt::Done;
    }

    // Waits until the sink can take more. The low-speed rule does not count the pause.
    asio::awaitable<void> Paused() {
        SetStreaming(false);
        signal->resumed = false;
        while (!signal->resumed) {
            CheckEnded();  // the timer's cancel may have come while no wait was under way
            boost::system::error_code ignored;
            co_await signal->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            CheckEnded();
        }
        SetStreaming(true);
    }

    void KeepConnection() {
        Unclaim();
        if (!connection->sessionSaved) {
            client.SaveSession(connection->destination, connection->Session());
            connection->sessionSaved = true;
        }
        client.Keep(std::move(connection));
    }

    // Closes the connection of an exchange that did not end cleanly.
    void Close() {
        if (!connection) return;
        Unclaim();
        connection.reset();
    }

    // The connection's socket belongs to no exchange again (upstream_sockets).
    void Unclaim() {
        if (claimed) upstream_sockets::Release(connection->socket, this);
        claimed = false;
    }

    UpstreamClient& client;
    ResponseSink& sink;
    const HttpRequestData& request;
    Clock::time_point headDeadline = Clock::time_point::max();
    std::unique_ptr<UpstreamConnection> connection;
    std::shared_ptr<ResumeSignal> signal;
    const std::function<void()> resume;
    bool claimed = false;  // the socket is filed under this exchange
    bool expiredByTime = false;
    bool expiredByFlag = false;
};

// Receives nothing: a connection opened ahead of its exchanges has no answer.
class NoAnswer : public ResponseSink {
  public:
    explicit NoAnswer(const std::atomic<bool>* stop) : stop(stop) {}
    bool Head(int, HeaderList, bool) override { return false; }
    void Body(std::string_view) override {}
    const std::atomic<bool>* StopFlag() const override { return stop; }

  private:
    const std::atomic<bool>* stop;
};

}  // namespace

std::string UpstreamDestination(const DomainRule& rule, std::string_view address) {
    std::string destination = UpstreamConnectName(rule);
    destination.append(" ").append(address);
    return destination;
}

asio::awaitable<void> NativeHttpClient::Open(UpstreamClient& client, const AppConfig& config,
                                             const DomainRule& rule, std::string_view address,
                                             const std::atomic<bool>* stop) {
    static const HttpRequestData kNoRequest;
    NoAnswer sink(stop);
    Exchange exchange(client, sink, kNoRequest);
    co_await exchange.Open(config, rule, address);
}

asio::awaitable<void> NativeHttpClient::Stream(UpstreamClient& client, const AppConfig& config,
                                               const DomainRule& rule, std::string_view address,
                                               const HttpRequestData& request, bool freshConnection,
                                               ResponseSink& sink) {
    Exchange exchange(client, sink, request);
    co_await exchange.Run(config, rule, address, freshConnection);
}

}  // namespace lumora
