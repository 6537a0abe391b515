// The nghttp2 server session of an HTTP/2 browser connection: its callbacks, which build the
// streams' requests from the frames and notice abuse, and the limits and settings it starts
// with.

#include <algorithm>
#include <memory>
#include <new>

#include "proxy/http2_session.h"
#include "proxy/proxy_server.h"

namespace lumora {
namespace {

// Header blocks may continue over at most this many CONTINUATION frames.
constexpr std::size_t kMaxContinuations = 8;
// Flow-control windows for what browsers send: per stream, and four times that per connection.
constexpr std::uint32_t kUploadWindow = 1 << 20;

struct OptionFree {
    void operator()(nghttp2_option* option) const { nghttp2_option_del(option); }
};
struct CallbacksFree {
    void operator()(nghttp2_session_callbacks* callbacks) const {
        nghttp2_session_callbacks_del(callbacks);
    }
};

}  // namespace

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

void Http2Session::OpenSession() {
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

}  // namespace lumora
