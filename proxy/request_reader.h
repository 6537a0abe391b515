#pragma once
// Reads one browser request out of a connection's receive buffer: the head is checked as bytes
// before the parser sees it, then parsed and its framing checked before any of the body is
// read; "100 Continue" is asked for when the browser waits for it. The reader does no I/O of
// its own (ReadRequest below drives it over a connection), so the bytes of a following
// pipelined request stay in the buffer for the next reader.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <functional>
#include <string_view>
#include <variant>

#include "proxy/forwarding_rules.h"

namespace lumora {

class RequestReader {
  public:
    enum class Step {
        NeedMore,      // append more received bytes to the buffer, then Advance again
        SendContinue,  // write kContinue to the browser, then Advance again
        Ready,         // Take the request
        Refuse,        // answer Status() and close the connection
    };
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

    RequestReader(std::size_t headerLimit, std::uint64_t bodyLimit);

    // Parses what `buffer` holds, consuming the bytes it used. Raises
    // boost::system::system_error only for errors that are not the request's fault.
    Step Advance(boost::beast::flat_buffer& buffer);

    // Whether some byte of the request has arrived (its head is then on the clock).
    bool Started() const { return started; }
    // Whether the head is read and accepted (the body is being read).
    bool HeadDone() const { return headDone; }
    // The answer status after Refuse.
    int Status() const { return status; }
    // The request after Ready (body complete, chunked coding removed).
    BrowserRequest Take() { return parser.release(); }

  private:
    std::size_t headerLimit;
    boost::beast::http::request_parser<boost::beast::http::string_body> parser;
    bool started = false;
    bool headDone = false;
    bool continueAsked = false;
    int status = 0;
};

// What reading one request needs from its connection (on the connection's event loop).
struct RequestChannel {
    // Reads some bytes; raises when the connection fails or ends.
    std::function<boost::asio::awaitable<std::size_t>(boost::asio::mutable_buffer)> receive;
    // Queues bytes for the browser; raises when the connection has failed.
    std::function<void(std::string_view)> send;
    // The phase whose time limit applies from now: called with Idle before anything arrived,
    // Head once when the first byte came, Body before every read of the body.
    enum class Phase { Idle, Head, Body };
    std::function<void(Phase)> phase;
};

// Reads the next request, or the status to refuse it with. Raises what the channel raises.
boost::asio::awaitable<std::variant<BrowserRequest, int>> ReadRequest(
    boost::beast::flat_buffer& buffer, const RequestChannel& channel, std::size_t headerLimit,
    std::uint64_t bodyLimit);

}  // namespace lumora
