#pragma once
// What an upstream answer's head may hold before any of it is passed to a browser: field lines
// that could split or end a browser's head are dropped, a head that would not fit a browser's
// limits or that switches to another protocol ends the transfer as an upstream failure. Pure;
// safe on any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lumora {

// Most bytes and field lines of all the heads of one upstream answer (interim ones included).
inline constexpr std::size_t kUpstreamHeadLimit = 65536;
inline constexpr std::size_t kUpstreamFieldLimit = 256;

// Counts the head lines of one upstream answer as they arrive.
class UpstreamHeadBudget {
  public:
    // Adds one received line (status line, field line or blank line, with its line end).
    // Raises UpstreamError past 64 KiB or past 256 field lines.
    void Add(std::string_view line);

  private:
    std::size_t bytes = 0;
    std::size_t fields = 0;
};

// Whether `text` holds a CR, LF or NUL: inside a field line, a CR or LF would end the field (or
// the head) early and NUL is read as an end by some parsers, so the rest would become fields of
// its own.
bool BreaksFieldLine(std::string_view text);

// The (name, value) of a received field line, blanks around both trimmed; nullopt for a line
// that is dropped: no ":", a continuation line (starting with a blank), a name that is not a
// token, or a value holding CR, LF or NUL.
std::optional<std::pair<std::string, std::string>> UpstreamField(std::string_view line);

// The status code of a status line ("HTTP/1.1 204 No Content"); 0 when there is none.
int StatusOf(std::string_view statusLine);

// Raises UpstreamError for an interim status other than 100 and 103 (101 among them: the proxy
// never asks to switch protocols).
void CheckInterimStatus(int status);
// Raises UpstreamError when the answer that ends the head is not a final one (below 200).
void CheckFinalStatus(int status);

}  // namespace lumora
