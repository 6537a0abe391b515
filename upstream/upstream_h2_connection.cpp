#include "upstream/upstream_h2_connection.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstring>
#include <new>

#include "http/upstream_sockets.h"
#include "upstream/upstream_client.h"

namespace lumora {

namespace asio = boost::asio;

namespace {

// Most bytes of frames collected before they are written.
constexpr std::size_t kBatch = 65536;
// Stream ids are odd numbers below 2^31 for a client.
constexpr std::int32_t kLastStreamId = 0x7ffffffd;

UpstreamH2Connection::Stream* StreamOf(nghttp2_session* session, std::int32_t id) {
    return static_cast<UpstreamH2Connection::Stream*>(
        nghttp2_session_get_stream_user_data(session, id));
}

void Wake(UpstreamH2Connection::Stream& stream) {
    if (stream.wake) stream.wake();
}

}  // namespace

// nghttp2's callbacks, with the connection as user data. Nothing is thrown through nghttp2's
// C frames: a head that may not be passed on is kept in its stream, which is reset.
class UpstreamH2Connection::Callbacks {
  public:
    static int OnHeader(nghttp2_session* session, const nghttp2_frame* frame,
                        const std::uint8_t* name, std::size_t nameLength, const std::uint8_t* value,
                        std::size_t valueLength, std::uint8_t, void*) {
        if (frame->hd.type != NGHTTP2_HEADERS) return 0;
        Stream* stream = StreamOf(session, frame->hd.stream_id);
        // Trailers are not passed on.
        if (stream == nullptr || stream->headComplete) return 0;
        const std::string_view fieldName(reinterpret_cast<const char*>(name), nameLength);
        const std::string_view fieldValue(reinterpret_cast<const char*>(value), valueLength);
        try {
            std::string line;
            line.reserve(nameLength + valueLength + 4);
            line.append(fieldName).append(": ").append(fieldValue).append("\r\n");
            stream->budget.Add(line);
            if (fieldName == ":status") {
                stream->status = StatusOf("HTTP/2 " + std::string(fieldValue));
            } else if (!fieldName.empty() && fieldName.front() != ':') {
                stream->headers.emplace_back(fieldName, fieldValue);
            }
            return 0;
        } catch (...) {
            stream->failure = std::current_exception();
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
    }

    static int OnFrame(nghttp2_session* session, const nghttp2_frame* frame, void*) {
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
        Stream* stream = StreamOf(session, frame->hd.stream_id);
        if (stream == nullptr) return 0;
        stream->answered = true;
        if (frame->hd.type == NGHTTP2_HEADERS && !stream->headComplete) {
            try {
                if (stream->status >= 100 && stream->status < 200) {
                    CheckInterimStatus(stream->status);
                    stream->headers.clear();  // an interim answer; the final one follows
                    stream->status = 0;
                } else {
                    CheckFinalStatus(stream->status);
                    stream->headComplete = true;
                }
            } catch (...) {
                stream->failure = std::current_exception();
                nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id,
                                          NGHTTP2_PROTOCOL_ERROR);
            }
        }
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 && stream->headComplete) {
            stream->ended = true;
        }
        Wake(*stream);
        return 0;
    }

    static int OnData(nghttp2_session* session, std::uint8_t, std::int32_t id,
                      const std::uint8_t* data, std::size_t length, void*) {
        Stream* stream = StreamOf(session, id);
        if (stream == nullptr || stream->abandoned) {
            // Nobody takes these bytes: their window opens again at once.
            nghttp2_session_consume(session, id, length);
            return 0;
        }
        if (stream->taken == stream->body.size()) {
            stream->body.clear();
            stream->taken = 0;
        }
        stream->body.append(reinterpret_cast<const char*>(data), length);
        Wake(*stream);
        return 0;
    }

