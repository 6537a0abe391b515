#include "tests/support/tls_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace lumora::test {
namespace {

bool SameIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool HasField(const HeaderList& headers, std::string_view name) {
    for (const auto& field : headers) {
        if (SameIgnoreCase(field.first, name)) return true;
    }
    return false;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

const char* StandardReason(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "Status";
    }
}

std::string StatusLine(int status, const std::string& reason) {
    return "HTTP/1.1 " + std::to_string(status) + " " +
           (reason.empty() ? std::string(StandardReason(status)) : reason) + "\r\n";
}

std::string HeaderBlock(const HeaderList& headers) {
    std::string text;
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    return text;
}

std::string ChunkOf(std::string_view bytes) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return std::string(size) + std::string(bytes) + "\r\n";
}

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// Server threads must not die of SIGPIPE when a client goes away mid-answer; a blocked
// SIGPIPE stays pending on the thread and the write reports EPIPE instead.
void BlockSigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
    for (const auto& field : Headers) {
        if (SameIgnoreCase(field.first, name)) return field.second;
    }
    return std::nullopt;
}

std::size_t RecordedRequest::HeaderCount(std::string_view name) const {
    std::size_t count = 0;
    for (const auto& field : Headers) {
        if (SameIgnoreCase(field.first, name)) ++count;
    }
    return count;
}

Behaviour Behaviour::Redirect(int status, std::string location) {
    Behaviour behaviour;
    behaviour.Status = status;
    behaviour.Headers.emplace_back("Location", std::move(location));
    return behaviour;
}

struct TlsTestServer::Impl {
    std::shared_ptr<boost::asio::ssl::context> context;
    std::string address;
    std::uint16_t port = 0;
    int listenFd = -1;
    int stopFd = -1;  // eventfd; once written it stays readable and wakes every poll

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool stopping = false;
    std::vector<RecordedRequest> requests;
    std::size_t connections = 0;
    Behaviour defaultBehaviour;
    Handler handler;

    struct Worker {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    std::list<Worker> workers;  // touched by the accept thread and by Stop after joining it
    std::thread acceptThread;

    void Start();
    void AcceptLoop();
    void Serve(int fd, std::size_t index);

    bool Stopping() const {
        std::lock_guard lock(mutex);
        return stopping;
    }
    // Waits for the socket to become readable/writable; false when the server stops.
    bool WaitFor(int fd, bool forWrite) const;
    // Waits `duration` unless the server stops first; false when it stops.
    bool Pause(std::chrono::milliseconds duration) const {
        std::unique_lock lock(mutex);
        return !changed.wait_for(lock, duration, [this] { return stopping; });
    }
};

bool TlsTestServer::Impl::WaitFor(int fd, bool forWrite) const {
    pollfd fds[2] = {{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0}, {stopFd, POLLIN, 0}};
    while (true) {
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return false;
        if (fds[1].revents != 0) return false;
        if (fds[0].revents != 0) return true;
    }
}

namespace {

// One TLS connection on a non-blocking socket, every wait interruptible by the server's stop.
class Connection {
  public:
    Connection(const std::function<bool(bool)>& wait, SSL* ssl) : wait(wait), ssl(ssl) {}

    bool Handshake() {
        while (true) {
            ERR_clear_error();
            const int result = SSL_accept(ssl);
            if (result == 1) return true;
            if (!Retry(result)) return false;
        }
    }

    // Appends whatever arrives next to `buffer`; false at end of stream, error or stop.
    bool ReadMore(std::string& buffer) {
        char chunk[16384];
        while (true) {
            ERR_clear_error();
            std::size_t received = 0;
            const int result = SSL_read_ex(ssl, chunk, sizeof chunk, &received);
            if (result == 1) {
                buffer.append(chunk, received);
                return true;
            }
            if (!Retry(result)) return false;
        }
    }

    bool WriteAll(std::string_view bytes) {
        while (!bytes.empty()) {
            ERR_clear_error();
            std::size_t written = 0;
            const int result = SSL_write_ex(ssl, bytes.data(), bytes.size(), &written);
            if (result == 1) {
                bytes.remove_prefix(written);
                continue;
            }
            if (!Retry(result)) return false;
        }
        return true;
    }

    void CloseNotify() {
        ERR_clear_error();
        SSL_shutdown(ssl);  // one attempt, non-blocking; the peer may already be gone
    }

  private:
    bool Retry(int result) {
        const int error = SSL_get_error(ssl, result);
        if (error == SSL_ERROR_WANT_READ) return wait(false);
        if (error == SSL_ERROR_WANT_WRITE) return wait(true);
        return false;
    }

    const std::function<bool(bool)>& wait;
    SSL* ssl;
};

// Reads one request (head and body) from the connection; false when the stream ends first.
bool ReadRequest(Connection& connection, std::string& pending, RecordedRequest& request,
                 const std::function<bool()>& sendContinue) {
    std::size_t headEnd;
    while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
        if (!connection.ReadMore(pending)) return false;
    }
    const std::string head = pending.substr(0, headEnd);
    pending.erase(0, headEnd + 4);

