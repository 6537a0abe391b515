#pragma once
// Reads one HTTP/1.1 answer from the bytes of an upstream connection as they arrive: the head
// line by line (interim 1xx answers skipped, field lines checked as upstream_head_checks says),
// then the body by its framing (none, Content-Length, chunked, or up to the connection's end),
// chunked coding removed. Pure: no I/O, no clock; safe on any thread for distinct objects.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "http/http_records.h"
#include "http/upstream_failure.h"
#include "http/upstream_head_checks.h"

namespace lumora {

// A protocol fault of the upstream answer: not an HTTP answer (NotHttp) or a broken framing
// (ReceiveBroken).
class UpstreamProtocolError : public std::exception {
  public:
    explicit UpstreamProtocolError(UpstreamFailure::Kind kind) : kind(kind) {}
    const char* what() const noexcept override { return "upstream protocol error"; }
    UpstreamFailure::Kind kind;
};

class UpstreamResponseParser {
  public:
    enum class Stage { Head, Body, Done };

    // `bodyless`: the answer has no body whatever its head says (the request was HEAD).
    explicit UpstreamResponseParser(bool bodyless) : bodyless(bodyless) {}

    // Takes head bytes from the front of `input` (removing what it used) up to the end of the
    // final head; then Stage() is Body or Done and Status()/TakeHeaders() hold the final head.
    // Raises UpstreamError (head limits, an unexpected interim status) or
    // UpstreamProtocolError (no HTTP/1.x status line, a bad Content-Length).
    void ReadHead(std::string_view& input);

    // Takes body bytes from the front of `input`, passing the body's bytes to `piece` (any
    // number of calls, never empty). Stops at the end of the answer (Stage Done) or of
    // `input`. Raises UpstreamProtocolError for a malformed chunked coding.
    template <typename Piece>
    void ReadBody(std::string_view& input, Piece&& piece) {
        while (!input.empty() && stage == Stage::Body) {
            const std::string_view bytes = NextBodyBytes(input);
            if (!bytes.empty()) piece(bytes);
        }
    }

    // The connection ended (a clean close) while the answer was being read: true when that
    // ends a body delimited by the close; false when the answer is incomplete.
    bool EndOfInput();

    Stage CurrentStage() const { return stage; }
    int Status() const { return status; }
    HeaderList TakeHeaders() { return std::move(headers); }
    // Whether any byte of an answer arrived.
    bool Started() const { return started; }
    // Whether the connection can carry another request once this answer is Done.
    bool KeepsConnection() const { return keepAlive && framing != Framing::UntilClose; }

  private:
    enum class Framing { None, Length, Chunked, UntilClose };
    enum class ChunkState { Size, Data, DataEnd, Trailer };

    void HeadLine(std::string_view line);
    void EndOfHead();
    std::string_view NextBodyBytes(std::string_view& input);
    // One line of the chunked coding's framing (size or trailer), or false when incomplete.
    bool TakeLine(std::string_view& input, std::string_view& line);
    void ChunkSize(std::string_view line);

    bool bodyless;
    Stage stage = Stage::Head;
    bool started = false;
    bool atHeadStart = true;  // the next head line is a status line
    std::string pending;      // an unfinished line
    bool lineHeld = false;    // the last line taken lies in `pending`
    UpstreamHeadBudget budget;
    int status = 0;
    bool http10 = false;
    HeaderList headers;
    bool keepAlive = true;
    Framing framing = Framing::None;
    std::uint64_t remaining = 0;  // of the body (Length) or of the current chunk (Data)
    ChunkState chunk = ChunkState::Size;
};

}  // namespace lumora
