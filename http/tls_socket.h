#pragma once
// A TLS connection driven by OpenSSL directly on a non-blocking TCP socket of an event loop.
// Sends go straight to the socket (with MSG_NOSIGNAL: a send to a socket that was shut down
// must not raise SIGPIPE in the whole process). Receives go through the loop's reads into a
// buffer that OpenSSL decrypts from: one receive takes in every TLS record that has arrived, no
// byte is copied through a pair of memory buffers, and a wait needs no re-arming of the
// socket's registration (the loop's reads track readiness themselves).
//
// Used only on the thread that runs the socket's io_context.

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/openssl_handles.h"

namespace lumora {

class TlsSocket {
  public:
    // How a read ended when it brought no bytes.
    enum class End {
        None,       // bytes were read
        Closed,     // the peer closed the TLS session (close_notify)
        Truncated,  // the connection ended without a close_notify
        Failed,     // a reset, a TLS error, or the wait was cancelled
    };
    struct ReadResult {
        std::size_t bytes = 0;
        End end = End::None;
    };
    using WriteDone = std::function<void(const boost::system::error_code&)>;

    // Takes over `socket` with a new TLS session of `tls` (its role, client or server, is set
    // on Native() before the handshake); at most `receiveSize` bytes are taken from the socket
    // at once. Raises std::bad_alloc when OpenSSL cannot make the session.
    TlsSocket(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls,
              std::size_t receiveSize);
    TlsSocket(const TlsSocket&) = delete;
    TlsSocket& operator=(const TlsSocket&) = delete;

    boost::asio::ip::tcp::socket& Socket() { return tcp; }
    SSL* Native() { return ssl.get(); }

    // Completes the handshake; false on failure or cancellation.
    boost::asio::awaitable<bool> Handshake();
    // Sends all of `bytes`; false on failure or cancellation.
    boost::asio::awaitable<bool> Write(std::string_view bytes);
    // The same for a writer that is no coroutine: `done` is called on the loop once all of
    // `bytes` (which must stay valid until then) went out or the write failed, never from
    // inside this call.
    void WriteThen(std::string_view bytes, WriteDone done);
    // Reads up to `size` plaintext bytes, waiting when none are at hand.
    boost::asio::awaitable<ReadResult> Read(char* into, std::size_t size);
    // Sends a close_notify; the peer's is not awaited. Failures are ignored.
    boost::asio::awaitable<void> SendClose();
    // Ends the wait under way and every later one (they report failure).
    void Cancel();
    bool Cancelled() const { return cancelled; }
    // Whether bytes were received or decrypted that no read has taken yet.
    bool Holds() const;

    // What the session's BIO works on: the socket it sends to, and the received bytes that
    // OpenSSL has not taken yet.
    struct Transport {
        int socket = -1;
        std::unique_ptr<char[]> received;
        std::size_t size = 0;
        std::size_t begin = 0;
        std::size_t end = 0;
        bool ended = false;  // the peer closed its side
    };

  private:
    // Sends as much of `bytes` as the socket takes, dropping what went out from the front;
    // SSL_ERROR_NONE once all went, else the OpenSSL error that stopped it.
    int SendSome(std::string_view& bytes);
    // Receives more bytes for OpenSSL, or waits until the socket can be written, as OpenSSL's
    // error asks; false when that failed or was cancelled.
    boost::asio::awaitable<bool> Wait(int sslError);

    boost::asio::ip::tcp::socket tcp;
    Transport transport;
    SslHandle ssl;
    bool cancelled = false;
};

}  // namespace lumora