    std::size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const std::size_t firstSpace = requestLine.find(' ');
    const std::size_t lastSpace = requestLine.rfind(' ');
    if (firstSpace == std::string::npos || lastSpace == firstSpace) return false;
    request.Method = requestLine.substr(0, firstSpace);
    request.Target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    request.Version = requestLine.substr(lastSpace + 1);
    while (lineEnd != std::string::npos) {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line =
            head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        request.Headers.emplace_back(line.substr(0, colon),
                                     std::string(Trim(std::string_view(line).substr(colon + 1))));
    }

    const auto expect = request.Header("Expect");
    if (expect && SameIgnoreCase(*expect, "100-continue") && !sendContinue()) return false;

    const auto encoding = request.Header("Transfer-Encoding");
    if (encoding && SameIgnoreCase(*encoding, "chunked")) {
        while (true) {
            std::size_t sizeEnd;
            while ((sizeEnd = pending.find("\r\n")) == std::string::npos) {
                if (!connection.ReadMore(pending)) return false;
            }
            const std::size_t size = std::stoul(pending.substr(0, sizeEnd), nullptr, 16);
            pending.erase(0, sizeEnd + 2);
            if (size == 0) {
                // Trailer fields (ignored) up to the empty line.
                std::size_t end;
                while ((end = pending.find("\r\n")) != 0) {
                    if (end == std::string::npos) {
                        if (!connection.ReadMore(pending)) return false;
                    } else {
                        pending.erase(0, end + 2);
                    }
                }
                pending.erase(0, 2);
                return true;
            }
            while (pending.size() < size + 2) {
                if (!connection.ReadMore(pending)) return false;
            }
            request.Body.append(pending, 0, size);
            pending.erase(0, size + 2);
        }
    }
    const auto length = request.Header("Content-Length");
    if (length) {
        const std::size_t size = std::stoul(*length);
        while (pending.size() < size) {
            if (!connection.ReadMore(pending)) return false;
        }
        request.Body = pending.substr(0, size);
        pending.erase(0, size);
    }
    return true;
}

}  // namespace

void TlsTestServer::Impl::Start() {
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);

    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), &reinterpret_cast<sockaddr_in&>(storage).sin_addr) ==
        1) {
        auto& in = reinterpret_cast<sockaddr_in&>(storage);
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        length = sizeof in;
    } else if (::inet_pton(AF_INET6, address.c_str(),
                           &reinterpret_cast<sockaddr_in6&>(storage).sin6_addr) == 1) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
        family = AF_INET6;
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        length = sizeof in6;
    } else {
        throw std::runtime_error("TlsTestServer: not an IP literal: " + address);
    }

    stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    listenFd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (stopFd < 0 || listenFd < 0) throw std::runtime_error("TlsTestServer: socket failed");
    const int one = 1;
    ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6) ::setsockopt(listenFd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        ::listen(listenFd, 64) != 0) {
        const std::string reason = std::strerror(errno);
        throw std::runtime_error("TlsTestServer: cannot listen on " + address + ":" +
                                 std::to_string(port) + ": " + reason);
    }
    if (::getsockname(listenFd, reinterpret_cast<sockaddr*>(&storage), &length) == 0) {
        port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(storage).sin_port
                                       : reinterpret_cast<sockaddr_in6&>(storage).sin6_port);
    }
    acceptThread = std::thread([this] { AcceptLoop(); });
}

void TlsTestServer::Impl::AcceptLoop() {
    BlockSigpipe();
    while (WaitFor(listenFd, false)) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::size_t index;
        {
            std::lock_guard lock(mutex);
            index = connections++;
        }
        changed.notify_all();
        // Reap finished connection threads so a long test does not pile them up.
        for (auto it = workers.begin(); it != workers.end();) {
            if (it->done.load()) {
                it->thread.join();
                it = workers.erase(it);
            } else {
                ++it;
            }
        }
        Worker& worker = workers.emplace_back();
        worker.thread = std::thread([this, fd, index, &worker] {
            Serve(fd, index);
            worker.done.store(true);
        });
    }
}

