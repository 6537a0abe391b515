#include <sys/socket.h>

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

}  // namespace lumora::platform
