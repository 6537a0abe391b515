// The answer side of an HTTP/2 stream: its head and body held until nghttp2 takes them for
// HEADERS and DATA frames as the browser's flow-control window allows, and a stream that is
// gone letting its upstream exchange know.

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "http/upstream_head_checks.h"
#include "proxy/hop_by_hop.h"
#include "proxy/http2_session.h"
#include "proxy/response_writer.h"

namespace lumora {

namespace http = boost::beast::http;

namespace {

std::string Lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

}  // namespace

void Http2Session::Stream::Head(int status, const HeaderList& headers) {
    if (status < 100 || status > 999) throw std::invalid_argument("invalid status code");
    fields.clear();
    fields.emplace_back(":status", std::to_string(status));
    std::vector<std::string> options;
    for (const auto& [name, value] : headers) {
        if (EqualsIgnoreCase(name, "Connection")) AddConnectionOptions(value, options);
    }
    std::optional<std::uint64_t> length;
    bool transferCoded = false;
    for (const auto& [name, value] : headers) {
        if (IsHopByHop(name, options)) {
            if (EqualsIgnoreCase(name, "Content-Length")) length = ParseContentLength(value);
            if (EqualsIgnoreCase(name, "Transfer-Encoding")) transferCoded = true;
            continue;
        }
        // HTTP/2 forbids upper-case names; a name that HTTP/2 reserves or that a line break
        // would spoil is not passed on.
        if (name.empty() || name.front() == ':' || BreaksFieldLine(name) ||
            BreaksFieldLine(value) || EqualsIgnoreCase(name, "Proxy-Connection")) {
            continue;
        }
        fields.emplace_back(Lower(name), value);
    }
    if (transferCoded) length.reset();
    const bool headRequest = request.method() == http::verb::head;
    bodyless = IsBodylessStatus(status) || headRequest;
    declared.reset();
    if (!IsBodylessStatus(status) && length) {
        fields.emplace_back("content-length", std::to_string(*length));
        if (!headRequest) declared = length;
    }
    written = 0;
}

void Http2Session::Stream::Body(std::string_view bytes) {
    if (closed) throw StreamGone();
    if (bytes.empty()) return;
    if (bodyless) throw std::invalid_argument("invalid response body");
    if (declared && bytes.size() > *declared - written) {
        throw std::invalid_argument("response body longer than its length");
    }
    if (!submitted) Submit();
    out += bytes;
    written += bytes.size();
    Resume();
}

void Http2Session::Stream::Flush() {
    if (closed) return;
    if (!submitted && !fields.empty()) Submit();
    owner.Pump();
}

void Http2Session::Stream::Finish() {
    if (closed) throw StreamGone();
    if (declared && written != *declared) {
        throw std::runtime_error("response body shorter than its length");
    }
    eof = true;
    if (!submitted) Submit();
    Resume();
    owner.Pump();
}

void Http2Session::Stream::Complete(const HttpResponseData& response) {
    HeaderList headers = response.Headers;
    headers.emplace_back("Content-Length", std::to_string(response.Body.size()));
    Head(response.StatusCode, headers);
    if (!bodyless) Body(response.Body);
    Finish();
}

bool Http2Session::Stream::Ready(const std::function<void()>& resumeWhenReady) {
    if (closed || out.size() - taken < kStreamBacklog) return true;
    resume = resumeWhenReady;
    return false;
}

void Http2Session::Stream::Submit() {
    submitted = true;
    std::vector<nghttp2_nv> list;
    list.reserve(fields.size());
    for (auto& [name, value] : fields) {
        list.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                        reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                        NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = this;
    provider.read_callback = &Stream::Read;
    if (bodyless) answered = true;
    if (nghttp2_submit_response(owner.session.get(), id, list.data(), list.size(),
                                bodyless ? nullptr : &provider) != 0) {
        Gone();
    }
}

void Http2Session::Stream::Resume() {
    if (deferred && submitted && !closed) {
        deferred = false;
        nghttp2_session_resume_data(owner.session.get(), id);
    }
}

void Http2Session::Stream::Gone() {
    closed = true;
    cancelled = true;
    ReleaseBody();
    out.clear();
    taken = 0;
    // A paused upstream exchange goes on and learns that its answer is not wanted.
    if (resume) {
        const auto go = std::move(resume);
        resume = nullptr;
        go();
    }
}

void Http2Session::Stream::ReleaseBody() {
    owner.bufferedBodies -= counted;
    counted = 0;
}

ssize_t Http2Session::Stream::Read(nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                                   std::size_t length, std::uint32_t* flags,
                                   nghttp2_data_source* source, void*) {
    Stream& stream = *static_cast<Stream*>(source->ptr);
    const std::size_t count = std::min(length, stream.out.size() - stream.taken);
    std::memcpy(buffer, stream.out.data() + stream.taken, count);
    stream.taken += count;
    if (stream.taken == stream.out.size()) {
        stream.out.clear();
        stream.taken = 0;
    } else if (stream.taken >= kStreamBacklog) {
        stream.out.erase(0, stream.taken);
        stream.taken = 0;
    }
    if (stream.taken == stream.out.size() && stream.eof) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        stream.answered = true;
    } else if (count == 0) {
        stream.deferred = true;
        return NGHTTP2_ERR_DEFERRED;
    }
    if (stream.resume && stream.out.size() - stream.taken < kStreamBacklog) {
        const auto go = std::move(stream.resume);
        stream.resume = nullptr;
        go();
    }
    return static_cast<ssize_t>(count);
}

}  // namespace lumora
