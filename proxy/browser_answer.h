#pragma once
// The browser's side of one forwarded answer, as the forwarding rules produce it: the head,
// the body in pieces, its end. An HTTP/1.1 connection frames it on the connection itself
// (ResponseWriter); an HTTP/2 stream sends it as frames of its stream (Http2Session).

#include <atomic>
#include <functional>
#include <string_view>

#include "http/http_records.h"

namespace lumora {

class BrowserAnswer {
  public:
    virtual ~BrowserAnswer() = default;

    // The answer's head: status and fields in order (hop-by-hop fields are dropped; an upstream
    // Content-Length is kept for framing). Raises std::invalid_argument for a status outside
    // 100-999. Held back until Body, Flush or Finish.
    virtual void Head(int status, const HeaderList& headers) = 0;
    // The next body piece. Bytes beyond a declared length, or any bytes for a bodyless answer,
    // raise std::invalid_argument.
    virtual void Body(std::string_view bytes) = 0;
    // Sends a head (and body) that is still held back.
    virtual void Flush() = 0;
    // Ends the answer. Raises std::runtime_error when fewer bytes came than the declared
    // length (the answer must then be cut).
    virtual void Finish() = 0;
    // A whole answer made here (locally generated): head and body with their length.
    virtual void Complete(const HttpResponseData& response) = 0;
    // Whether some byte of this answer has gone towards the browser.
    virtual bool Sent() const = 0;
    // Drops a head that was given but not yet sent, so another answer can be given instead.
    virtual void Discard() = 0;
    // Whether the next body piece may be given now. When not, `resume` is called later on the
    // loop (never from inside a call of the producer's own), once there is room or the answer
    // is no longer wanted.
    virtual bool Ready(const std::function<void()>& resume) = 0;
    // A flag that turns true when nobody waits for this answer any more (the browser cancelled
    // it), or null.
    virtual const std::atomic<bool>* Cancelled() const { return nullptr; }
};

}  // namespace lumora
