#include "proxy/http2_session.h"

#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/transfer.h"
#include "proxy/proxy_server.h"
#include "proxy/response_writer.h"

namespace lumora {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// Most plaintext bytes taken from the connection at once, and most bytes of frames collected
// before they are handed to the output.
constexpr std::size_t kReadSize = 16384;
constexpr std::size_t kBatch = 65536;

// The link of a connection of the proxy.
class ConnectionLink : public Http2Session::Link {
  public:
    explicit ConnectionLink(const Http2Session::Context& context)
        : proxy(context.proxy),
          socket(context.socket),
          output(context.output),
          upstream(context.upstream) {}

    asio::any_io_executor Executor() override { return socket.Socket().get_executor(); }
    asio::awaitable<TlsSocket::ReadResult> Read(char* into, std::size_t size) override {
        return socket.Read(into, size);
    }
    void StopReading() override {
        boost::system::error_code ignored;
        socket.Socket().shutdown(asio::ip::tcp::socket::shutdown_receive, ignored);
    }
    bool Ready(const std::function<void()>& resume) override { return output.Ready(resume); }
    void Send(std::string_view bytes) override { output.Send(bytes); }
    bool Names(const std::string& host) override {
        X509* certificate = SSL_get_certificate(socket.Native());
        return certificate != nullptr &&
               X509_check_host(certificate, host.data(), host.size(), 0, nullptr) == 1;
    }
    HttpResponseData Refusal(int status) override { return proxy.EmptyResponse(status); }
    asio::awaitable<void> Forward(BrowserRequest& request, BrowserAnswer& answer) override {
        return proxy.Forward(request, answer, upstream);
    }

  private:
    ProxyServer& proxy;
    TlsSocket& socket;
    BrowserOutput& output;
    UpstreamClient& upstream;
};

}  // namespace

Http2Session::Http2Session(Context context)
    : Http2Session(std::make_unique<ConnectionLink>(context), context.logger, context.stopping,
                   std::move(context.busy)) {}

Http2Session::Http2Session(std::unique_ptr<Link> link, Logger& logger,
                           const std::atomic<bool>& stopping, std::function<void(bool)> busy)
    : link(std::move(link)),
      logger(logger),
      stopping(stopping),
      busy(std::move(busy)),
      wake(this->link->Executor()) {
    OpenSession();
}

Http2Session::~Http2Session() = default;

