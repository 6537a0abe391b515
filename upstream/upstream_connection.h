#pragma once
// One TLS connection to an endpoint (TlsSocket in the client role), kept between requests by
// the loop's UpstreamClient. Its socket was made through upstream_sockets (so that a stop can
// wake the exchange using it) and is closed through it. Used only on the thread that runs its
// io_context.

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "http/tls_socket.h"

namespace lumora {

class UpstreamConnection {
  public:
    using Clock = std::chrono::steady_clock;
    using End = TlsSocket::End;
    using ReadResult = TlsSocket::ReadResult;
    // Most plaintext bytes taken by one Read: one TLS record's worth.
    static constexpr std::size_t kReadSize = 16384;
    // Most bytes taken from the socket by one receive (several TLS records).
    static constexpr std::size_t kReceiveSize = 65536;

    // Takes over `socket` (an open, non-blocking TCP socket made by upstream_sockets::Open),
    // with a TLS client session of `tls` for `name` (server name indication and the name the
    // certificate must hold). Raises std::bad_alloc when OpenSSL cannot make the session.
    UpstreamConnection(std::string destination, boost::asio::ip::tcp::socket socket,
                       boost::asio::ssl::context& tls, const std::string& name);
    ~UpstreamConnection();
    UpstreamConnection(const UpstreamConnection&) = delete;
    UpstreamConnection& operator=(const UpstreamConnection&) = delete;

    // Connects the socket; false on failure (or cancellation).
    boost::asio::awaitable<bool> Connect(const boost::asio::ip::tcp::endpoint& endpoint);
    // Completes the TLS handshake, resuming `session` when given; false on failure (the
    // certificate's verdict is then in VerifyResult).
    boost::asio::awaitable<bool> Handshake(SSL_SESSION* session);
    // Sends all of `bytes`; false on failure.
    boost::asio::awaitable<bool> Write(std::string_view bytes) { return tls.Write(bytes); }
    // The same without a coroutine (TlsSocket::WriteThen).
    void WriteThen(std::string_view bytes, TlsSocket::WriteDone done) {
        tls.WriteThen(bytes, std::move(done));
    }
    // Reads up to kReadSize plaintext bytes into Buffer(), waiting when none are at hand.
    boost::asio::awaitable<ReadResult> Read() { return tls.Read(buffer.get(), kReadSize); }
    // Ends the wait under way and every later one (they report failure): the connection is
    // done with.
    void Cancel() { tls.Cancel(); }
    // Whether the peer has closed a kept connection (looked at without waiting).
    bool PeerClosed();

    // Whether the endpoint chose HTTP/2 by ALPN (after the handshake).
    bool Multiplexed();

    char* Buffer() { return buffer.get(); }
    boost::asio::ip::tcp::socket& Socket() { return tls.Socket(); }
    SSL* Session() { return tls.Native(); }
    long VerifyResult() { return SSL_get_verify_result(tls.Native()); }

    const std::string destination;  // connect name and address
    const int socket;
    Clock::time_point idleSince{};
    bool sessionSaved = false;

  private:
    TlsSocket tls;
    std::unique_ptr<char[]> buffer{new char[kReadSize]};
};

}  // namespace lumora
