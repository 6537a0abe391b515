#pragma once
// The checks a browser request passes before it is read further or forwarded: the shape of its
// head as bytes (line ends, NUL, folding, size, protocol version), the parser's verdict, and
// the framing of its body (Content-Length, Transfer-Encoding, Host). Each failure has an
// answer status; the connection is closed after it. Pure functions; safe on any thread.

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string_view>

#include "proxy/forwarding_rules.h"

namespace lumora {

// What the bytes received so far say about the request head.
struct HeadScan {
    enum class State {
        NeedMore,  // no complete head yet and nothing wrong so far
        Complete,  // [start, start + length) is the head, its blank line included
        Refused,   // answer `status` and close
    };
    State state = State::NeedMore;
    // Empty lines before the request line (tolerated, as browsers may send one after a body).
    std::size_t start = 0;
    std::size_t length = 0;
    int status = 0;
};

// Looks at the received bytes of a request head. Refuses with 400 a NUL, a bare CR or LF, or
// a folded field line; with 505 a request line naming a protocol other than HTTP/1.x (or none,
// the HTTP/0.9 form) as soon as that line is complete; with 431 a head longer than `limit`
// bytes (its blank line included).
HeadScan ScanRequestHead(std::string_view received, std::size_t limit);

// The status for a request line (without its CRLF) that is not served: 505 for "HTTP/0.9" and
// any version other than HTTP/1.x, or for a line of just a method and a path (HTTP/0.9); 0 when
// the version is acceptable or the line is too malformed to tell (the parser refuses it then).
int RequestLineStatus(std::string_view line);

// The answer for an error of the HTTP parser: 431 over the head limit, 413 over the body limit,
// 400 for any other malformed input; 0 when the error is not the request's fault (the browser
// closed or the connection failed), which ends the connection without an answer.
int StatusForParseError(const boost::system::error_code& error);

// Checks a parsed head before its body is read: 400 for two Host fields, a Transfer-Encoding of an
// HTTP/1.0 request or next to Content-Length, an empty coding list, "chunked" twice or not last;
// 501 for any other transfer coding (the body could not be read); 0 when the request is well
// framed.
int CheckRequestFraming(const BrowserRequest& request);

// Whether the browser waits for "100 Continue" before it sends the body: an HTTP/1.1 request
// with "Expect: 100-continue" and a body to come.
bool WantsContinue(const BrowserRequest& request, bool bodyToCome);

}  // namespace lumora
