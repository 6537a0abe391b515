#pragma once
// Listener and connection socket behaviour that differs between operating systems.

#include <boost/asio/ip/tcp.hpp>

namespace lumora::platform {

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

}  // namespace lumora::platform
