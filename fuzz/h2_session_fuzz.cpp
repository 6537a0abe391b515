// HTTP/2 frames from a browser into the proxy's own HTTP/2 session, in the pieces a connection
// would deliver them. The session runs on an event loop as on a real connection; the browser's
// bytes come from memory, its frames go to a buffer, and the requests it forwards reach an
// upstream stand-in whose answer the request's path chooses (whole, large and paced by the
// stream's window, cut, failed, too short, with fields HTTP/2 forbids, or held until reset).
//
// Input: byte 0 holds options (bit 0: the output stalls now and then; bit 1: the proxy stops in
// the middle; bit 2: no connection preface is added), then the two bytes of Pieces().
//
// Properties:
// - every byte the session writes is a well-formed server frame: a known type with a length
//   within the default frame size, on the right stream, SETTINGS first, header blocks that
//   decode (HPACK) to a three-digit :status and lower-case fields with no line breaks and none
//   of the fields HTTP/2 forbids, nothing after a stream's end, a body no longer than its
//   content-length and as long when the stream ends, no push;
// - a connection that stops reading before the browser's bytes are used up, and one the proxy
//   stops, sends GOAWAY (unless the browser said GOAWAY first);
// - no request is forwarded for a host that the connection's certificate does not name, and
//   every forwarded request has an origin-form target;
// - streams reset by the browser before their answer bound the work: forwarded requests
//   dropped while the connection goes on are at most the reset budget plus the streams
//   answered (and those the session reset itself);
// - the session ends, with every forwarded request's work, once the browser's bytes end; the
//   "busy" notices alternate.

#include <nghttp2/nghttp2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "files/logger.h"
#include "fuzz/fuzz_support.h"
#include "http/transfer.h"
#include "proxy/forwarding_rules.h"
#include "proxy/http2_session.h"
#include "proxy/response_writer.h"

