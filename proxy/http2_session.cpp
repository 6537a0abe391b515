#include "proxy/http2_session.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <stdexcept>

#include "base/text.h"
#include "http/transfer.h"
#include "http/upstream_head_checks.h"
#include "proxy/hop_by_hop.h"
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
// Header blocks may continue over at most this many CONTINUATION frames.
constexpr std::size_t kMaxContinuations = 8;
// Flow-control windows for what browsers send: per stream, and four times that per connection.
constexpr std::uint32_t kUploadWindow = 1 << 20;

// The browser reset the stream (or the connection ended): nobody waits for its answer.
class StreamGone : public std::runtime_error {
  public:
    StreamGone() : std::runtime_error("HTTP/2 stream closed") {}
};

struct OptionFree {
    void operator()(nghttp2_option* option) const { nghttp2_option_del(option); }
};
struct CallbacksFree {
    void operator()(nghttp2_session_callbacks* callbacks) const {
        nghttp2_session_callbacks_del(callbacks);
    }
};

std::string Lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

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

// One request and its answer.
struct Http2Session::Stream : BrowserAnswer {
    Stream(Http2Session& owner, std::int32_t id) : owner(owner), id(id) {}

    // BrowserAnswer.
    void Head(int status, const HeaderList& headers) override;
    void Body(std::string_view bytes) override;
    void Flush() override;
    void Finish() override;
    void Complete(const HttpResponseData& response) override;
    bool Sent() const override { return submitted; }
    void Discard() override {
        if (!submitted) fields.clear();
    }
    bool Ready(const std::function<void()>& resume) override;
    const std::atomic<bool>* Cancelled() const override { return &cancelled; }

    void Submit();
    void Resume();
    void Gone();
    void ReleaseBody();
    static ssize_t Read(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                        std::uint32_t* flags, nghttp2_data_source* source, void*);

    Http2Session& owner;
    const std::int32_t id;
    // The request as it arrives.
    BrowserRequest request;
    std::string authority;
    std::string hostField;
    std::string cookies;
    std::size_t headerBytes = 0;
    std::size_t counted = 0;  // body bytes counted towards the connection's bound
    int refusal = 0;          // answer this status instead of forwarding
    // The answer.
    std::vector<std::pair<std::string, std::string>> fields;  // held head, ":status" first
    bool bodyless = false;
    bool submitted = false;
    bool deferred = false;
    bool eof = false;
    bool answered = false;
    bool closed = false;
    std::atomic<bool> cancelled{false};
    std::optional<std::uint64_t> declared;
    std::uint64_t written = 0;
    std::string out;
    std::size_t taken = 0;
    std::function<void()> resume;
};

void Http2Session::Stream::Head(int status, const HeaderList& headers) {
    if (status < 100 || status > 999) throw std::invalid_argument("invalid status code");
    fields.clear();
    fields.emplace_back(":status", std::to_string(status));
    std::vector<std::string> options;
    for (const auto& [name, value] : headers) {
        if (EqualsIgnoreCase(name, "Connection")) AddConnectionOptions(value, options);
    }
    std::optional<std::uint64_t> length;
    bool transferCoded = false;
    for (const auto& [name, value] : headers) {
        if (IsHopByHop(name, options)) {
            if (EqualsIgnoreCase(name, "Content-Length")) length = ParseContentLength(value);
            if (EqualsIgnoreCase(name, "Transfer-Encoding")) transferCoded = true;
            continue;
        }
        // HTTP/2 forbids upper-case names; a name that HTTP/2 reserves or that a line break
        // would spoil is not passed on.
        if (name.empty() || name.front() == ':' || BreaksFieldLine(name) ||
            BreaksFieldLine(value) || EqualsIgnoreCase(name, "Proxy-Connection")) {
            continue;
        }
        fields.emplace_back(Lower(name), value);
    }
    if (transferCoded) length.reset();
    const bool headRequest = request.method() == http::verb::head;
    bodyless = IsBodylessStatus(status) || headRequest;
    declared.reset();
    if (!IsBodylessStatus(status) && length) {
        fields.emplace_back("content-length", std::to_string(*length));
        if (!headRequest) declared = length;
    }
    written = 0;
}

void Http2Session::Stream::Body(std::string_view bytes) {
    if (closed) throw StreamGone();
    if (bytes.empty()) return;
    if (bodyless) throw std::invalid_argument("invalid response body");
    if (declared && bytes.size() > *declared - written) {
        throw std::invalid_argument("response body longer than its length");
    }
    if (!submitted) Submit();
    out += bytes;
    written += bytes.size();
    Resume();
}

void Http2Session::Stream::Flush() {
    if (closed) return;
    if (!submitted && !fields.empty()) Submit();
    owner.Pump();
}

