#include "upstream/upstream_connection.h"

#include <openssl/x509v3.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <new>

#include "http/upstream_sockets.h"
#include "platform/socket_control.h"

namespace lumora {

namespace asio = boost::asio;

UpstreamConnection::UpstreamConnection(std::string destination, asio::ip::tcp::socket opened,
                                       asio::ssl::context& context, const std::string& name)
    : destination(std::move(destination)),
      socket(opened.native_handle()),
      tls(std::move(opened), context, kReceiveSize) {
    SSL* ssl = tls.Native();
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 || SSL_set1_host(ssl, name.c_str()) != 1) {
        throw std::bad_alloc();
    }
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set_connect_state(ssl);
}

UpstreamConnection::~UpstreamConnection() {
    // Closing without a close_notify would mark the TLS session as not resumable; the session
    // stays good for the next connection to the same place.
    SSL_set_shutdown(tls.Native(), SSL_SENT_SHUTDOWN);
    // The socket's number is forgotten by the registry under the lock a wake-up takes, so a
    // wake-up never shuts down a number that was closed and handed to someone else.
    boost::system::error_code ignored;
    auto& tcp = tls.Socket();
    if (!tcp.is_open()) return;
    const int released = tcp.release(ignored);
    if (released >= 0) upstream_sockets::Close(released);
}

asio::awaitable<bool> UpstreamConnection::Connect(const asio::ip::tcp::endpoint& endpoint) {
    if (tls.Cancelled()) co_return false;
    boost::system::error_code error;
    co_await tls.Socket().async_connect(endpoint, asio::redirect_error(asio::use_awaitable, error));
    co_return !error;
}

asio::awaitable<bool> UpstreamConnection::Handshake(SSL_SESSION* session) {
    if (session != nullptr) SSL_set_session(tls.Native(), session);
    co_return co_await tls.Handshake();
}

bool UpstreamConnection::Multiplexed() {
    const unsigned char* chosen = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(tls.Native(), &chosen, &length);
    return std::string_view(reinterpret_cast<const char*>(chosen), length) == "h2";
}

bool UpstreamConnection::PeerClosed() {
    // Bytes received or decrypted but not read yet: the next read will look at them.
    if (tls.Holds()) return false;
    return platform::PeerHasClosed(socket);
}

}  // namespace lumora
