#include "upstream/upstream_response_parser.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/text.h"

namespace lumora {
namespace {

// Longest line of the chunked coding's framing (a size with its extensions, a trailer field).
constexpr std::size_t kChunkLineLimit = 4096;

std::string_view WithoutLineEnd(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

// The last element of a comma-separated field value.
std::string_view LastElement(std::string_view value) {
    const std::size_t comma = value.rfind(',');
    return TrimBlanks(comma == std::string_view::npos ? value : value.substr(comma + 1));
}

bool HasElement(std::string_view value, std::string_view element) {
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        if (EqualsIgnoreCase(TrimBlanks(value.substr(0, comma)), element)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// The body length of the answer's Content-Length fields: each may list the length more than
// once, and every listed value must be the same number.
std::uint64_t ContentLength(const HeaderList& headers) {
    std::optional<std::uint64_t> length;
    for (const auto& [name, value] : headers) {
        if (!EqualsIgnoreCase(name, "Content-Length")) continue;
        std::string_view rest = value;
        while (true) {
            const std::size_t comma = rest.find(',');
            const std::string_view element = TrimBlanks(rest.substr(0, comma));
            std::uint64_t parsed = 0;
            const auto [end, error] =
                std::from_chars(element.data(), element.data() + element.size(), parsed);
            if (element.empty() || error != std::errc() || end != element.data() + element.size() ||
                (length && *length != parsed)) {
                throw UpstreamProtocolError(UpstreamFailure::Kind::NotHttp);
            }
            length = parsed;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return length.value_or(0);
}

}  // namespace

void UpstreamResponseParser::ReadHead(std::string_view& input) {
    while (!input.empty() && stage == Stage::Head) {
        started = true;
        const std::size_t end = input.find('\n');
        if (end == std::string_view::npos) {
            pending.append(input);
            input = {};
            // A line that never ends counts against the head's limit as it grows.
            if (pending.size() > kUpstreamHeadLimit) budget.Add(pending);
            return;
        }
        std::string_view line = input.substr(0, end + 1);
        input.remove_prefix(end + 1);
        if (!pending.empty()) {
            pending.append(line);
            line = pending;
        }
        HeadLine(line);
        pending.clear();
    }
}

void UpstreamResponseParser::HeadLine(std::string_view line) {
    budget.Add(line);
    // A head with a NUL byte is malformed as a whole, not just the field that holds it.
    if (line.find('\0') != std::string_view::npos) {
        throw UpstreamProtocolError(UpstreamFailure::Kind::NotHttp);
    }
    if (atHeadStart) {
        status = line.starts_with("HTTP/1.") ? StatusOf(line) : 0;
        if (status == 0) throw UpstreamProtocolError(UpstreamFailure::Kind::NotHttp);
        http10 = line.starts_with("HTTP/1.0");
        headers.clear();
        atHeadStart = false;
    } else if (line == "\r\n" || line == "\n") {
        if (status < 200) {
            CheckInterimStatus(status);
            atHeadStart = true;  // an interim answer; the final one follows
        } else {
            EndOfHead();
        }
    } else if (auto field = UpstreamField(line)) {
        headers.push_back(std::move(*field));
    }
}

void UpstreamResponseParser::EndOfHead() {
    keepAlive = !http10;
    const std::string* transferCoding = nullptr;
    bool hasLength = false;
    for (const auto& [name, value] : headers) {
        if (EqualsIgnoreCase(name, "Connection")) {
            if (HasElement(value, "close")) keepAlive = false;
            if (http10 && HasElement(value, "keep-alive")) keepAlive = true;
        } else if (EqualsIgnoreCase(name, "Transfer-Encoding")) {
            transferCoding = &value;
        } else if (EqualsIgnoreCase(name, "Content-Length")) {
            hasLength = true;
        }
    }
    if (bodyless || status == 204 || status == 304) {
        framing = Framing::None;
    } else if (transferCoding != nullptr) {
        // A coding other than chunked last cannot be delimited but by the connection's end.
        framing = EqualsIgnoreCase(LastElement(*transferCoding), "chunked") ? Framing::Chunked
                                                                            : Framing::UntilClose;
    } else if (hasLength) {
        remaining = ContentLength(headers);
        framing = remaining == 0 ? Framing::None : Framing::Length;
    } else {
        framing = Framing::UntilClose;
    }
    stage = framing == Framing::None ? Stage::Done : Stage::Body;
}

std::string_view UpstreamResponseParser::NextBodyBytes(std::string_view& input) {
    auto take = [&input](std::uint64_t most) {
        const std::string_view bytes =
            input.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(most, input.size())));
        input.remove_prefix(bytes.size());
        return bytes;
    };
    switch (framing) {
        case Framing::UntilClose:
            return take(input.size());
        case Framing::Length: {
            const std::string_view bytes = take(remaining);
            remaining -= bytes.size();
            if (remaining == 0) stage = Stage::Done;
            return bytes;
        }
        case Framing::None:
            stage = Stage::Done;
            return {};
        case Framing::Chunked:
            break;
    }
    std::string_view line;
    switch (chunk) {
        case ChunkState::Size:
            if (TakeLine(input, line)) ChunkSize(line);
            return {};
        case ChunkState::Data: {
            const std::string_view bytes = take(remaining);
            remaining -= bytes.size();
            if (remaining == 0) chunk = ChunkState::DataEnd;
            return bytes;
        }
        case ChunkState::DataEnd:
            if (TakeLine(input, line)) {
                if (!line.empty())
                    throw UpstreamProtocolError(UpstreamFailure::Kind::ReceiveBroken);
                chunk = ChunkState::Size;
            }
            return {};
        case ChunkState::Trailer:
            // Trailer fields are not passed on; the empty line ends the answer.
            if (TakeLine(input, line) && line.empty()) stage = Stage::Done;
            return {};
    }
    return {};
}

bool UpstreamResponseParser::TakeLine(std::string_view& input, std::string_view& line) {
    if (lineHeld) {
        pending.clear();
        lineHeld = false;
    }
    const std::size_t end = input.find('\n');
    if (end == std::string_view::npos) {
        pending.append(input);
        input = {};
        if (pending.size() > kChunkLineLimit)
            throw UpstreamProtocolError(UpstreamFailure::Kind::ReceiveBroken);
        return false;
    }
    if (pending.empty()) {
        // The limit holds however the line arrived: whole in one read or over several.
        if (end + 1 > kChunkLineLimit)
            throw UpstreamProtocolError(UpstreamFailure::Kind::ReceiveBroken);
        line = WithoutLineEnd(input.substr(0, end + 1));
    } else {
        pending.append(input.substr(0, end + 1));
        if (pending.size() > kChunkLineLimit)
            throw UpstreamProtocolError(UpstreamFailure::Kind::ReceiveBroken);
        line = WithoutLineEnd(pending);
    }
    input.remove_prefix(end + 1);
    // `line` may point into `pending`: cleared by the next TakeLine, after the caller used it.
    lineHeld = !pending.empty();
    return true;
}

void UpstreamResponseParser::ChunkSize(std::string_view line) {
    std::uint64_t size = 0;
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
    if (error != std::errc() || end == line.data())
        throw UpstreamProtocolError(UpstreamFailure::Kind::ReceiveBroken);
    const std::string_view rest =
        TrimBlanks(std::string_view(end, line.data() + line.size() - end));
    if (!rest.empty() && rest.front() != ';')
        throw UpstreamProtocolError(UpstreamFailure::Kind::ReceiveBroken);
    if (size == 0) {
        chunk = ChunkState::Trailer;
    } else {
        remaining = size;
        chunk = ChunkState::Data;
    }
}

bool UpstreamResponseParser::EndOfInput() {
    if (stage == Stage::Body && framing == Framing::UntilClose) stage = Stage::Done;
    return stage == Stage::Done;
}

}  // namespace lumora
