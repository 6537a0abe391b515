#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/socket_control.h"

namespace lumora::platform {

// Linux refuses to bind a port that connections in TIME_WAIT still use unless SO_REUSEADDR is
// set; it still refuses while another socket listens there.
void AllowRebindAfterClose(boost::asio::ip::tcp::acceptor& acceptor) noexcept {
    boost::system::error_code ignored;
    acceptor.set_option(boost::asio::socket_base::reuse_address(true), ignored);
}

// Neither cancel nor close wakes a thread blocked in accept or read on Linux; shutdown does
// (accept then fails with EINVAL, read returns end of stream).
void InterruptSocket(boost::asio::ip::tcp::acceptor& acceptor) noexcept {
    if (acceptor.is_open()) ::shutdown(acceptor.native_handle(), SHUT_RDWR);
}

void InterruptSocket(boost::asio::ip::tcp::socket& socket) noexcept {
    if (socket.is_open()) ::shutdown(socket.native_handle(), SHUT_RDWR);
}

void InterruptSocket(SocketNumber socket) noexcept {
    ::shutdown(socket, SHUT_RDWR);
}

SocketNumber OpenSocket(int family, int type, int protocol) noexcept {
    const int socket = ::socket(family, type | SOCK_CLOEXEC, protocol);
    return socket < 0 ? kNoSocket : socket;
}

SocketNumber OpenTcpSocket(bool ipv6) noexcept {
    return OpenSocket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK, IPPROTO_TCP);
}

bool CloseSocket(SocketNumber socket) noexcept {
    return ::close(socket) == 0;
}

void TuneConnection(SocketNumber socket, std::chrono::seconds idle) noexcept {
    const int on = 1;
    const int seconds = static_cast<int>(idle.count());
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

// MSG_NOSIGNAL: a send to a socket that was shut down must not raise SIGPIPE in the whole
// process.
SendResult SendNow(SocketNumber socket, const void* data, std::size_t size) noexcept {
    const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
    return {.sent = sent,
            .retry = sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)};
}

bool PeerHasClosed(SocketNumber socket) noexcept {
    char byte = 0;
    const ssize_t peeked = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked > 0) return false;
    return peeked == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace lumora::platform
