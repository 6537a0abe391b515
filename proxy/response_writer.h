#pragma once
// Writes one answer to a browser connection as it is produced: the head, then the body in
// pieces. The body is framed by the upstream's declared length when there is one; otherwise it
// goes chunked to an HTTP/1.1 browser and, for an HTTP/1.0 browser, is delimited by closing the
// connection. The head is held back until the first body bytes (one TLS record for both) or
// until the producer is about to wait (Flush), so it is never delayed by a slow body.

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "http/http_records.h"

namespace lumora {

// An answer that could not be completed after some of it reached the browser: the connection
// must end so the browser never takes a short body for a whole one. Already logged.
class AnswerCut : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class ResponseWriter {
  public:
    // Writes bytes to the browser, blocking; raises when the connection fails.
    using Sender = std::function<void(std::string_view bytes)>;

    // keepAlive: whether the request asked to keep the connection; headRequest: the answer
    // carries no body whatever its head says; http10: the browser speaks HTTP/1.0 (no chunked
    // coding).
    ResponseWriter(Sender send, bool keepAlive, bool headRequest, bool http10);

    // The answer's head: status and fields in order (hop-by-hop fields are dropped; an upstream
    // Content-Length is kept for framing). Raises std::invalid_argument for a status outside
    // 100-999. Held until Body, Flush or Finish.
    void Head(int status, const HeaderList& headers);
    // The next body piece. Bytes beyond a declared length, or any bytes for a bodyless answer,
    // raise std::invalid_argument.
    void Body(std::string_view bytes);
    // Sends a head that is still held back.
    void Flush();
    // Ends the answer: the held head, the last chunk. Raises std::runtime_error when fewer
    // bytes came than the declared length (the connection must then end).
    void Finish();
    // A whole answer made here (locally generated): head and body with their length.
    void Complete(const HttpResponseData& response);

    // Whether some byte of this answer has been written to the browser.
    bool Sent() const { return sent; }
    // Drops a head that was given but not yet sent, so another answer can be given instead.
    void Discard();
    // Whether the connection may carry the next request after this answer.
    bool KeepAlive() const { return keepAlive; }
    // Whether the end of the connection marks the end of the body.
    bool DelimitedByClose() const { return framing == Framing::Close; }

  private:
    enum class Framing { None, Length, Chunked, Close };

    void Send(std::string_view bytes);

    Sender send;
    bool keepAlive;
    bool headRequest;
    bool http10;
    Framing framing = Framing::None;
    std::string pending;  // the held-back head
    bool sent = false;
    std::uint64_t declared = 0;
    std::uint64_t written = 0;
};

}  // namespace lumora
