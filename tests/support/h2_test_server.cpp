#include "tests/support/h2_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "http/nghttp2_handles.h"

namespace lumora::test {

namespace {

using Clock = std::chrono::steady_clock;

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

int SelectH2(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
             unsigned int inLength, void*) {
    static constexpr unsigned char kH2[] = "\x02h2";
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outLength, kH2, sizeof kH2 - 1, in, inLength) !=
        OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

void BlockSigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

struct H2TestServer::Impl {
    std::shared_ptr<boost::asio::ssl::context> context;
    int listenFd = -1;
    std::atomic<bool> stopping{false};
    std::thread acceptThread;
    struct Worker {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    std::list<Worker> workers;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Handler handler;
    std::vector<RecordedRequest> requests;
    std::size_t connections = 0;
    std::size_t open = 0;
    std::size_t streams = 0;
    std::size_t resets = 0;

    void AcceptLoop();
    void Serve(int fd, std::size_t index);
    void Count(std::size_t& counter, std::size_t by = 1) {
        {
            std::lock_guard lock(mutex);
            counter += by;
        }
        changed.notify_all();
    }
};

namespace {

// One stream of a served connection.
struct ServedStream {
    RecordedRequest request;
    bool complete = false;  // the whole request arrived
    bool started = false;   // the answer (or refusal) was submitted
    bool finished = false;  // the whole answer went out
    H2Behaviour behaviour;
    Clock::time_point due{};
    std::uint64_t offset = 0;
    std::size_t allowance = 0;  // bytes the trickle lets out now
    Clock::time_point nextPiece{};
    bool deferred = false;
};

struct Served {
    H2TestServer::Handler handler;
    std::size_t index = 0;
    std::map<std::int32_t, ServedStream> streams;
    nghttp2_session* session = nullptr;
    std::function<void(std::size_t& counter)> count;
    std::size_t* streamCounter = nullptr;
    std::size_t* resetCounter = nullptr;
    std::function<void(const RecordedRequest&)> record;
    std::string serverName;
};

ssize_t ReadAnswer(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                   std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& stream = *static_cast<ServedStream*>(source->ptr);
    const std::string& body = stream.behaviour.Body;
    const std::uint64_t generated = stream.behaviour.Generated;
    const std::uint64_t size = generated > 0 ? generated : body.size();
    std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, size - stream.offset));
    if (stream.behaviour.TrickleBytes > 0) count = std::min(count, stream.allowance);
    if (generated > 0) {
        std::memset(buffer, 'x', count);
    } else {
        std::memcpy(buffer, body.data() + stream.offset, count);
    }
    stream.offset += count;
    if (stream.behaviour.TrickleBytes > 0) stream.allowance -= count;
    if (stream.offset == size) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        stream.finished = true;
        return static_cast<ssize_t>(count);
    }
    if (count == 0) {
        stream.deferred = true;
        return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(count);
}

int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& served = *static_cast<Served*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    ServedStream& stream = served.streams[frame->hd.stream_id];
    stream.request.Version = "HTTP/2";
    stream.request.Connection = served.index;
    stream.request.ServerName = served.serverName;
    served.count(*served.streamCounter);
    return 0;
}

int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
             std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength,
             std::uint8_t, void* user) {
    auto& served = *static_cast<Served*>(user);
    const auto found = served.streams.find(frame->hd.stream_id);
    if (found == served.streams.end()) return 0;
    std::string key(reinterpret_cast<const char*>(name), nameLength);
    std::string text(reinterpret_cast<const char*>(value), valueLength);
    if (key == ":method") found->second.request.Method = text;
    if (key == ":path") found->second.request.Target = text;
    found->second.request.Headers.emplace_back(std::move(key), std::move(text));
    return 0;
}

int OnData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
           std::size_t length, void* user) {
    auto& served = *static_cast<Served*>(user);
    const auto found = served.streams.find(id);
    if (found != served.streams.end()) {
        found->second.request.Body.append(reinterpret_cast<const char*>(data), length);
    }
    return 0;
}

int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& served = *static_cast<Served*>(user);
    const auto found = served.streams.find(frame->hd.stream_id);
    if (found == served.streams.end()) return 0;
    ServedStream& stream = found->second;
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
        if (!stream.finished) served.count(*served.resetCounter);
        stream.finished = true;
        return 0;
    }
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 && !stream.complete) {
        stream.complete = true;
        served.record(stream.request);
        stream.behaviour = served.handler ? served.handler(stream.request) : H2Behaviour{};
        stream.due = Clock::now() + stream.behaviour.Delay;
    }
    return 0;
}

// Sends the TLS close and the end of the stream, then reads and drops what the client still
// sends until it closes too (at most a second), before the socket is closed.
void LingeringClose(SSL* ssl, int fd, const std::atomic<bool>& stopping) {
    SSL_shutdown(ssl);
    ::shutdown(fd, SHUT_WR);
    char discarded[4096];
    const auto until = Clock::now() + std::chrono::seconds(1);
    while (!stopping && Clock::now() < until) {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, 10) <= 0) continue;
        if (::recv(fd, discarded, sizeof discarded, 0) <= 0) return;
    }
}

int OnClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto& served = *static_cast<Served*>(user);
    served.streams.erase(id);
    return 0;
}

// Starts the answers that are due and lets trickled bodies go on.
void RunDue(Served& served) {
    const Clock::time_point now = Clock::now();
    for (auto& [id, stream] : served.streams) {
        if (!stream.complete) continue;
        const H2Behaviour& behaviour = stream.behaviour;
        if (!stream.started && now >= stream.due) {
            stream.started = true;
            if (behaviour.Do == H2Behaviour::Action::Refuse) {
                nghttp2_submit_rst_stream(served.session, NGHTTP2_FLAG_NONE, id,
                                          NGHTTP2_REFUSED_STREAM);
                stream.finished = true;
                continue;
            }
            if (behaviour.Do == H2Behaviour::Action::GoAway) {
                nghttp2_session_terminate_session2(served.session, std::max(0, id - 2),
                                                   NGHTTP2_NO_ERROR);
                stream.finished = true;
                continue;
            }
            std::vector<std::pair<std::string, std::string>> fields;
            fields.emplace_back(":status", std::to_string(behaviour.Status));
            for (const auto& field : behaviour.Headers) fields.push_back(field);
            const std::uint64_t size =
                behaviour.Generated > 0 ? behaviour.Generated : behaviour.Body.size();
            fields.emplace_back("content-length", std::to_string(size));
            std::vector<nghttp2_nv> list;
            for (auto& [name, value] : fields) {
                list.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                                reinterpret_cast<std::uint8_t*>(value.data()), name.size(),
                                value.size(), NGHTTP2_NV_FLAG_NONE});
            }
            nghttp2_data_provider provider{};
            provider.source.ptr = &stream;
            provider.read_callback = ReadAnswer;
            const bool bodyless = size == 0 || stream.request.Method == "HEAD";
            if (bodyless) stream.finished = true;
            stream.allowance = behaviour.TrickleBytes;
            stream.nextPiece = now + behaviour.TricklePause;
            nghttp2_submit_response(served.session, id, list.data(), list.size(),
                                    bodyless ? nullptr : &provider);
        } else if (stream.started && stream.deferred && now >= stream.nextPiece) {
            stream.deferred = false;
            stream.allowance += behaviour.TrickleBytes;
            stream.nextPiece = now + behaviour.TricklePause;
            nghttp2_session_resume_data(served.session, id);
        }
    }
}

// Writes all of `bytes`, waiting while the socket is full; false when the connection failed
// or the server stops.
bool WriteAll(SSL* ssl, int fd, const std::uint8_t* bytes, std::size_t length,
              const std::atomic<bool>& stopping) {
    while (length > 0) {
        std::size_t written = 0;
        const int result = SSL_write_ex(ssl, bytes, length, &written);
        if (result == 1) {
            bytes += written;
            length -= written;
            continue;
        }
        const int error = SSL_get_error(ssl, result);
        if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) return false;
        if (stopping) return false;
        pollfd wait{fd, static_cast<short>(error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
        ::poll(&wait, 1, 20);
    }
    return true;
}

}  // namespace

void H2TestServer::Impl::AcceptLoop() {
    BlockSigpipe();
    while (!stopping) {
        pollfd wait{listenFd, POLLIN, 0};
        if (::poll(&wait, 1, 20) <= 0) continue;
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::size_t index = 0;
        {
            std::lock_guard lock(mutex);
            index = connections++;
            ++open;
        }
        changed.notify_all();
        for (auto it = workers.begin(); it != workers.end();) {
            if (it->done) {
                it->thread.join();
                it = workers.erase(it);
            } else {
                ++it;
            }
        }
        Worker& worker = workers.emplace_back();
        worker.thread = std::thread([this, fd, index, &worker] {
            Serve(fd, index);
            {
                std::lock_guard lock(mutex);
                --open;
            }
            changed.notify_all();
            worker.done = true;
        });
    }
}

