#include "http/upstream_head_checks.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"
#include "http/transfer.h"

namespace lumora {
namespace {

// tchar of the field-name grammar.
bool IsTokenCharacter(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

UpstreamError UnexpectedStatus(int status) {
    return UpstreamError(
        UpstreamFailure(UpstreamFailure::Kind::UnexpectedStatus, std::to_string(status)));
}

}  // namespace

void UpstreamHeadBudget::Add(std::string_view line) {
    bytes += line.size();
    if (line != "\r\n" && line != "\n" && !line.starts_with("HTTP/")) ++fields;
    if (bytes > kUpstreamHeadLimit)
        throw UpstreamError(UpstreamFailure(UpstreamFailure::Kind::HeadTooLarge));
    if (fields > kUpstreamFieldLimit)
        throw UpstreamError(UpstreamFailure(UpstreamFailure::Kind::TooManyFields));
}

bool BreaksFieldLine(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::optional<std::pair<std::string, std::string>> UpstreamField(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || line.empty()) return std::nullopt;
    // A continuation of the previous field would otherwise become a field of its own.
    if (line.front() == ' ' || line.front() == '\t') return std::nullopt;
    const std::string_view name = TrimBlanks(line.substr(0, colon));
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenCharacter)) {
        return std::nullopt;
    }
    const std::string_view value = TrimBlanks(line.substr(colon + 1));
    // Relayed to the browser, such a value would split its field.
    if (BreaksFieldLine(value)) return std::nullopt;
    return std::pair{std::string(name), std::string(value)};
}

int StatusOf(std::string_view statusLine) {
    const std::size_t space = statusLine.find(' ');
    if (space == std::string_view::npos || statusLine.size() < space + 4) return 0;
    int status = 0;
    const char* digits = statusLine.data() + space + 1;
    const auto [end, error] = std::from_chars(digits, digits + 3, status);
    return error == std::errc() && end == digits + 3 ? status : 0;
}

void CheckInterimStatus(int status) {
    if (status != 100 && status != 103) throw UnexpectedStatus(status);
}

void CheckFinalStatus(int status) {
    if (status < 200) throw UnexpectedStatus(status);
}

}  // namespace lumora
