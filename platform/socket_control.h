#pragma once
// Listener and connection socket behaviour that differs between operating systems.

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>

namespace lumora::platform {

// A socket as the operating system numbers it (what Asio and libcurl hold); kNoSocket is none.
using SocketNumber = boost::asio::ip::tcp::socket::native_handle_type;
inline constexpr SocketNumber kNoSocket = static_cast<SocketNumber>(-1);

// Lets an opened, not yet bound listener bind its address again right after an earlier
// listener on it was closed, while connections of that listener still wait out their close
// (TIME_WAIT). It never lets two listeners share an address. Errors are ignored.
void AllowRebindAfterClose(boost::asio::ip::tcp::acceptor& acceptor) noexcept;

// Makes a blocking accept (acceptor) or read/write (socket) on another thread fail at once,
// and every later one too. The descriptor stays open: its owner closes it when it is done with
// it, so the number can never be reused under the blocked thread. Errors are ignored. Safe to
// call while another thread is blocked on the same object.
void InterruptSocket(boost::asio::ip::tcp::acceptor& acceptor) noexcept;
void InterruptSocket(boost::asio::ip::tcp::socket& socket) noexcept;
void InterruptSocket(SocketNumber socket) noexcept;

// Makes a socket of the system's family, type and protocol numbers as libcurl hands them over,
// not inherited by programs this process starts. kNoSocket on failure.
SocketNumber OpenSocket(int family, int type, int protocol) noexcept;

// A non-blocking TCP socket for an IPv4 or an IPv6 peer, not inherited by programs this process
// starts. kNoSocket on failure.
SocketNumber OpenTcpSocket(bool ipv6) noexcept;

// Closes the socket; false when the system reports a failure (the number is gone either way).
bool CloseSocket(SocketNumber socket) noexcept;

// Sends each write at once (no coalescing delay) and has the system probe a connection that was
// idle for `idle`, and again every `idle`, so that a dead peer ends it. Errors are ignored.
void TuneConnection(SocketNumber socket, std::chrono::seconds idle) noexcept;

// One send on a non-blocking socket that never raises a broken-pipe signal in the process:
// `sent` is the bytes taken, or -1 on failure; `retry` tells a failure that a later try may
// not meet (the socket's buffer was full, or the call was interrupted).
struct SendResult {
    std::ptrdiff_t sent = 0;
    bool retry = false;
};
SendResult SendNow(SocketNumber socket, const void* data, std::size_t size) noexcept;

// Whether the peer has closed the connection or it failed: a look at the next byte, without
// taking it or waiting, finds the end of the stream or an error. False while nothing arrived.
bool PeerHasClosed(SocketNumber socket) noexcept;

}  // namespace lumora::platform