void H2TestServer::Impl::Serve(int fd, std::size_t index) {
    BlockSigpipe();
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(context->native_handle()));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
        ::close(fd);
        return;
    }
    SSL_set_accept_state(ssl.get());
    for (;;) {
        const int result = SSL_do_handshake(ssl.get());
        if (result == 1) break;
        const int error = SSL_get_error(ssl.get(), result);
        if (stopping || (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)) {
            ::close(fd);
            return;
        }
        pollfd wait{fd, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        ::poll(&wait, 1, 20);
    }

    Served served;
    served.index = index;
    served.handler = [this](const RecordedRequest& request) {
        Handler current;
        {
            std::lock_guard lock(mutex);
            current = handler;
        }
        return current ? current(request) : H2Behaviour{};
    };
    served.count = [this](std::size_t& counter) { Count(counter); };
    served.streamCounter = &streams;
    served.resetCounter = &resets;
    served.record = [this](const RecordedRequest& request) {
        {
            std::lock_guard lock(mutex);
            requests.push_back(request);
        }
        changed.notify_all();
    };
    if (const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name)) {
        served.serverName = name;
    }

    nghttp2_session_callbacks* rawCallbacks = nullptr;
    nghttp2_session_callbacks_new(&rawCallbacks);
    const Nghttp2CallbacksHandle callbacks(rawCallbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(rawCallbacks, OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(rawCallbacks, OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(rawCallbacks, OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(rawCallbacks, OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(rawCallbacks, OnClose);
    nghttp2_session* raw = nullptr;
    nghttp2_session_server_new(&raw, rawCallbacks, &served);
    const Nghttp2SessionHandle session(raw);
    served.session = raw;
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    nghttp2_submit_settings(raw, NGHTTP2_FLAG_NONE, settings, std::size(settings));

    char buffer[16384];
    while (!stopping) {
        RunDue(served);
        bool failed = false;
        for (;;) {
            const std::uint8_t* data = nullptr;
            const ssize_t length = nghttp2_session_mem_send(raw, &data);
            if (length <= 0) {
                failed = length < 0;
                break;
            }
            if (!WriteAll(ssl.get(), fd, data, static_cast<std::size_t>(length), stopping)) {
                failed = true;
                break;
            }
        }
        if (failed) break;
        if (nghttp2_session_want_read(raw) == 0 && nghttp2_session_want_write(raw) == 0) {
            // Done after a GOAWAY: close the way servers do, so that the client reads the GOAWAY.
            // Closing at once with the client's later frames unread would reset the connection,
            // and a reset can discard the GOAWAY still waiting in the client's receive buffer.
            LingeringClose(ssl.get(), fd, stopping);
            break;
        }
        if (SSL_pending(ssl.get()) == 0) {
            pollfd wait{fd, POLLIN, 0};
            if (::poll(&wait, 1, 2) <= 0) continue;
        }
        std::size_t got = 0;
        const int result = SSL_read_ex(ssl.get(), buffer, sizeof buffer, &got);
        if (result != 1) {
            const int error = SSL_get_error(ssl.get(), result);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) continue;
            break;
        }
        if (nghttp2_session_mem_recv(raw, reinterpret_cast<const std::uint8_t*>(buffer), got) < 0) {
            break;
        }
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

H2TestServer::H2TestServer(const TestCertificateAuthority& ca, std::vector<std::string> dnsNames,
                           std::string address)
    : impl(std::make_unique<Impl>()) {
    impl->context = ca.ServerContext(std::move(dnsNames));
    SSL_CTX_set_alpn_select_cb(impl->context->native_handle(), SelectH2, nullptr);
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = htons(443);
    if (::inet_pton(AF_INET, address.c_str(), &socketAddress.sin_addr) != 1) {
        throw std::runtime_error("H2TestServer: bad address " + address);
    }
    impl->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(impl->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (impl->listenFd < 0 ||
        ::bind(impl->listenFd, reinterpret_cast<sockaddr*>(&socketAddress), sizeof socketAddress) !=
            0 ||
        ::listen(impl->listenFd, 64) != 0) {
        if (impl->listenFd >= 0) ::close(impl->listenFd);
        throw std::runtime_error("H2TestServer: cannot listen on " + address + ":443");
    }
    impl->acceptThread = std::thread([this] { impl->AcceptLoop(); });
}

H2TestServer::~H2TestServer() {
    Stop();
}

void H2TestServer::Stop() {
    if (impl->stopping.exchange(true)) return;
    if (impl->acceptThread.joinable()) impl->acceptThread.join();
    for (auto& worker : impl->workers) worker.thread.join();
    impl->workers.clear();
    ::close(impl->listenFd);
}

void H2TestServer::SetHandler(Handler handler) {
    std::lock_guard lock(impl->mutex);
    impl->handler = std::move(handler);
}

std::vector<RecordedRequest> H2TestServer::Requests() const {
    std::lock_guard lock(impl->mutex);
    return impl->requests;
}

std::size_t H2TestServer::RequestCount() const {
    std::lock_guard lock(impl->mutex);
    return impl->requests.size();
}

std::size_t H2TestServer::ConnectionCount() const {
    std::lock_guard lock(impl->mutex);
    return impl->connections;
}

std::size_t H2TestServer::StreamCount() const {
    std::lock_guard lock(impl->mutex);
    return impl->streams;
}

std::size_t H2TestServer::ResetCount() const {
    std::lock_guard lock(impl->mutex);
    return impl->resets;
}

std::size_t H2TestServer::OpenConnections() const {
    std::lock_guard lock(impl->mutex);
    return impl->open;
}

bool H2TestServer::WaitUntil(const std::function<bool(const H2TestServer&)>& done,
                             std::chrono::milliseconds timeout) const {
    const auto until = Clock::now() + timeout;
    for (;;) {
        if (done(*this)) return true;
        if (Clock::now() >= until) return false;
        std::unique_lock lock(impl->mutex);
        impl->changed.wait_for(lock, std::chrono::milliseconds(20));
    }
}

}  // namespace lumora::test
