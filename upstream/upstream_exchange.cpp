// UpstreamExchange::Stream: one HTTPS exchange on an event loop, over a connection kept by
// the loop's UpstreamClient or a new one (HTTP/1.1, or a stream of an HTTP/2 connection where the
// endpoint chose "h2"), with the answer passed to the sink as it arrives.

#include "upstream/upstream_exchange.h"

#include <curl/curl.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text.h"
#include "http/upstream_head_checks.h"
#include "http/upstream_sockets.h"
#include "platform/socket_control.h"
#include "upstream/upstream_client.h"
#include "upstream/upstream_h2_connection.h"
#include "upstream/upstream_response_parser.h"

namespace lumora {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;
using Kind = UpstreamFailure::Kind;

[[noreturn]] void Fail(UpstreamFailure::Kind kind) {
    throw UpstreamError(UpstreamFailure(kind));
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

// Lets a paused exchange go on; safe to call after the exchange has ended.
struct ResumeSignal {
    explicit ResumeSignal(asio::io_context& context)
        : timer(context, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool resumed = false;
};

// How an attempt over one connection ended.
enum class Attempt { Done, RetryOnNewConnection, RetryRefused };

// Streams refused by endpoints (REFUSED_STREAM, or above a GOAWAY's last stream) tried again
// before the exchange fails.
constexpr int kMaxRefusals = 3;

// Whether a request field describes the HTTP/1.1 connection and has no place in HTTP/2.
bool ConnectionSpecific(std::string_view name, std::string_view value) {
    return EqualsIgnoreCase(name, "Connection") || EqualsIgnoreCase(name, "Keep-Alive") ||
           EqualsIgnoreCase(name, "Proxy-Connection") ||
           EqualsIgnoreCase(name, "Transfer-Encoding") || EqualsIgnoreCase(name, "Upgrade") ||
           (EqualsIgnoreCase(name, "TE") && !EqualsIgnoreCase(value, "trailers"));
}

std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// The same request for HTTP/2: the pseudo-fields (":authority" from the Host field the request
// line would carry), then the fields with names in lower case, the same defaults as
// RequestHead, and no field that describes a connection.
std::vector<std::pair<std::string, std::string>> RequestFields(const DomainRule& rule,
                                                               const HttpRequestData& request) {
    std::string authority = rule.Host;
    bool hasAccept = false;
    bool hasType = false;
    for (const auto& [name, value] : request.Headers) {
        if (EqualsIgnoreCase(name, "Host")) {
            authority = value;
            break;
        }
    }
    std::vector<std::pair<std::string, std::string>> fields;
    fields.reserve(request.Headers.size() + 7);
    fields.emplace_back(":method", request.Method);
    fields.emplace_back(":scheme", "https");
    fields.emplace_back(":authority", authority);
    fields.emplace_back(":path", request.Target);
    for (const auto& [name, value] : request.Headers) {
        if (EqualsIgnoreCase(name, "Host") || ConnectionSpecific(name, value) ||
            BreaksFieldLine(name) || BreaksFieldLine(value) || name.empty() ||
            name.front() == ':' || EqualsIgnoreCase(name, "Content-Length")) {
            continue;
        }
        hasAccept = hasAccept || EqualsIgnoreCase(name, "Accept");
        hasType = hasType || EqualsIgnoreCase(name, "Content-Type");
        fields.emplace_back(Lower(name), value);
    }
    if (!hasAccept) fields.emplace_back("accept", "*/*");
    if (!request.Body.empty()) {
        if (!hasType) fields.emplace_back("content-type", "application/x-www-form-urlencoded");
        fields.emplace_back("content-length", std::to_string(request.Body.size()));
    }
    return fields;
}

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
        bool fresh = freshConnection;
        int refusals = 0;
        for (;;) {
            CheckEnded();  // a limit may have run out just as the last attempt ended
            std::shared_ptr<UpstreamH2Connection> shared;
            if (!fresh) {
                shared = client.TakeMultiplexed(destination);
                if (!shared) connection = client.TakeIdle(destination);
                if (!shared && !connection &&
                    (client.SpeaksHttp2(destination) || !client.KnowsProtocol(destination)) &&
                    client.Opening(destination)) {
                    // The connection under way will carry this exchange too.
                    co_await WaitForOpening(config, destination);
                    continue;
                }
            }
            const bool reused = shared != nullptr || connection != nullptr;
            if (connection) {
                if (sink.StopFlag() != nullptr) {
                    upstream_sockets::Claim(connection->socket, this, sink.StopFlag());
                    claimed = true;
                }
            } else if (!shared) {
                OpeningMark opening(client, destination);
                co_await Connect(config, name, address, destination, tls);
                if (connection->Multiplexed()) shared = StartMultiplexed();
            }
            if (shared) {
                const Attempt attempt =
                    co_await TryStream(std::move(shared), rule, reused, refusals);
                if (attempt == Attempt::Done) co_return;
                // A refused stream may go again on any connection that takes streams (one
                // after a GOAWAY no longer does).
                fresh = attempt == Attempt::RetryOnNewConnection;
                continue;
            }
            if (co_await TryOnce(RequestHead(rule, request), reused) == Attempt::Done) co_return;
            Close();
            fresh = true;
        }
    }

    // Opens a connection and files it as idle (or, speaking HTTP/2, as ready for streams),
    // without any exchange on it.
    asio::awaitable<void> Open(const AppConfig& config, const DomainRule& rule,
                               std::string_view address) {
        const std::string& name = UpstreamConnectName(rule);
        const std::string destination = UpstreamDestination(rule, address);
        asio::ssl::context& tls = client.TlsContext(UpstreamBundlePath(config));
        OpeningMark opening(client, destination);
        co_await Connect(config, name, address, destination, tls);
        if (connection->Multiplexed()) {
            StartMultiplexed();
            co_return;
        }
        // Its TLS session is saved after its first exchange: a server may send the tickets
        // for resumption only after the handshake.
        Unclaim();
        client.Keep(std::move(connection));
    }

  private:
    // An opening under way to a place, known to the client while it lasts.
    class OpeningMark {
      public:
        OpeningMark(UpstreamClient& client, std::string destination)
            : client(client), destination(std::move(destination)) {
            client.BeginOpening(this->destination);
        }
        ~OpeningMark() { client.EndOpening(destination); }
        OpeningMark(const OpeningMark&) = delete;
        OpeningMark& operator=(const OpeningMark&) = delete;

      private:
        UpstreamClient& client;
        const std::string destination;
    };

    void Expire(bool timedOut) override {
        (timedOut ? expiredByTime : expiredByFlag) = true;
        // A stream of an HTTP/2 connection ends alone (TryStream's lease resets it); the
        // connection goes on for the others.
        if (connection) connection->Cancel();
        signal->timer.cancel();
    }

    // The new connection chose HTTP/2: it is filed for every exchange to its place.
    std::shared_ptr<UpstreamH2Connection> StartMultiplexed() {
        Unclaim();  // the HTTP/2 connection files its socket under itself
        auto shared =
            std::make_shared<UpstreamH2Connection>(client, std::move(connection), sink.StopFlag());
        shared->Start();
        client.AddMultiplexed(shared);
        return shared;
    }

    // Waits until the openings under way to the place have ended, within the connect limit.
    asio::awaitable<void> WaitForOpening(const AppConfig& config, const std::string& destination) {
        SetDeadline(std::min(headDeadline,
                             Clock::now() + std::chrono::seconds(config.ConnectTimeoutSeconds)));
        signal->resumed = false;
        client.WaitForOpening(destination, resume);
        co_await Await();
        SetDeadline(headDeadline);
    }

    // Runs the exchange as a stream of an HTTP/2 connection. A stream that the endpoint
    // refused before answering (GOAWAY below it, REFUSED_STREAM) is worth another try, as is
    // one that a kept connection lost before any answer (on a new connection).
    asio::awaitable<Attempt> TryStream(std::shared_ptr<UpstreamH2Connection> shared,
                                       const DomainRule& rule, bool reused, int& refusals) {
        const auto stream = shared->Open(RequestFields(rule, request), request.Body, resume);
        if (!stream) co_return Attempt::RetryOnNewConnection;
        // The stream is let go however the exchange ends; one still open is reset alone.
        const struct Lease {
            UpstreamH2Connection& connection;
            UpstreamH2Connection::Stream& stream;
            ~Lease() { connection.Release(stream); }
        } lease{*shared, *stream};
        SetDeadline(headDeadline);
        for (;;) {
            signal->resumed = false;
            if (stream->headComplete || stream->closed) break;
            co_await Await();
        }
        if (stream->failure) std::rethrow_exception(stream->failure);
        if (!stream->headComplete) {
            CheckEnded();
            if (!stream->answered) {
                if (stream->closeCode == NGHTTP2_REFUSED_STREAM && ++refusals <= kMaxRefusals) {
                    co_return Attempt::RetryRefused;
                }
                if (stream->connectionLost && reused) co_return Attempt::RetryOnNewConnection;
            }
            Fail(stream->connectionLost && !stream->answered ? Kind::NothingReceived
                                                             : Kind::ReceiveBroken);
        }
        SetDeadline(Clock::time_point::max());
        if (!sink.Head(stream->status, std::move(stream->headers), reused)) {
            co_return Attempt::Done;  // a dropped answer's stream is reset
        }
        SetStreaming(true);
        for (;;) {
            signal->resumed = false;
            if (stream->Held() > 0) {
                if (!sink.Ready(resume)) {
                    // What the sink holds goes out while the exchange waits; a resume that
                    // comes meanwhile counts (the flag was cleared before Ready).
                    sink.Waiting();
                    SetStreaming(false);
                    co_await Await();
                    SetStreaming(true);
                    continue;
                }
                const std::size_t piece = std::min(stream->Held(), UpstreamConnection::kReadSize);
                Received(piece);
                sink.Body(std::string_view(stream->body).substr(stream->taken, piece));
                shared->Consumed(*stream, piece);
                continue;
            }
            if (stream->ended) co_return Attempt::Done;
            if (stream->closed) {
                CheckEnded();
                if (stream->failure) std::rethrow_exception(stream->failure);
                Fail(Kind::ReceiveBroken);
            }
            sink.Waiting();
            co_await Await();
        }
    }

    // Raises what ended the exchange early, if anything did: a stop (or a wake-up, which fails
    // the socket) or a time limit.
    void CheckEnded() const {
        const std::atomic<bool>* stop = sink.StopFlag();
        if (expiredByFlag || (stop != nullptr && stop->load()) ||
            (request.Cancel != nullptr && request.Cancel->load())) {
            throw TransferCancelled("上游请求已取消");
        }
        if (expiredByTime) Fail(Kind::TimedOut);
    }

    asio::awaitable<void> Connect(const AppConfig& config, const std::string& name,
                                  std::string_view address, const std::string& destination,
                                  asio::ssl::context& tls) {
        boost::system::error_code error;
        const asio::ip::address ip = asio::ip::make_address(address, error);
        if (error) Fail(Kind::Resolve);
        const asio::ip::tcp::endpoint endpoint(ip, 443);
        const int descriptor = upstream_sockets::OpenTcp(ip.is_v6(), this, sink.StopFlag());
        if (descriptor == CURL_SOCKET_BAD) Fail(Kind::Connect);
        asio::ip::tcp::socket socket(client.Context());
        socket.assign(endpoint.protocol(), descriptor, error);
        if (error) {
            upstream_sockets::Close(descriptor);
            Fail(Kind::Connect);
        }
        platform::TuneConnection(descriptor, std::chrono::seconds(60));
        connection =
            std::make_unique<UpstreamConnection>(destination, std::move(socket), tls, name);
        claimed = true;
        if (!client.Multiplexing()) {
            static constexpr unsigned char kHttp11[] = "\x08http/1.1";
            SSL_set_alpn_protos(connection->Session(), kHttp11, sizeof kHttp11 - 1);
        }

        // The connect time limit covers the TCP connect and the TLS handshake.
        SetDeadline(std::min(headDeadline,
                             Clock::now() + std::chrono::seconds(config.ConnectTimeoutSeconds)));
        if (!co_await connection->Connect(endpoint)) {
            CheckEnded();
            Fail(Kind::Connect);
        }
        if (!co_await connection->Handshake(client.Session(destination))) {
            CheckEnded();
            Fail(connection->VerifyResult() != X509_V_OK ? Kind::Certificate : Kind::Tls);
        }
        client.LearnProtocol(destination, connection->Multiplexed());
        SetDeadline(headDeadline);
    }

    // Sends the request and passes the answer on. A kept connection that turns out closed
    // before any of the answer arrived is worth one more try on a new connection, as the
    // server may have closed it just while the request was sent.
    asio::awaitable<Attempt> TryOnce(const std::string& head, bool reused) {
        if (!co_await connection->Write(head) || !co_await connection->Write(request.Body)) {
            CheckEnded();
            if (reused) co_return Attempt::RetryOnNewConnection;
            Fail(Kind::SendBroken);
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
                             ? Kind::NothingReceived
                             : Kind::ReceiveBroken);
                }
                if (closed && parser.EndOfInput()) {
                    co_return Attempt::Done;  // the connection is closed with the exchange
                }
                Fail(closed && parser.CurrentStage() == UpstreamResponseParser::Stage::Body
                         ? Kind::BodyCut
                         : Kind::ReceiveBroken);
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
                Fail(fault.kind);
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
        co_await Await();
        SetStreaming(true);
    }

    // Waits until `resume` was called since `signal->resumed` was last cleared.
    asio::awaitable<void> Await() {
        while (!signal->resumed) {
            CheckEnded();  // the timer's cancel may have come while no wait was under way
            boost::system::error_code ignored;
            co_await signal->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            CheckEnded();
        }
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

asio::awaitable<void> UpstreamExchange::Open(UpstreamClient& client, const AppConfig& config,
                                             const DomainRule& rule, std::string_view address,
                                             const std::atomic<bool>* stop) {
    static const HttpRequestData kNoRequest;
    NoAnswer sink(stop);
    Exchange exchange(client, sink, kNoRequest);
    co_await exchange.Open(config, rule, address);
}

asio::awaitable<void> UpstreamExchange::Stream(UpstreamClient& client, const AppConfig& config,
                                               const DomainRule& rule, std::string_view address,
                                               const HttpRequestData& request, bool freshConnection,
                                               ResponseSink& sink) {
    Exchange exchange(client, sink, request);
    co_await exchange.Run(config, rule, address, freshConnection);
}

}  // namespace lumora