void Http2Session::Stream::Finish() {
    if (closed) throw StreamGone();
    if (declared && written != *declared) {
        throw std::runtime_error("response body shorter than its length");
    }
    eof = true;
    if (!submitted) Submit();
    Resume();
    owner.Pump();
}

void Http2Session::Stream::Complete(const HttpResponseData& response) {
    HeaderList headers = response.Headers;
    headers.emplace_back("Content-Length", std::to_string(response.Body.size()));
    Head(response.StatusCode, headers);
    if (!bodyless) Body(response.Body);
    Finish();
}

bool Http2Session::Stream::Ready(const std::function<void()>& resumeWhenReady) {
    if (closed || out.size() - taken < kStreamBacklog) return true;
    resume = resumeWhenReady;
    return false;
}

void Http2Session::Stream::Submit() {
    submitted = true;
    std::vector<nghttp2_nv> list;
    list.reserve(fields.size());
    for (auto& [name, value] : fields) {
        list.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                        reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                        NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = this;
    provider.read_callback = &Stream::Read;
    if (bodyless) answered = true;
    if (nghttp2_submit_response(owner.session.get(), id, list.data(), list.size(),
                                bodyless ? nullptr : &provider) != 0) {
        Gone();
    }
}

void Http2Session::Stream::Resume() {
    if (deferred && submitted && !closed) {
        deferred = false;
        nghttp2_session_resume_data(owner.session.get(), id);
    }
}

void Http2Session::Stream::Gone() {
    closed = true;
    cancelled = true;
    ReleaseBody();
    out.clear();
    taken = 0;
    // A paused upstream exchange goes on and learns that its answer is not wanted.
    if (resume) {
        const auto go = std::move(resume);
        resume = nullptr;
        go();
    }
}

void Http2Session::Stream::ReleaseBody() {
    owner.bufferedBodies -= counted;
    counted = 0;
}

ssize_t Http2Session::Stream::Read(nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                                   std::size_t length, std::uint32_t* flags,
                                   nghttp2_data_source* source, void*) {
    Stream& stream = *static_cast<Stream*>(source->ptr);
    const std::size_t count = std::min(length, stream.out.size() - stream.taken);
    std::memcpy(buffer, stream.out.data() + stream.taken, count);
    stream.taken += count;
    if (stream.taken == stream.out.size()) {
        stream.out.clear();
        stream.taken = 0;
    } else if (stream.taken >= kStreamBacklog) {
        stream.out.erase(0, stream.taken);
        stream.taken = 0;
    }
    if (stream.taken == stream.out.size() && stream.eof) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        stream.answered = true;
    } else if (count == 0) {
        stream.deferred = true;
        return NGHTTP2_ERR_DEFERRED;
    }
    if (stream.resume && stream.out.size() - stream.taken < kStreamBacklog) {
        const auto go = std::move(stream.resume);
        stream.resume = nullptr;
        go();
    }
    return static_cast<ssize_t>(count);
}

// nghttp2's callbacks: they build the requests and notice abuse. None raises.
class Http2Session::Callbacks {
  public:
    static Http2Session& Of(void* data) { return *static_cast<Http2Session*>(data); }

    static Stream* Find(Http2Session& session, std::int32_t id) {
        const auto found = session.streams.find(id);
        return found == session.streams.end() ? nullptr : found->second.get();
    }