    static int OnClose(nghttp2_session* session, std::int32_t id, std::uint32_t code, void* user) {
        auto& owner = *static_cast<UpstreamH2Connection*>(user);
        Stream* stream = StreamOf(session, id);
        if (stream != nullptr) {
            stream->closed = true;
            stream->closeCode = code;
            Wake(*stream);
            if (code == NGHTTP2_NO_ERROR && !owner.connection->sessionSaved &&
                owner.client != nullptr) {
                // TLS 1.3 tickets come after the handshake: by now they have arrived.
                owner.client->SaveSession(owner.Destination(), owner.connection->Session());
                owner.connection->sessionSaved = true;
            }
        }
        owner.streams.erase(id);
        if (owner.streams.empty()) owner.BecameIdle();
        return 0;
    }

    static ssize_t ReadBody(nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                            std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                            void*) {
        auto& stream = *static_cast<Stream*>(source->ptr);
        if (stream.abandoned) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        const std::size_t count = std::min(length, stream.requestBody.size() - stream.sent);
        std::memcpy(buffer, stream.requestBody.data() + stream.sent, count);
        stream.sent += count;
        if (stream.sent == stream.requestBody.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(count);
    }
};

UpstreamH2Connection::UpstreamH2Connection(UpstreamClient& owner,
                                           std::unique_ptr<UpstreamConnection> opened,
                                           const std::atomic<bool>* stop)
    : client(&owner), connection(std::move(opened)), idleSince(Clock::now()) {
    upstream_sockets::Claim(connection->socket, this, stop);
}

UpstreamH2Connection::~UpstreamH2Connection() {
    // The socket closes with the connection (upstream_sockets::Close forgets the claim).
    for (auto& [id, stream] : streams) {
        stream->closed = true;
        stream->connectionLost = true;
    }
}

void UpstreamH2Connection::Start() {
    nghttp2_session_callbacks* rawCallbacks = nullptr;
    if (nghttp2_session_callbacks_new(&rawCallbacks) != 0) throw std::bad_alloc();
    const Nghttp2CallbacksHandle callbacks(rawCallbacks);
    nghttp2_session_callbacks_set_on_header_callback(rawCallbacks, &Callbacks::OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(rawCallbacks, &Callbacks::OnFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(rawCallbacks, &Callbacks::OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(rawCallbacks, &Callbacks::OnClose);

    nghttp2_option* rawOption = nullptr;
    if (nghttp2_option_new(&rawOption) != 0) throw std::bad_alloc();
    const Nghttp2OptionHandle option(rawOption);
    // Windows open only as far as the exchanges have passed the bytes on.
    nghttp2_option_set_no_auto_window_update(rawOption, 1);
    // Until the peer's settings arrive, as many streams as most servers allow.
    nghttp2_option_set_peer_max_concurrent_streams(rawOption, kMaxStreams);

    nghttp2_session* raw = nullptr;
    if (nghttp2_session_client_new2(&raw, rawCallbacks, this, rawOption) != 0) {
        throw std::bad_alloc();
    }
    session.reset(raw);
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
    };
    nghttp2_submit_settings(raw, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(raw, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    asio::co_spawn(connection->Socket().get_executor(), ReadLoop(shared_from_this()),
                   asio::detached);
    Flush();
}

bool UpstreamH2Connection::Accepts() const {
    if (dead || closing || !session) return false;
    if (nghttp2_session_check_request_allowed(session.get()) == 0) return false;
    if (nghttp2_session_get_next_stream_id(session.get()) >
        static_cast<std::uint32_t>(kLastStreamId)) {
        return false;
    }
    const std::uint32_t allowed =
        std::min(kMaxStreams, nghttp2_session_get_remote_settings(
                                  session.get(), NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS));
    return streams.size() < allowed;
}

std::shared_ptr<UpstreamH2Connection::Stream> UpstreamH2Connection::Open(
    const std::vector<std::pair<std::string, std::string>>& fields, std::string_view body,
    std::function<void()> wake) {
    if (!Accepts()) return nullptr;
    auto stream = std::make_shared<Stream>();
    stream->requestBody = body;
    stream->wake = std::move(wake);
    std::vector<nghttp2_nv> list;
    list.reserve(fields.size());
    for (const auto& [name, value] : fields) {
        // nghttp2 copies the names and values.
        list.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                        name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = stream.get();
    provider.read_callback = &Callbacks::ReadBody;
    const std::int32_t id =
        nghttp2_submit_request(session.get(), nullptr, list.data(), list.size(),
                               body.empty() ? nullptr : &provider, stream.get());
    if (id < 0) return nullptr;
    stream->id = id;
    streams.emplace(id, stream);
    Flush();
    return stream;
}

void UpstreamH2Connection::Consumed(Stream& stream, std::size_t bytes) {
    stream.taken += bytes;
    if (stream.taken == stream.body.size()) {
        stream.body.clear();
        stream.taken = 0;
    } else if (stream.taken >= kBatch && stream.taken >= stream.body.size() / 2) {
        stream.body.erase(0, stream.taken);
        stream.taken = 0;
    }
    if (dead) return;
    if (stream.closed) {
        nghttp2_session_consume_connection(session.get(), bytes);
    } else {
        nghttp2_session_consume(session.get(), stream.id, bytes);
    }
    Flush();
}

void UpstreamH2Connection::Release(Stream& stream) {
    stream.abandoned = true;
    stream.wake = nullptr;
    stream.requestBody = {};
    const std::size_t held = stream.Held();
    stream.body.clear();
    stream.taken = 0;
    if (dead) return;
    if (held > 0) {
        if (stream.closed) {
            nghttp2_session_consume_connection(session.get(), held);
        } else {
            nghttp2_session_consume(session.get(), stream.id, held);
        }
    }
    if (!stream.closed) {
        nghttp2_submit_rst_stream(session.get(), NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_CANCEL);
    }
    Flush();
}

void UpstreamH2Connection::Close() {
    if (dead || closing) return;
    closing = true;
    if (session) nghttp2_session_terminate_session(session.get(), NGHTTP2_NO_ERROR);
    Flush();
}

void UpstreamH2Connection::Flush() {
    if (writing || dead || !session) return;
    batch.clear();
    while (batch.size() < kBatch) {
        const std::uint8_t* data = nullptr;
        const ssize_t length = nghttp2_session_mem_send(session.get(), &data);
        if (length < 0) {
            Broken();
            return;
        }
        if (length == 0) break;
        batch.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    }
    if (batch.empty()) {
        if (closing || (nghttp2_session_want_read(session.get()) == 0 &&
                        nghttp2_session_want_write(session.get()) == 0)) {
            connection->Cancel();  // the reader ends and reports the end
        }
        return;
    }
    writing = true;
    connection->WriteThen(batch,
                          [self = shared_from_this()](const boost::system::error_code& error) {
                              self->writing = false;
                              if (error) {
                                  self->Broken();
                              } else {
                                  self->Flush();
                              }
                          });
}

// `self` keeps the connection alive while it reads.
asio::awaitable<void> UpstreamH2Connection::ReadLoop(
    [[maybe_unused]] std::shared_ptr<UpstreamH2Connection> self) {
    while (!dead) {
        const UpstreamConnection::ReadResult read = co_await connection->Read();
        if (read.end != UpstreamConnection::End::None || dead) break;
        const ssize_t used = nghttp2_session_mem_recv(
            session.get(), reinterpret_cast<const std::uint8_t*>(connection->Buffer()), read.bytes);
        if (used < 0) break;
        Flush();
    }
    Broken();
}

void UpstreamH2Connection::Broken() {
    if (dead) return;
    dead = true;
    connection->Cancel();
    // Every open stream learns that the connection is gone.
    const auto open = std::move(streams);
    streams.clear();
    for (const auto& [id, stream] : open) {
        stream->closed = true;
        stream->connectionLost = true;
        Wake(*stream);
    }
    if (client != nullptr) client->Forget(*this);
}

void UpstreamH2Connection::BecameIdle() {
    idleSince = Clock::now();
    if (client != nullptr) client->WatchIdle(*this);
}

}  // namespace lumora