namespace {

namespace asio = boost::asio;
using lumora::BrowserAnswer;
using lumora::BrowserRequest;
using lumora::Http2Session;
using lumora::HttpResponseData;
using lumora::TlsSocket;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kFrameLimit = 16384;  // SETTINGS_MAX_FRAME_SIZE until a browser raises it

bool Named(const std::string& host) {
    static const std::set<std::string> names = {"store.steampowered.com", "steamcommunity.com",
                                                "help.steampowered.com"};
    return names.contains(host);
}

bool BreaksLine(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Everything one input shares: the loop, what went out, what the upstream stand-in saw.
struct Run {
    asio::io_context io;
    std::vector<std::string_view> pieces;
    std::size_t piece = 0;
    std::size_t offset = 0;
    bool stalls = false;
    bool stopMidway = false;
    bool stopped = false;   // the proxy's stop was asked
    bool readEnd = false;   // every byte of the browser was handed to the session
    bool readStop = false;  // the session's reading was ended
    std::weak_ptr<Http2Session> session;

    std::string output;
    std::size_t held = 0;  // bytes of `output` the stalled browser has not taken yet
    std::function<void()> outputResume;

    // The upstream stand-in.
    std::size_t forwarded = 0;
    int working = 0;
    struct Hold {
        const std::atomic<bool>* cancelled;
        asio::steady_timer* timer;
    };
    std::vector<Hold> holds;

    std::optional<bool> busy;

    // Takes what the browser has not taken yet, waking a session that waits for it.
    void Drain() {
        held = 0;
        if (outputResume) {
            auto resume = std::move(outputResume);
            outputResume = nullptr;
            asio::post(io, std::move(resume));
        }
    }
    // Held answers whose stream went while the connection was still read: the browser reset
    // them (or the session did, which its output shows).
    std::size_t resetWhileReading = 0;

    // Wakes held answers whose stream has gone.
    void WakeHolds(bool reading) {
        std::erase_if(holds, [&](const Hold& hold) {
            if (!*hold.cancelled) return false;
            if (reading) ++resetWhileReading;
            hold.timer->cancel();
            return true;
        });
    }
};

class MemoryLink : public Http2Session::Link {
  public:
    explicit MemoryLink(Run& run) : run(run) {}

    asio::any_io_executor Executor() override { return run.io.get_executor(); }

    asio::awaitable<TlsSocket::ReadResult> Read(char* into, std::size_t size) override {
        // Other work on the loop goes on between two reads, as between two packets.
        co_await asio::post(run.io, asio::use_awaitable);
        run.WakeHolds(true);
        run.Drain();
        if (run.readStop) co_return TlsSocket::ReadResult{.end = TlsSocket::End::Failed};
        if (run.piece == run.pieces.size()) {
            run.readEnd = true;
            co_return TlsSocket::ReadResult{.end = TlsSocket::End::Closed};
        }
        if (run.stopMidway && !run.stopped && run.piece == run.pieces.size() / 2) {
            run.stopped = true;
            asio::post(run.io, [weak = run.session] {
                if (const auto session = weak.lock()) session->Stop();
            });
        }
        const std::string_view piece = run.pieces[run.piece];
        const std::size_t count = std::min(size, piece.size() - run.offset);
        std::memcpy(into, piece.data() + run.offset, count);
        run.offset += count;
        if (run.offset == piece.size()) {
            ++run.piece;
            run.offset = 0;
        }
        co_return TlsSocket::ReadResult{.bytes = count};
    }

    void StopReading() override { run.readStop = true; }

    bool Ready(const std::function<void()>& resume) override {
        if (!run.stalls || run.held < 20000) return true;
        run.outputResume = resume;
        return false;
    }

    void Send(std::string_view bytes) override {
        run.output += bytes;
        run.held += bytes.size();
    }

    bool Names(const std::string& host) override { return Named(host); }

    HttpResponseData Refusal(int status) override {
        HttpResponseData response;
        response.StatusCode = status;
        response.Headers = {{"Content-Type", "text/plain; charset=utf-8"}};
        return response;
    }

    asio::awaitable<void> Forward(BrowserRequest& request, BrowserAnswer& answer) override;

  private:
    // Waits until the stream may take more, as an upstream transfer pauses.
    asio::awaitable<void> Paced(BrowserAnswer& answer) {
        asio::steady_timer timer(run.io, asio::steady_timer::time_point::max());
        auto woken = std::make_shared<bool>(false);
        while (!answer.Ready([woken, &timer] {
            *woken = true;
            timer.cancel();
        })) {
            if (!*woken) {
                boost::system::error_code ignored;
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            }
            *woken = false;
        }
        if (answer.Cancelled() != nullptr && *answer.Cancelled()) {
            throw lumora::TransferCancelled("cancelled");
        }
    }

    Run& run;
};

asio::awaitable<void> MemoryLink::Forward(BrowserRequest& request, BrowserAnswer& answer) {
    const std::string host = lumora::HostOf(request);
    LUMORA_FUZZ_CHECK(host.empty() || Named(host));
    LUMORA_FUZZ_CHECK(request.target().starts_with('/'));
    for (const auto& field : request) {
        LUMORA_FUZZ_CHECK(!BreaksLine(field.name_string()) && !BreaksLine(field.value()));
    }
    ++run.forwarded;
    ++run.working;
    struct Done {
        int& working;
        ~Done() { --working; }
    } done{run.working};

    const std::string_view target = request.target();
    const char kind = target.size() > 1 ? target[1] : 'a';
    const std::string method(request.method_string());
    // An answer to HEAD has its head only, as an upstream gives it.
    const bool head = request.method() == boost::beast::http::verb::head;
    const auto string = [](std::string_view text) { return std::string(text); };
    if (kind == 'b') {
        // A large answer of unknown length, paced by the stream's window.
        answer.Head(200, {{"Content-Type", "application/octet-stream"}, {"X-Method", method}});
        for (int part = 0; part < 20; ++part) {
            co_await Paced(answer);
            if (!head) answer.Body(std::string(16384, static_cast<char>('0' + part % 10)));
        }
        answer.Finish();
    } else if (kind == 'h') {
        // Held until the browser resets the stream or the connection ends.
        asio::steady_timer timer(run.io, asio::steady_timer::time_point::max());
        run.holds.push_back({answer.Cancelled(), &timer});
        boost::system::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        std::erase_if(run.holds, [&](const Run::Hold& hold) { return hold.timer == &timer; });
        throw lumora::TransferCancelled("cancelled");
    } else if (kind == 'c') {
        answer.Head(200, {{"Content-Length", "100000"}, {"X-Method", method}});
        answer.Body(std::string(3000, 'c'));
        answer.Flush();
        co_await Paced(answer);
        throw lumora::AnswerCut("upstream reset mid-body");
    } else if (kind == 'e') {
        throw std::runtime_error("upstream failed");
    } else if (kind == 'n' || kind == 'm') {
        answer.Head(kind == 'n' ? 204 : 304,
                    {{"Content-Length", "12"}, {"ETag", "\"x\""}, {"X-Method", method}});
        answer.Finish();
    } else if (kind == 's') {
        // Shorter than its length: Finish refuses it and the stream is reset.
        answer.Head(200, {{"Content-Length", "10"}, {"X-Method", method}});
        answer.Body("short");
        answer.Finish();
    } else if (kind == 'l') {
        answer.Head(200, {{"Content-Length", "3"}, {"X-Method", method}});
        answer.Body("longer");
        answer.Finish();
    } else if (kind == 'x') {
        // Fields an HTTP/1.1 upstream may send that HTTP/2 must not carry.
        answer.Head(200, {{"Connection", "close, X-Named-Hop"},
                          {"X-Named-Hop", "1"},
                          {"Keep-Alive", "timeout=5"},
                          {"Transfer-Encoding", "chunked"},
                          {"Upgrade", "h2c"},
                          {"Proxy-Connection", "keep-alive"},
                          {"TE", "trailers"},
                          {"Bad\r\nName", "v"},
                          {"X-Split", "a\r\nb"},
                          {"X-Nul", string(std::string_view("a\0b", 3))},
                          {":path", "/"},
                          {"", "empty"},
                          {"Set-Cookie", "a=1"},
                          {"Set-Cookie", "b=2"},
                          {"X-Mixed-Case", "Value"},
                          {"X-Method", method}});
        answer.Body("chunk");
        answer.Finish();
    } else if (kind == 'r') {
        answer.Complete(Refusal(503));
    } else {
        std::string body = "answer for " + std::string(target.substr(0, 64));
        body += std::string(request.body().size() % 5000, 'p');
        answer.Head(200, {{"Content-Type", "text/plain"},
                          {"Content-Length", std::to_string(body.size())},
                          {"X-Method", method}});
        co_await Paced(answer);
        if (!head) answer.Body(body.substr(0, body.size() / 2));
        answer.Flush();
        co_await Paced(answer);
        if (!head) answer.Body(body.substr(body.size() / 2));
        answer.Finish();
    }
}

struct InflaterFree {
    void operator()(nghttp2_hd_inflater* inflater) const { nghttp2_hd_inflate_del(inflater); }
};

std::uint32_t Number(std::string_view bytes, std::size_t at, std::size_t count) {
    std::uint32_t value = 0;
    for (std::size_t index = 0; index < count; ++index) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + index]);
    }
    return value;
}