    static int BeginFrame(nghttp2_session*, const nghttp2_frame_hd* frame, void* data) {
        // nghttp2 bounds CONTINUATION sequences too; this keeps the bound whatever its version.
        Http2Session& session = Of(data);
        if (frame->type == NGHTTP2_HEADERS) session.continuations = 0;
        if (frame->type == NGHTTP2_CONTINUATION && ++session.continuations > kMaxContinuations) {
            session.calm = true;
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        return 0;
    }

    static int BeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* data) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
            return 0;
        }
        Http2Session& session = Of(data);
        try {
            auto stream = std::make_shared<Stream>(session, frame->hd.stream_id);
            stream->request.version(11);
            session.streams.emplace(frame->hd.stream_id, std::move(stream));
        } catch (const std::exception&) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        return 0;
    }

    static int Header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* namePtr,
                      std::size_t nameLength, const std::uint8_t* valuePtr, std::size_t valueLength,
                      std::uint8_t, void* data) {
        if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers are not passed on
        Stream* stream = Find(Of(data), frame->hd.stream_id);
        if (stream == nullptr || stream->refusal != 0) return 0;
        const std::string_view name(reinterpret_cast<const char*>(namePtr), nameLength);
        const std::string_view value(reinterpret_cast<const char*>(valuePtr), valueLength);
        // Counted as the same fields would count in an HTTP/1.1 head.
        stream->headerBytes += nameLength + valueLength + 4;
        if (stream->headerBytes > ProxyServer::kHeaderLimit) {
            stream->refusal = 431;
            stream->request = {};
            stream->cookies.clear();
            return 0;
        }
        try {
            if (name == ":method") {
                stream->request.method_string(value);
            } else if (name == ":path") {
                stream->request.target(value);
            } else if (name == ":authority") {
                stream->authority = value;
            } else if (name.starts_with(':')) {
                // :scheme (always https here)
            } else if (name == "cookie") {
                // Split into several fields by HTTP/2; one field again for HTTP/1.1.
                if (!stream->cookies.empty()) stream->cookies += "; ";
                stream->cookies += value;
            } else if (name == "host") {
                stream->hostField = value;
            } else {
                stream->request.insert(name, value);
            }
        } catch (const std::exception&) {
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets this stream
        }
        return 0;
    }

    static int DataChunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* bytes,
                         std::size_t length, void* data) {
        Http2Session& session = Of(data);
        Stream* stream = Find(session, id);
        if (stream == nullptr || stream->refusal != 0) return 0;
        auto& body = stream->request.body();
        if (body.size() + length > ProxyServer::kBodyLimit ||
            session.bufferedBodies + length > ProxyServer::kBodyLimit) {
            stream->ReleaseBody();
            body.clear();
            body.shrink_to_fit();
            stream->refusal = 413;
            return 0;
        }
        try {
            body.append(reinterpret_cast<const char*>(bytes), length);
        } catch (const std::exception&) {
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        stream->counted += length;
        session.bufferedBodies += length;
        return 0;
    }

    static int FrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* data) {
        Http2Session& session = Of(data);
        const std::int32_t id = frame->hd.stream_id;
        switch (frame->hd.type) {
            case NGHTTP2_HEADERS:
            case NGHTTP2_DATA:
                if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
                    const auto found = session.streams.find(id);
                    if (found != session.streams.end()) {
                        try {
                            session.ready.push_back(found->second);
                        } catch (const std::exception&) {
                            return NGHTTP2_ERR_CALLBACK_FAILURE;
                        }
                    }
                }
                break;
            case NGHTTP2_RST_STREAM: {
                const Stream* stream = Find(session, id);
                if (stream != nullptr && !stream->answered && --session.resetBudget < 0) {
                    session.calm = true;
                    return NGHTTP2_ERR_CALLBACK_FAILURE;
                }
                break;
            }
            default:
                break;
        }
        return 0;
    }

    static int StreamClosed(nghttp2_session*, std::int32_t id, std::uint32_t, void* data) {
        Http2Session& session = Of(data);
        const auto found = session.streams.find(id);
        if (found == session.streams.end()) return 0;
        const std::shared_ptr<Stream> stream = std::move(found->second);
        session.streams.erase(found);
        if (stream->answered) {
            session.resetBudget = std::min(session.resetBudget + 1, kResetBudget);
        }
        stream->Gone();
        return 0;
    }
};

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
    nghttp2_session_callbacks* rawCallbacks = nullptr;
    if (nghttp2_session_callbacks_new(&rawCallbacks) != 0) throw std::bad_alloc();
    const std::unique_ptr<nghttp2_session_callbacks, CallbacksFree> callbacks(rawCallbacks);
    nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks.get(), &Callbacks::BeginFrame);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks.get(),
                                                            &Callbacks::BeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks.get(), &Callbacks::Header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks.get(),
                                                              &Callbacks::DataChunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.get(),
                                                         &Callbacks::FrameReceived);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks.get(),
                                                           &Callbacks::StreamClosed);

    nghttp2_option* rawOption = nullptr;
    if (nghttp2_option_new(&rawOption) != 0) throw std::bad_alloc();
    const std::unique_ptr<nghttp2_option, OptionFree> option(rawOption);
    // Unanswered SETTINGS and PING frames, and streams reset at a rate, end the connection.
    nghttp2_option_set_max_outbound_ack(option.get(), 1000);
    nghttp2_option_set_max_settings(option.get(), 32);
    nghttp2_option_set_stream_reset_rate_limit(option.get(), 1000, 33);
    nghttp2_option_set_max_continuations(option.get(), kMaxContinuations);

    nghttp2_session* raw = nullptr;
    if (nghttp2_session_server_new2(&raw, callbacks.get(), this, option.get()) != 0) {
        throw std::bad_alloc();
    }
    session.reset(raw);
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, ProxyServer::kHeaderLimit},
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kUploadWindow},
    };
    nghttp2_submit_settings(session.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings));
    // Request bodies are held whole (within the bounds above) anyway: the windows only keep an
    // upload from waiting for a round trip every 64 KiB.
    nghttp2_session_set_local_window_size(session.get(), NGHTTP2_FLAG_NONE, 0,
                                          static_cast<std::int32_t>(4 * kUploadWindow));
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
