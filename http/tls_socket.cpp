#include "http/tls_socket.h"

#include <openssl/err.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <new>

#include "platform/socket_control.h"

namespace lumora {

namespace asio = boost::asio;

namespace {

// The session's BIO: it sends straight to the socket and reads from the bytes the event loop
// received for it.

TlsSocket::Transport& TransportOf(BIO* bio) {
    return *static_cast<TlsSocket::Transport*>(BIO_get_data(bio));
}

int TransportWrite(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    const platform::SendResult result =
        platform::SendNow(TransportOf(bio).socket, data, static_cast<std::size_t>(length));
    if (result.retry) BIO_set_retry_write(bio);
    return static_cast<int>(result.sent);
}

int TransportRead(BIO* bio, char* data, int length) {
    BIO_clear_retry_flags(bio);
    TlsSocket::Transport& transport = TransportOf(bio);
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
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls socket");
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

TlsSocket::TlsSocket(asio::ip::tcp::socket socket, asio::ssl::context& tls, std::size_t receiveSize)
    : tcp(std::move(socket)),
      transport{.socket = tcp.native_handle(),
                .received = std::unique_ptr<char[]>(new char[receiveSize]),
                .size = receiveSize},
      ssl(SSL_new(tls.native_handle())) {
    if (!ssl) throw std::bad_alloc();
    const BIO_METHOD* method = TransportMethod();
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) throw std::bad_alloc();
    BIO_set_data(bio, &transport);
    SSL_set_bio(ssl.get(), bio, bio);  // the session owns the BIO from here on
    SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

asio::awaitable<bool> TlsSocket::Wait(int sslError) {
    // A cancel that came while no wait was under way still ends the next one.
    if (cancelled) co_return false;
    boost::system::error_code error;
    if (sslError == SSL_ERROR_WANT_READ) {
        const std::size_t got =
            co_await tcp.async_read_some(asio::buffer(transport.received.get(), transport.size),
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

asio::awaitable<bool> TlsSocket::Handshake() {
    for (;;) {
        ERR_clear_error();
        const int result = SSL_do_handshake(ssl.get());
        if (result == 1) co_return true;
        if (!co_await Wait(SSL_get_error(ssl.get(), result))) co_return false;
    }
}

int TlsSocket::SendSome(std::string_view& bytes) {
    while (!bytes.empty()) {
        ERR_clear_error();
        std::size_t written = 0;
        const int result = SSL_write_ex(ssl.get(), bytes.data(), bytes.size(), &written);
        if (result != 1) return SSL_get_error(ssl.get(), result);
        bytes.remove_prefix(written);
    }
    return SSL_ERROR_NONE;
}

asio::awaitable<bool> TlsSocket::Write(std::string_view bytes) {
    for (;;) {
        const int error = SendSome(bytes);
        if (error == SSL_ERROR_NONE) co_return true;
        if (!co_await Wait(error)) co_return false;
    }
}

void TlsSocket::WriteThen(std::string_view bytes, WriteDone done) {
    boost::system::error_code failure;
    const int error = SendSome(bytes);
    if (error != SSL_ERROR_NONE) {
        if (error == SSL_ERROR_WANT_WRITE && !cancelled) {
            tcp.async_wait(asio::socket_base::wait_write,
                           [this, bytes, done = std::move(done)](
                               const boost::system::error_code& waited) mutable {
                               if (waited) {
                                   done(waited);
                               } else {
                                   WriteThen(bytes, std::move(done));
                               }
                           });
            return;
        }
        failure = cancelled ? asio::error::operation_aborted : asio::error::broken_pipe;
    }
    asio::post(tcp.get_executor(), [done = std::move(done), failure]() mutable { done(failure); });
}

asio::awaitable<TlsSocket::ReadResult> TlsSocket::Read(char* into, std::size_t size) {
    for (;;) {
        ERR_clear_error();
        std::size_t got = 0;
        const int result = SSL_read_ex(ssl.get(), into, size, &got);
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

asio::awaitable<void> TlsSocket::SendClose() {
    for (int attempt = 0; attempt < 8; ++attempt) {
        ERR_clear_error();
        const int result = SSL_shutdown(ssl.get());
        // 0: our close_notify went out (the peer's is not awaited); 1: both are done.
        if (result >= 0) co_return;
        if (SSL_get_error(ssl.get(), result) != SSL_ERROR_WANT_WRITE) co_return;
        if (!co_await Wait(SSL_ERROR_WANT_WRITE)) co_return;
    }
}

void TlsSocket::Cancel() {
    cancelled = true;
    boost::system::error_code ignored;
    tcp.cancel(ignored);
}

bool TlsSocket::Holds() const {
    return transport.begin < transport.end || SSL_has_pending(ssl.get()) == 1;
}

}  // namespace lumora