// What the session's frames said, for the properties about the connection as a whole.
struct Written {
    bool goaway = false;
    std::set<std::int32_t> ended;  // END_STREAM sent
    std::set<std::int32_t> reset;  // RST_STREAM sent
};

// Reads the session's output as a browser would and checks every frame.
// A stream's answer is bodyless for 204, 304 and a HEAD request (the upstream stand-in names the
// request's method in "x-method").
Written CheckOutput(std::string_view bytes) {
    nghttp2_hd_inflater* raw = nullptr;
    if (nghttp2_hd_inflate_new(&raw) != 0) std::abort();
    const std::unique_ptr<nghttp2_hd_inflater, InflaterFree> inflater(raw);
    struct StreamState {
        bool head = false;
        bool closed = false;
        bool bodyless = false;
        std::optional<std::uint64_t> length;
        std::uint64_t body = 0;
    };
    std::map<std::int32_t, StreamState> streams;
    Written written;
    std::int32_t goawayLast = 0x7fffffff;
    std::int32_t continuing = 0;  // stream whose header block goes on, 0: none
    std::string block;
    bool first = true;

    const auto decode = [&](std::int32_t id) {
        StreamState& stream = streams[id];
        LUMORA_FUZZ_CHECK(!stream.head);  // no trailers, no second head
        stream.head = true;
        std::string_view rest = block;
        bool firstField = true;
        int status = 0;
        bool head = false;
        while (true) {
            nghttp2_nv field{};
            int flags = 0;
            const ssize_t used = nghttp2_hd_inflate_hd2(
                inflater.get(), &field, &flags, reinterpret_cast<const std::uint8_t*>(rest.data()),
                rest.size(), 1);
            LUMORA_FUZZ_CHECK(used >= 0);
            rest.remove_prefix(static_cast<std::size_t>(used));
            if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
                const std::string_view name(reinterpret_cast<const char*>(field.name),
                                            field.namelen);
                const std::string_view value(reinterpret_cast<const char*>(field.value),
                                             field.valuelen);
                LUMORA_FUZZ_CHECK(!name.empty() && !BreaksLine(name) && !BreaksLine(value));
                if (firstField) {
                    LUMORA_FUZZ_CHECK(name == ":status" && value.size() == 3 &&
                                      value.find_first_not_of("0123456789") ==
                                          std::string_view::npos);
                    status = std::stoi(std::string(value));
                    LUMORA_FUZZ_CHECK(status >= 200);  // no interim answer here
                    firstField = false;
                    continue;
                }
                LUMORA_FUZZ_CHECK(!name.starts_with(':'));
                for (const char c : name) LUMORA_FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
                for (const std::string_view forbidden :
                     {"connection", "keep-alive", "proxy-connection", "transfer-encoding",
                      "upgrade", "te", "x-named-hop"}) {
                    LUMORA_FUZZ_CHECK(name != forbidden);
                }
                if (name == "x-method" && value == "HEAD") head = true;
                if (name == "content-length") {
                    LUMORA_FUZZ_CHECK(!stream.length.has_value());
                    stream.length = std::stoull(std::string(value));
                }
            }
            if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
                nghttp2_hd_inflate_end_headers(inflater.get());
                break;
            }
            if (used == 0 && (flags & NGHTTP2_HD_INFLATE_EMIT) == 0) break;
        }
        LUMORA_FUZZ_CHECK(rest.empty() && !firstField);
        stream.bodyless = status == 204 || status == 304 || head;
        if (status == 204 || status == 304) LUMORA_FUZZ_CHECK(!stream.length.has_value());
        block.clear();
    };
    const auto end = [&](std::int32_t id) {
        StreamState& stream = streams[id];
        stream.closed = true;
        written.ended.insert(id);
        if (stream.bodyless) {
            LUMORA_FUZZ_CHECK(stream.body == 0);
        } else if (stream.length) {
            LUMORA_FUZZ_CHECK(stream.body == *stream.length);
        }
    };

    std::size_t at = 0;
    while (at < bytes.size()) {
        LUMORA_FUZZ_CHECK(bytes.size() - at >= 9);  // whole frames only
        const std::uint32_t length = Number(bytes, at, 3);
        const auto type = static_cast<std::uint8_t>(bytes[at + 3]);
        const auto flags = static_cast<std::uint8_t>(bytes[at + 4]);
        const std::uint32_t rawId = Number(bytes, at + 5, 4);
        LUMORA_FUZZ_CHECK((rawId & 0x80000000u) == 0);
        const auto id = static_cast<std::int32_t>(rawId);
        LUMORA_FUZZ_CHECK(length <= kFrameLimit && bytes.size() - at - 9 >= length);
        const std::string_view payload = bytes.substr(at + 9, length);
        at += 9 + length;
        if (first) {
            LUMORA_FUZZ_CHECK(type == NGHTTP2_SETTINGS && (flags & NGHTTP2_FLAG_ACK) == 0);
            first = false;
        }
        LUMORA_FUZZ_CHECK(continuing == 0 || type == NGHTTP2_CONTINUATION);
        switch (type) {
            case NGHTTP2_DATA: {
                LUMORA_FUZZ_CHECK(id > 0 && id % 2 == 1 && (flags & NGHTTP2_FLAG_PADDED) == 0);
                StreamState& stream = streams[id];
                LUMORA_FUZZ_CHECK(stream.head && !stream.closed);
                stream.body += length;
                LUMORA_FUZZ_CHECK(!stream.bodyless || length == 0);
                if (stream.length) LUMORA_FUZZ_CHECK(stream.body <= *stream.length);
                if ((flags & NGHTTP2_FLAG_END_STREAM) != 0) end(id);
                break;
            }
            case NGHTTP2_HEADERS:
                LUMORA_FUZZ_CHECK(id > 0 && id % 2 == 1 && !streams[id].closed);
                LUMORA_FUZZ_CHECK((flags & (NGHTTP2_FLAG_PADDED | NGHTTP2_FLAG_PRIORITY)) == 0);
                block.assign(payload);
                if ((flags & NGHTTP2_FLAG_END_HEADERS) != 0) {
                    decode(id);
                } else {
                    continuing = id;
                }
                if ((flags & NGHTTP2_FLAG_END_STREAM) != 0) {
                    // Applies once the block is whole; this session never continues one with
                    // END_STREAM, and a continued block is checked when it ends.
                    LUMORA_FUZZ_CHECK(continuing == 0);
                    end(id);
                }
                break;
            case NGHTTP2_CONTINUATION:
                LUMORA_FUZZ_CHECK(continuing != 0 && id == continuing);
                block.append(payload);
                if ((flags & NGHTTP2_FLAG_END_HEADERS) != 0) {
                    decode(id);
                    continuing = 0;
                }
                break;
            case NGHTTP2_RST_STREAM:
                LUMORA_FUZZ_CHECK(id > 0 && length == 4);
                streams[id].closed = true;
                written.reset.insert(id);
                break;
            case NGHTTP2_SETTINGS:
                LUMORA_FUZZ_CHECK(id == 0 && length % 6 == 0);
                if ((flags & NGHTTP2_FLAG_ACK) != 0) LUMORA_FUZZ_CHECK(length == 0);
                break;
            case NGHTTP2_PING:
                // Only answers: this side never asks.
                LUMORA_FUZZ_CHECK(id == 0 && length == 8 && (flags & NGHTTP2_FLAG_ACK) != 0);
                break;
            case NGHTTP2_GOAWAY: {
                LUMORA_FUZZ_CHECK(id == 0 && length >= 8);
                const auto last = static_cast<std::int32_t>(Number(payload, 0, 4) & 0x7fffffff);
                LUMORA_FUZZ_CHECK(last <= goawayLast);
                goawayLast = last;
                written.goaway = true;
                break;
            }
            case NGHTTP2_WINDOW_UPDATE:
                LUMORA_FUZZ_CHECK(length == 4 && (Number(payload, 0, 4) & 0x7fffffff) != 0);
                break;
            default:
                // PRIORITY, PUSH_PROMISE and unknown types are never sent.
                LUMORA_FUZZ_CHECK(false);
        }
    }
    LUMORA_FUZZ_CHECK(continuing == 0);
    return written;
}

