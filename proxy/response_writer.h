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
#include "proxy/browser_answer.h"

namespace lumora {

// An answer that could not be completed after some of it reached the browser: the connection
// must end so the browser never takes a short body for a whole one. Already logged.
class AnswerCut : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A Content-Length value: decimal digits only; nullopt for anything else.
std::optional<std::uint64_t> ParseContentLength(std::string_view text);
// Statuses whose answers never carry a body: 1xx, 204 and 304.
bool IsBodylessStatus(int status);

class ResponseWriter : public BrowserAnswer {
  public:
    // Writes bytes to the browser, blocking; raises when the connection fails.
    using Sender = std::function<void(std::string_view bytes)>;
    // Whether more may be written now (BrowserAnswer::Ready).
    using ReadyCheck = std::function<bool(const std::function<void()>& resume)>;

    // keepAlive: whether the request asked to keep the connection; headRequest: the answer
    // carries no body whatever its head says; http10: the browser speaks HTTP/1.0 (no chunked
    // coding). Without `ready`, the writer is always ready.
    ResponseWriter(Sender send, bool keepAlive, bool headRequest, bool http10,
                   ReadyCheck ready = nullptr);

    void Head(int status, const HeaderList& headers) override;
    void Body(std::string_view bytes) override;
    void Flush() override;
    void Finish() override;
    void Complete(const HttpResponseData& response) override;
    bool Sent() const override { return sent; }
    void Discard() override;
    bool Ready(const std::function<void()>& resume) override { return !ready || ready(resume); }

    // Whether the connection may carry the next request after this answer.
    bool KeepAlive() const { return keepAlive; }
    // Whether the end of the connection marks the end of the body.
    bool DelimitedByClose() const { return framing == Framing::Close; }

  private:
    enum class Framing { None, Length, Chunked, Close };

    void Send(std::string_view bytes);

    Sender send;
    ReadyCheck ready;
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
