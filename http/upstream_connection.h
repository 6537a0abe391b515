#pragma once
// One TLS connection to an endpoint, driven by OpenSSL directly: it sends straight to the
// non-blocking socket, and decrypts what the event loop received for it. One receive takes in as
// many TLS records as have arrived (up to 64 KiB), where a TLS stream over a pair of memory
// buffers takes one record per receive and copies every byte twice more.
//
// The socket was made through upstream_sockets (so that a stop can wake the exchange using it)
// and is closed through it. Used only on the thread that runs its io_context.

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/openssl_handles.h"

namespace lumora {

class UpstreamConnection {
  public:
    using Clock = std::chrono::steady_clock;
    // Most plaintext bytes taken by one Read: one TLS record's worth.
    static constexpr std::size_t kReadSize = 16384;
    // Most bytes taken from the socket by one receive (several TLS records).
    static constexpr std::size_t kReceiveSize = 65536;

    // How a read ended when it brought no bytes.
    enum class End {
        None,       // bytes were read
        Closed,     // the server closed the TLS session (close_notify)
        Truncated,  // the connection ended without a close_notify
        Failed,     // a reset, a TLS error, or the wait was cancelled
    };
    struct ReadResult {
        std::size_t bytes = 0;
        End end = End::None;
    };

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
    boost::asio::awaitable<bool> Write(std::string_view bytes);
    // Reads up to kReadSize plaintext bytes into Buffer(), waiting when none are at hand.
    boost::asio::awaitable<ReadResult> Read();
    // Ends the wait under way and every later one (they report failure): the connection is
    // done with.
    void Cancel();
    // Whether the peer has closed a kept connection (looked at without waiting).
    bool PeerClosed();

    char* Buffer() { return buffer.get(); }
    SSL* Session() { return ssl.get(); }
    long VerifyResult() const { return SSL_get_verify_result(ssl.get()); }

    const std::string destination;  // connect name and address
    const int socket;
    Clock::time_point idleSince{};
    bool sessionSaved = false;

    // What the connection's BIO works on: the socket it sends to, and the received bytes that
    // OpenSSL has not taken yet.
    struct Transport {
        int socket = -1;
        std::unique_ptr<char[]> received{new char[kReceiveSize]};
        std::size_t begin = 0;
        std::size_t end = 0;
        bool ended = false;  // the peer closed its side
    };

  private:
    // Receives more bytes for OpenSSL (or waits until the socket can be written); false when
    // that failed or was cancelled.
    boost::asio::awaitable<bool> Wait(int sslError);

    boost::asio::ip::tcp::socket tcp;
    Transport transport;
    SslHandle ssl;
    std::unique_ptr<char[]> buffer{new char[kReadSize]};
    bool cancelled = false;
};

}  // namespace lumora