asio::awaitable<void> Http2Session::Run() {
    const auto self = shared_from_this();
    // The output may call this after the session has gone (it outlives it).
    resumeOutput = [weak = weak_from_this()] {
        if (const auto held = weak.lock()) held->OutputReady();
    };
    busy(false);
    Pump();
    const std::unique_ptr<char[]> buffer(new char[kReadSize]);
    while (!ending && !broken) {
        // While the browser does not take what goes out, nothing more is read from it.
        while (!link->Ready(resumeOutput) && !broken && !ending) {
            boost::system::error_code ignored;
            wake.expires_at(asio::steady_timer::time_point::max());
            co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
        if (ending || broken) break;
        const TlsSocket::ReadResult read = co_await link->Read(buffer.get(), kReadSize);
        if (read.end != TlsSocket::End::None) break;
        const ssize_t used = nghttp2_session_mem_recv(
            session.get(), reinterpret_cast<const std::uint8_t*>(buffer.get()), read.bytes);
        if (used < 0) {
            EndWith(calm || used == NGHTTP2_ERR_FLOODED ? NGHTTP2_ENHANCE_YOUR_CALM
                                                        : NGHTTP2_PROTOCOL_ERROR);
            break;
        }
        StartReady();
        Pump();
        if (nghttp2_session_want_read(session.get()) == 0 &&
            nghttp2_session_want_write(session.get()) == 0) {
            break;
        }
    }
    ending = true;
    CancelAll();
    while (running > 0) {
        boost::system::error_code ignored;
        wake.expires_at(asio::steady_timer::time_point::max());
        co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    streams.clear();
}

void Http2Session::Stop() {
    if (ending) return;
    EndWith(NGHTTP2_NO_ERROR);
    CancelAll();
    link->StopReading();
}

void Http2Session::EndWith(std::uint32_t code) {
    ending = true;
    nghttp2_session_terminate_session(session.get(), code);
    // The GOAWAY is queued even while the browser has not taken what went before: it then
    // waits in the output behind those bytes instead of never being made.
    Pump(true);
}

void Http2Session::CancelAll() {
    for (const auto& [id, stream] : streams) stream->Gone();
    ready.clear();
}

void Http2Session::StartReady() {
    std::vector<std::shared_ptr<Stream>> starting;
    starting.swap(ready);
    for (auto& stream : starting) {
        if (stream->closed) continue;
        ++running;
        if (running == 1) busy(true);
        asio::co_spawn(wake.get_executor(), ServeStream(std::move(stream)), asio::detached);
    }
}

asio::awaitable<void> Http2Session::ServeStream(std::shared_ptr<Stream> stream) {
    const auto self = shared_from_this();
    BrowserRequest& request = stream->request;
    if (stream->refusal == 0) {
        request.set(http::field::host,
                    stream->authority.empty() ? stream->hostField : stream->authority);
        if (!stream->cookies.empty()) request.set(http::field::cookie, stream->cookies);
        // Only an origin-form target names a resource of the whitelisted host.
        if (!request.target().starts_with('/')) stream->refusal = 400;
    }
    if (stream->refusal == 0) {
        // A browser may send requests for every name the certificate holds over one
        // connection; a name it does not hold is not this connection's to serve.
        const std::string host = HostOf(request);
        if (!host.empty() && !CertificateNames(host)) stream->refusal = 421;
    }
    try {
        if (stream->refusal != 0) {
            stream->Complete(link->Refusal(stream->refusal));
        } else {
            co_await link->Forward(request, *stream);
        }
    } catch (const StreamGone&) {
    } catch (const TransferCancelled&) {
    } catch (const AnswerCut&) {
        // The upstream failed after part of the answer went out (logged already): the stream
        // is reset so the browser never takes a short body for a whole one.
        if (!stream->closed) {
            nghttp2_submit_rst_stream(session.get(), NGHTTP2_FLAG_NONE, stream->id,
                                      NGHTTP2_INTERNAL_ERROR);
        }
    } catch (const std::exception& error) {
        if (!stream->closed) {
            if (!stopping) logger.Error("处理本地连接失败", error);
            nghttp2_submit_rst_stream(session.get(), NGHTTP2_FLAG_NONE, stream->id,
                                      NGHTTP2_INTERNAL_ERROR);
        }
    }
    stream->ReleaseBody();
    Pump();
    if (--running == 0) {
        if (!ending) busy(false);
        wake.cancel();
    }
}

bool Http2Session::CertificateNames(const std::string& host) {
    const auto known = namedHosts.find(host);
    if (known != namedHosts.end()) return known->second;
    const bool named = link->Names(host);
    if (namedHosts.size() < 64) namedHosts.emplace(host, named);
    return named;
}

void Http2Session::Pump(bool closing) {
    if (pumping || broken) return;
    pumping = true;
    try {
        // Frames are made only while the browser takes what went out before: the answers' bytes
        // wait in their streams meanwhile, and their upstream exchanges pause. A connection that
        // is closing makes what nghttp2 still holds (its GOAWAY first) at once.
        while (closing || link->Ready(resumeOutput)) {
            const std::uint8_t* bytes = nullptr;
            const ssize_t length = nghttp2_session_mem_send(session.get(), &bytes);
            if (length < 0) {
                broken = true;
                break;
            }
            if (length > 0) batch.append(reinterpret_cast<const char*>(bytes), length);
            if (length == 0 || batch.size() >= kBatch) {
                if (!batch.empty()) link->Send(batch);
                batch.clear();
                if (length == 0) break;
            }
        }
    } catch (const std::exception&) {
        // The browser's connection failed; Run ends when its read fails too.
        broken = true;
        batch.clear();
    }
    pumping = false;
    if (broken) {
        CancelAll();
        wake.cancel();
    }
}

void Http2Session::OutputReady() {
    // Called by the output on the loop, after a write; the session is alive while the output
    // may call it (the connection ends only after Run).
    Pump();
    wake.cancel();
}

}  // namespace lumora