void TlsTestServer::Impl::Serve(int fd, std::size_t index) {
    BlockSigpipe();
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(context->native_handle()));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
        ::close(fd);
        return;
    }
    const std::function<bool(bool)> wait = [this, fd](bool forWrite) {
        return WaitFor(fd, forWrite);
    };
    Connection connection(wait, ssl.get());
    bool clean = false;
    if (connection.Handshake()) {
        const char* sni = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
        const std::string serverName = sni != nullptr ? sni : "";
        std::string pending;
        while (true) {
            RecordedRequest request;
            request.ServerName = serverName;
            request.Connection = index;
            bool complete = false;
            try {
                complete = ReadRequest(connection, pending, request, [&connection] {
                    return connection.WriteAll("HTTP/1.1 100 Continue\r\n\r\n");
                });
            } catch (const std::exception&) {
                break;  // malformed framing (e.g. a length that is no number): hang up
            }
            if (!complete) {
                clean = true;
                break;
            }
            Handler current;
            Behaviour behaviour;
            {
                std::lock_guard lock(mutex);
                requests.push_back(request);
                current = handler;
                behaviour = defaultBehaviour;
            }
            changed.notify_all();
            if (current) {
                try {
                    behaviour = current(request);
                } catch (...) {
                    break;  // a failing handler ends the connection instead of the process
                }
            }

            if (behaviour.Delay.count() > 0 && !Pause(behaviour.Delay)) break;
            if (behaviour.Drop) break;

            std::string head;
            for (const auto& [status, fields] : behaviour.Interim) {
                head += StatusLine(status, "") + HeaderBlock(fields) + "\r\n";
            }
            const bool isHead = request.Method == "HEAD";
            const bool noBody = behaviour.Status == 204 || behaviour.Status == 304 ||
                                (behaviour.Status >= 100 && behaviour.Status < 200);
            const auto connectionField = request.Header("Connection");
            const bool close = behaviour.CloseAfter || request.Version == "HTTP/1.0" ||
                               (connectionField && SameIgnoreCase(*connectionField, "close"));
            head += StatusLine(behaviour.Status, behaviour.Reason) + HeaderBlock(behaviour.Headers);
            const bool framed = HasField(behaviour.Headers, "Content-Length") ||
                                HasField(behaviour.Headers, "Transfer-Encoding");
            if (!framed && !noBody) {
                head += behaviour.Chunked
                            ? std::string("Transfer-Encoding: chunked\r\n")
                            : "Content-Length: " + std::to_string(behaviour.Body.size()) + "\r\n";
            }
            if (close) head += "Connection: close\r\n";
            head += "\r\n";

            bool written;
            if (isHead || noBody) {
                written = connection.WriteAll(head);
            } else if (behaviour.TrickleBytes == 0) {
                std::string message = head;
                if (behaviour.Chunked) {
                    if (!behaviour.Body.empty()) message += ChunkOf(behaviour.Body);
                    message += "0\r\n\r\n";
                } else {
                    message += behaviour.Body;
                }
                written = connection.WriteAll(message);
            } else {
                written = connection.WriteAll(head);
                std::string_view rest = behaviour.Body;
                while (written && !rest.empty()) {
                    const std::string_view piece = rest.substr(0, behaviour.TrickleBytes);
                    rest.remove_prefix(piece.size());
                    written = connection.WriteAll(behaviour.Chunked ? ChunkOf(piece)
                                                                    : std::string(piece));
                    if (written && !rest.empty()) written = Pause(behaviour.TricklePause);
                }
                if (written && behaviour.Chunked) written = connection.WriteAll("0\r\n\r\n");
            }
            if (!written) break;
            if (close) {
                clean = true;
                break;
            }
        }
    }
    if (clean) connection.CloseNotify();
    ssl.reset();
    ::close(fd);
}

TlsTestServer::TlsTestServer(const TestCertificateAuthority& ca, std::vector<std::string> dnsNames,
                             std::string address, std::uint16_t port,
                             std::vector<std::string> ipAddresses)
    : TlsTestServer(ca.ServerContext(std::move(dnsNames), std::move(ipAddresses)),
                    std::move(address), port) {}

TlsTestServer::TlsTestServer(std::shared_ptr<boost::asio::ssl::context> context,
                             std::string address, std::uint16_t port)
    : impl(std::make_unique<Impl>()) {
    impl->context = std::move(context);
    impl->address = std::move(address);
    impl->port = port;
    try {
        impl->Start();
    } catch (...) {
        if (impl->listenFd >= 0) ::close(impl->listenFd);
        if (impl->stopFd >= 0) ::close(impl->stopFd);
        throw;
    }
}

TlsTestServer::~TlsTestServer() {
    Stop();
}

void TlsTestServer::Stop() {
    {
        std::lock_guard lock(impl->mutex);
        if (impl->stopping) return;
        impl->stopping = true;
    }
    impl->changed.notify_all();
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto ignored = ::write(impl->stopFd, &one, sizeof one);
    if (impl->acceptThread.joinable()) impl->acceptThread.join();
    for (auto& worker : impl->workers) worker.thread.join();
    impl->workers.clear();
    ::close(impl->listenFd);
    ::close(impl->stopFd);
}

const std::string& TlsTestServer::Address() const {
    return impl->address;
}

std::uint16_t TlsTestServer::Port() const {
    return impl->port;
}

void TlsTestServer::SetDefault(Behaviour behaviour) {
    std::lock_guard lock(impl->mutex);
    impl->defaultBehaviour = std::move(behaviour);
}

void TlsTestServer::SetHandler(Handler handler) {
    std::lock_guard lock(impl->mutex);
    impl->handler = std::move(handler);
}

std::vector<RecordedRequest> TlsTestServer::Requests() const {
    std::lock_guard lock(impl->mutex);
    return impl->requests;
}

std::size_t TlsTestServer::RequestCount() const {
    std::lock_guard lock(impl->mutex);
    return impl->requests.size();
}

std::size_t TlsTestServer::ConnectionCount() const {
    std::lock_guard lock(impl->mutex);
    return impl->connections;
}

bool TlsTestServer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl->mutex);
    return impl->changed.wait_for(lock, timeout, [&] { return impl->requests.size() >= count; });
}

}  // namespace lumora::test
