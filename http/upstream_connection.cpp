#include "http/upstream_connection.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <new>

#include "http/upstream_sockets.h"

namespace lumora {

namespace asio = boost::asio;

namespace {

// The connection's BIO: it sends straight to the socket, with MSG_NOSIGNAL (a write to a
// connection the server or a stop has shut down must not raise SIGPIPE in the whole process),
// and reads from the bytes the event loop received for it, so that waiting for the socket goes
// through the loop's readiness tracking (no receive that finds nothing, no re-arming).

UpstreamConnection::Transport& TransportOf(BIO* bio) {
    return *static_cast<UpstreamConnection::Transport*>(BIO_get_data(bio));
}

int TransportWrite(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    const ssize_t sent =
        ::send(TransportOf(bio).socket, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        BIO_set_retry_write(bio);
    }
    return static_cast<int>(sent);
}

int TransportRead(BIO* bio, char* data, int length) {
    BIO_clear_retry_flags(bio);
    UpstreamConnection::Transport& transport = TransportOf(bio);
    const std::size_t held = transport.end - transport.begin;
    if (held > 0) {
        const std::size_t taken = std::min(held, static_cast<std::size_t>(length));
        std::memcpy(data, transport.received.get() + transport.begin, taken);
        transport.begin += taken;
        return static_cast<int>(taken);
    }
    if (transport.ended) {
        // OpenSSL tells a connection that ended without a close_notify by the BIO's end flag.
        BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
        return 0;
    }
    BIO_set_retry_read(bio);
    return -1;
}

long TransportControl(BIO* bio, int command, long, void*) {
    if (command == BIO_CTRL_FLUSH) return 1;
    if (command == BIO_CTRL_EOF) return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    return 0;
}

int TransportCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* TransportMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "upstream connection");
        if (made != nullptr) {
            BIO_meth_set_write(made, TransportWrite);
            BIO_meth_set_read(made, TransportRead);
            BIO_meth_set_ctrl(made, TransportControl);
            BIO_meth_set_create(made, TransportCreate);
        }
        return made;
    }();
    return method;
}

}  // namespace

UpstreamConnection::UpstreamConnection(std::string destination, asio::ip::tcp::socket opened,
                                       asio::ssl::context& tls, const std::string& name)
    : destination(std::move(destination)),
      socket(opened.native_handle()),
      tcp(std::move(opened)),
      transport{.socket = socket},
      ssl(SSL_new(tls.native_handle())) {
    if (!ssl) throw std::bad_alloc();
    const BIO_METHOD* method = TransportMethod();
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) throw std::bad_alloc();
    BIO_set_data(bio, &transport);
    SSL_set_bio(ssl.get(), bio, bio);  // the session owns the BIO from here on
    if (SSL_set_tlsext_host_name(ssl.get(), name.c_str()) != 1 ||
        SSL_set1_host(ssl.get(), name.c_str()) != 1) {
        throw std::bad_alloc();
    }
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set_connect_state(ssl.get());
}

UpstreamConnection::~UpstreamConnection() {
    // Closing without a close_notify would mark the TLS session as not resumable; the session
    // stays good for the next connection to the same place.
    SSL_set_shutdown(ssl.get(), SSL_SENT_SHUTDOWN);
    ssl.reset();
    // The socket's number is forgotten by the registry under the lock a wake-up takes, so a
    // wake-up never shuts down a number that was closed and handed to someone else.
    boost::system::error_code ignored;
    if (!tcp.is_open()) return;
    const int released = tcp.release(ignored);
    if (released >= 0) upstream_sockets::Close(released);
}

asio::awaitable<bool> UpstreamConnection::Connect(const asio::ip::tcp::endpoint& endpoint) {
    if (cancelled) co_return false;
    boost::system::error_code error;
    co_await tcp.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, error));
    co_return !error;
}

asio::awaitable<bool> UpstreamConnection::Wait(int sslError) {
    // A cancel that came while no wait was under way still ends the next one.
    if (cancelled) co_return false;
    boost::system::error_code error;
    if (sslError == SSL_ERROR_WANT_READ) {
        // The loop's read skips the receive when the last one drained the socket, and waits
        // without re-arming the socket's registration.
        const std::size_t got =
            co_await tcp.async_read_some(asio::buffer(transport.received.get(), kReceiveSize),
                                         asio::redirect_error(asio::use_awaitable, error));
        transport.begin = 0;
        transport.end = got;
        if (error == asio::error::eof) {
            transport.ended = true;  // OpenSSL's next read finds out how the connection ended
            co_return true;
        }
    } else if (sslError == SSL_ERROR_WANT_WRITE) {
        co_await tcp.async_wait(asio::socket_base::wait_write,
                                asio::redirect_error(asio::use_awaitable, error));
    } else {
        co_return false;
    }
    co_return !error;
}

// Each OpenSSL call starts with an empty error queue: SSL_get_error reads the thread's queue,
// where another connection on this loop may have left entries.

asio::awaitable<bool> UpstreamConnection::Handshake(SSL_SESSION* session) {
    if (session != nullptr) SSL_set_session(ssl.get(), session);
    for (;;) {
        ERR_clear_error();
        const int result = SSL_connect(ssl.get());
        if (result == 1) co_return true;
        // Only a wait comes back here: the wait happens after OpenSSL found the socket
        // drained, so the readiness edge it waits for is still to come.
        if (!co_await Wait(SSL_get_error(ssl.get(), result))) co_return false;
    }
}

asio::awaitable<bool> UpstreamConnection::Write(std::string_view bytes) {
    while (!bytes.empty()) {
        ERR_clear_error();
        std::size_t written = 0;
        const int result = SSL_write_ex(ssl.get(), bytes.data(), bytes.size(), &written);
        if (result == 1) {
            bytes.remove_prefix(written);
            continue;
        }
        if (!co_await Wait(SSL_get_error(ssl.get(), result))) co_return false;
    }
    co_return true;
}

asio::awaitable<UpstreamConnection::ReadResult> UpstreamConnection::Read() {
    for (;;) {
        ERR_clear_error();
        std::size_t got = 0;
        const int result = SSL_read_ex(ssl.get(), buffer.get(), kReadSize, &got);
        if (result == 1) co_return ReadResult{got, End::None};
        const int error = SSL_get_error(ssl.get(), result);
        if (error == SSL_ERROR_ZERO_RETURN) co_return ReadResult{0, End::Closed};
        if (error == SSL_ERROR_SSL &&
            ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            co_return ReadResult{0, End::Truncated};
        }
        if (!co_await Wait(error)) co_return ReadResult{0, End::Failed};
    }
}

void UpstreamConnection::Cancel() {
    cancelled = true;
    boost::system::error_code ignored;
    tcp.cancel(ignored);
}

bool UpstreamConnection::PeerClosed() {
    // Bytes received or decrypted but not read yet: the next read will look at them.
    if (transport.begin < transport.end || SSL_has_pending(ssl.get())) return false;
    char byte = 0;
    const ssize_t peeked = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked > 0) return false;
    return peeked == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace lumora