// Whether the browser's bytes hold a GOAWAY frame where nghttp2 reads frames.
bool BrowserSaysGoaway(std::string_view bytes) {
    if (!bytes.starts_with(kPreface)) return false;
    std::size_t at = kPreface.size();
    while (bytes.size() - at >= 9) {
        if (bytes[at + 3] == NGHTTP2_GOAWAY) return true;
        at += 9 + Number(bytes, at, 3);
        if (at > bytes.size()) break;
    }
    return false;
}

lumora::Logger& TheLogger() {
    static lumora::Logger* logger = [] {
        static lumora::fuzz::ScratchFolder folder;
        ::setenv("LOCALAPPDATA", (folder.Path() / "data").c_str(), 1);
        return new lumora::Logger;
    }();
    return *logger;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    lumora::Logger& logger = TheLogger();
    if (size < 1) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto options = static_cast<unsigned char>(input[0]);
    std::string bytes;
    std::string_view whole;
    std::vector<std::string_view> pieces = lumora::fuzz::Pieces(input.substr(1), whole);
    if ((options & 4) == 0 && !whole.starts_with(kPreface)) {
        // The browser's bytes begin with the preface, then what the input holds, cut the same.
        bytes = std::string(kPreface) + std::string(whole);
        std::vector<std::string_view> moved;
        moved.push_back(std::string_view(bytes).substr(0, kPreface.size()));
        for (const std::string_view piece : pieces) {
            moved.push_back(std::string_view(bytes).substr(
                kPreface.size() + static_cast<std::size_t>(piece.data() - whole.data()),
                piece.size()));
        }
        pieces = std::move(moved);
        whole = bytes;
    }

    Run run;
    run.pieces = pieces;
    run.stalls = (options & 1) != 0;
    run.stopMidway = (options & 2) != 0;
    const std::atomic<bool> stopping{false};
    auto session = std::make_shared<Http2Session>(
        std::make_unique<MemoryLink>(run), logger, stopping, [&run](bool busy) {
            LUMORA_FUZZ_CHECK(!run.busy.has_value() || !busy || !*run.busy);
            run.busy = busy;
        });
    run.session = session;

    bool ended = false;
    asio::co_spawn(run.io, session->Run(), [&](const std::exception_ptr& error) {
        LUMORA_FUZZ_CHECK(error == nullptr);
        ended = true;
    });
    while (!ended) {
        const std::size_t handled = run.io.poll();
        if (ended) break;
        // The browser takes what is waiting; held answers of closed streams end.
        const bool waiting = run.outputResume != nullptr;
        run.Drain();
        run.WakeHolds(false);
        if (handled == 0 && !waiting) {
            run.io.restart();
            if (run.io.poll() == 0) {
                std::fprintf(stderr, "the session waits for nothing that can come\n");
                std::abort();
            }
        }
        run.io.restart();
    }
    run.io.restart();
    run.io.poll();
    LUMORA_FUZZ_CHECK(run.working == 0);

    const Written written = CheckOutput(run.output);
    const bool browserGoaway = BrowserSaysGoaway(whole);
    if (run.stopped || (!run.readEnd && !run.readStop)) {
        LUMORA_FUZZ_CHECK(written.goaway || browserGoaway);
    }
    // Every stream the browser resets before its answer is complete spends the budget, every
    // stream answered whole earns one back: so many forwarded requests can be dropped by
    // the browser while the connection goes on, and no more.
    LUMORA_FUZZ_CHECK(run.resetWhileReading <=
                      Http2Session::kResetBudget + written.ended.size() + written.reset.size());
    return 0;
}
