#include "proxy/request_checks.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <vector>

#include "base/text.h"
#include "proxy/hop_by_hop.h"

namespace lumora {
namespace {

namespace http = boost::beast::http;

HeadScan Refuse(int status) {
    return HeadScan{.state = HeadScan::State::Refused, .status = status};
}

bool IsDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

HeadScan ScanRequestHead(std::string_view received, std::size_t limit) {
    std::size_t start = 0;
    while (received.substr(start, 2) == "\r\n") start += 2;
    const std::string_view head = received.substr(start);
    const std::size_t scanned = std::min(head.size(), limit);
    bool requestLine = true;
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < scanned; ++i) {
        const char c = head[i];
        if (c == '\0') return Refuse(400);
        if (c == '\r') {
            // A CR is only ever the first half of a line end.
            if (i + 1 < head.size() && head[i + 1] != '\n') return Refuse(400);
            continue;
        }
        if (c != '\n') continue;
        // A bare LF is a line end for some parsers and not for others: the two would disagree
        // on where the request ends.
        if (i == 0 || head[i - 1] != '\r') return Refuse(400);
        const std::string_view line = head.substr(lineStart, i - 1 - lineStart);
        if (requestLine) {
            if (const int status = RequestLineStatus(line); status != 0) return Refuse(status);
            requestLine = false;
        } else if (line.empty()) {
            return HeadScan{.state = HeadScan::State::Complete, .start = start, .length = i + 1};
        } else if (line.front() == ' ' || line.front() == '\t') {
            return Refuse(400);  // obsolete line folding
        }
        lineStart = i + 1;
    }
    if (head.size() >= limit) return Refuse(431);
    return HeadScan{.start = start};
}

int RequestLineStatus(std::string_view line) {
    std::vector<std::string_view> parts;
    for (std::size_t from = 0;;) {
        const std::size_t space = line.find(' ', from);
        parts.push_back(line.substr(from, space - from));
        if (space == std::string_view::npos) break;
        from = space + 1;
    }
    // "GET /path": a request of the protocol before versions were named.
    if (parts.size() == 2 && !parts[0].empty() && parts[1].starts_with('/')) return 505;
    if (parts.size() != 3 || !parts[2].starts_with("HTTP/")) return 0;
    const std::string_view version = parts[2].substr(5);
    if (version == "1.0" || version == "1.1") return 0;
    const std::size_t dot = version.find('.');
    const bool numbered = dot == std::string_view::npos ? IsDigits(version)
                                                        : IsDigits(version.substr(0, dot)) &&
                                                              IsDigits(version.substr(dot + 1));
    return numbered ? 505 : 0;
}

int StatusForParseError(const boost::system::error_code& error) {
    if (error.category() != http::make_error_code(http::error::end_of_stream).category()) {
        return 0;
    }
    switch (static_cast<http::error>(error.value())) {
        case http::error::end_of_stream:
        case http::error::partial_message:
        case http::error::need_more:
        case http::error::need_buffer:
        case http::error::stale_parser:
            return 0;
        case http::error::header_limit:
            return 431;
        case http::error::body_limit:
            return 413;
        default:
            return 400;
    }
}

int CheckRequestFraming(const BrowserRequest& request) {
    std::size_t hosts = 0;
    bool transferEncoded = false;
    bool lengthGiven = false;
    std::vector<std::string_view> codings;
    for (const auto& field : request) {
        const std::string_view name = field.name_string();
        if (EqualsIgnoreCase(name, "Host")) {
            ++hosts;
        } else if (EqualsIgnoreCase(name, "Content-Length")) {
            lengthGiven = true;
        } else if (EqualsIgnoreCase(name, "Transfer-Encoding")) {
            transferEncoded = true;
            const auto elements = FieldListElements(field.value());
            codings.insert(codings.end(), elements.begin(), elements.end());
        }
    }
    // Two hosts could send the request to one place and its rules to another. (A request
    // without Host names no whitelisted host and is answered 421 by the forwarding rules.)
    if (hosts > 1) return 400;
    if (!transferEncoded) return 0;
    // Either would leave the end of the body to the guess of each parser on the way.
    if (request.version() < 11 || lengthGiven || codings.empty()) return 400;
    const auto chunked = [](std::string_view coding) {
        return EqualsIgnoreCase(coding, "chunked");
    };
    const auto chunkedCount = std::count_if(codings.begin(), codings.end(), chunked);
    if (chunkedCount > 1 || (chunkedCount == 1 && !chunked(codings.back()))) return 400;
    if (static_cast<std::size_t>(chunkedCount) != codings.size()) return 501;
    return 0;
}

bool WantsContinue(const BrowserRequest& request, bool bodyToCome) {
    if (!bodyToCome || request.version() < 11) return false;
    for (const auto& field : request) {
        if (EqualsIgnoreCase(field.name_string(), "Expect") &&
            EqualsIgnoreCase(TrimBlanks(field.value()), "100-continue")) {
            return true;
        }
    }
    return false;
}

}  // namespace lumora
