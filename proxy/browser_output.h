#pragma once
// The bytes going to one browser connection, written in the background on the connection's
// event loop so that the loop never blocks on a slow browser. Pieces queued while a write is
// under way go out together in the next write (fewer TLS records and system calls). A producer
// that must not run ahead (an upstream transfer) asks Ready first and is resumed once the
// backlog has gone out.
//
// Used only on the loop's thread. Held by shared pointer: a write under way keeps the output
// and the connection (`owner`, which holds the stream) alive until it completes.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/tls_socket.h"

namespace lumora {

class BrowserOutput : public std::enable_shared_from_this<BrowserOutput> {
  public:
    using Stream = TlsSocket;
    // Most bytes queued behind a write under way before Ready says no.
    static constexpr std::size_t kBacklog = 65536;

    // `writing` is told true when a write starts and false when the output is idle again (the
    // connection's progress time limit runs only in between).
    BrowserOutput(Stream& stream, std::shared_ptr<void> owner,
                  std::function<void(bool writing)> writing);

    // Queues bytes for the browser. Raises the error of an earlier write that failed.
    void Send(std::string_view bytes);
    // Whether more may be queued now. When not, `resume` is called once the backlog has gone
    // out, or a write has failed (the next Send then raises).
    bool Ready(const std::function<void()>& resume);
    // Completes once everything queued is written; raises the error of a failed write.
    boost::asio::awaitable<void> Drain();

  private:
    void Write();
    void Written(const boost::system::error_code& error);

    Stream& stream;
    std::shared_ptr<void> owner;
    std::function<void(bool)> writing;
    std::string queued;
    std::string inFlight;
    bool busy = false;
    boost::system::error_code failure;
    std::function<void()> resume;
    // Drain waits on this timer; the end of the last write cancels it.
    boost::asio::steady_timer idle;
};

}  // namespace lumora
