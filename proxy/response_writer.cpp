#include "proxy/response_writer.h"

#include <boost/beast/http/status.hpp>
#include <charconv>
#include <ostream>
#include <stdexcept>

#include "base/text.h"
#include "proxy/hop_by_hop.h"

namespace lumora {
std::optional<std::uint64_t> ParseContentLength(std::string_view text) {
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return length;
}

bool IsBodylessStatus(int status) {
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

namespace {

void AppendField(std::string& head, std::string_view name, std::string_view value) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
}

}  // namespace

ResponseWriter::ResponseWriter(Sender send, bool keepAlive, bool headRequest, bool http10,
                               ReadyCheck ready)
    : send(std::move(send)),
      ready(std::move(ready)),
      keepAlive(keepAlive),
      headRequest(headRequest),
      http10(http10) {}

void ResponseWriter::Head(int status, const HeaderList& headers) {
    if (status < 100 || status > 999) throw std::invalid_argument("invalid status code");
    std::uint64_t length = 0;
    bool hasLength = false;
    bool transferCoded = false;
    std::string fields;
    std::vector<std::string> connectionOptions;
    for (const auto& [name, value] : headers) {
        if (EqualsIgnoreCase(name, "Connection")) AddConnectionOptions(value, connectionOptions);
    }
    for (const auto& [name, value] : headers) {
        if (!IsHopByHop(name, connectionOptions)) {
            AppendField(fields, name, value);
        } else if (EqualsIgnoreCase(name, "Content-Length")) {
            const auto parsed = ParseContentLength(value);
            hasLength = parsed.has_value();
            length = parsed.value_or(0);
        } else if (EqualsIgnoreCase(name, "Transfer-Encoding")) {
            transferCoded = true;
        }
    }
    // A length sent next to a transfer coding does not describe the bytes that arrive.
    if (transferCoded) hasLength = false;

    if (IsBodylessStatus(status)) {
        framing = Framing::None;
    } else if (headRequest) {
        // The answer to HEAD has no body but states the length a GET would have; a length of 0
        // would tell the browser something false about the resource.
        framing = Framing::None;
        AppendField(fields, "Content-Length", std::to_string(hasLength ? length : 0));
    } else if (hasLength) {
        framing = Framing::Length;
        declared = length;
        AppendField(fields, "Content-Length", std::to_string(length));
    } else if (!http10) {
        framing = Framing::Chunked;
        AppendField(fields, "Transfer-Encoding", "chunked");
    } else {
        framing = Framing::Close;
        keepAlive = false;
    }
    if (!keepAlive) AppendField(fields, "Connection", "close");

    const auto reason =
        boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(status));
    pending = "HTTP/1.1 ";
    pending += std::to_string(status);
    pending += ' ';
    pending.append(reason.data(), reason.size());
    pending += "\r\n";
    pending += fields;
    pending += "\r\n";
    written = 0;
}

void ResponseWriter::Body(std::string_view bytes) {
    if (bytes.empty()) return;
    switch (framing) {
        case Framing::None:
            throw std::invalid_argument("invalid response body");
        case Framing::Length:
            if (bytes.size() > declared - written) {
                throw std::invalid_argument("response body longer than its length");
            }
            [[fallthrough]];
        case Framing::Close:
            if (pending.empty()) {
                Send(bytes);
            } else {
                pending += bytes;
                Send(pending);
                pending.clear();
            }
            break;
        case Framing::Chunked: {
            char size[20];
            const auto end = std::to_chars(size, size + sizeof size, bytes.size(), 16).ptr;
            pending.append(size, end);
            pending += "\r\n";
            pending += bytes;
            pending += "\r\n";
            Send(pending);
            pending.clear();
            break;
        }
    }
    written += bytes.size();
}

void ResponseWriter::Flush() {
    if (!pending.empty()) {
        Send(pending);
        pending.clear();
    }
}

void ResponseWriter::Finish() {
    if (framing == Framing::Chunked) pending += "0\r\n\r\n";
    Flush();
    if (framing == Framing::Length && written != declared) {
        throw std::runtime_error("response body shorter than its length");
    }
}

void ResponseWriter::Complete(const HttpResponseData& response) {
    HeaderList headers = response.Headers;
    headers.emplace_back("Content-Length", std::to_string(response.Body.size()));
    Head(response.StatusCode, headers);
    Body(response.Body);
    Finish();
}

void ResponseWriter::Discard() {
    if (!sent) pending.clear();
}

void ResponseWriter::Send(std::string_view bytes) {
    sent = true;
    send(bytes);
}

}  // namespace lumora
