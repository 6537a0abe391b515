#include "proxy/request_reader.h"

#include <boost/beast/http/error.hpp>
#include <boost/system/system_error.hpp>

#include "proxy/request_checks.h"

namespace lumora {

namespace http = boost::beast::http;

RequestReader::RequestReader(std::size_t headerLimit, std::uint64_t bodyLimit)
    : headerLimit(headerLimit) {
    parser.header_limit(static_cast<std::uint32_t>(headerLimit));
    parser.body_limit(bodyLimit);
}

RequestReader::Step RequestReader::Advance(boost::beast::flat_buffer& buffer) {
    if (status != 0) return Step::Refuse;
    boost::system::error_code error;
    if (!headDone) {
        const auto bytes = buffer.data();
        const std::string_view received(static_cast<const char*>(bytes.data()), bytes.size());
        started = started || !received.empty();
        const HeadScan scan = ScanRequestHead(received, headerLimit);
        if (scan.state == HeadScan::State::NeedMore) return Step::NeedMore;
        if (scan.state == HeadScan::State::Refused) {
            status = scan.status;
            return Step::Refuse;
        }
        buffer.consume(scan.start);
        // Only the head: the parser stops there, and nothing of the body is read before the
        // framing is known to be sound.
        const std::size_t used =
            parser.put(boost::asio::buffer(buffer.data().data(), scan.length), error);
        if (error || !parser.is_header_done()) {
            // The whole head was there, so no error here means the browser went away.
            status = error ? StatusForParseError(error) : 400;
            if (status == 0) status = 400;
            return Step::Refuse;
        }
        buffer.consume(used);
        headDone = true;
        status = CheckRequestFraming(parser.get());
        if (status != 0) return Step::Refuse;
    }
    if (!continueAsked) {
        continueAsked = true;
        if (WantsContinue(parser.get(), !parser.is_done())) return Step::SendContinue;
    }
    while (!parser.is_done()) {
        if (buffer.size() == 0) return Step::NeedMore;
        const std::size_t used = parser.put(buffer.data(), error);
        buffer.consume(used);
        if (error == http::error::need_more) return Step::NeedMore;
        if (error) {
            status = StatusForParseError(error);
            if (status == 0) throw boost::system::system_error(error);
            return Step::Refuse;
        }
        if (used == 0) return Step::NeedMore;
    }
    return Step::Ready;
}

boost::asio::awaitable<std::variant<BrowserRequest, int>> ReadRequest(
    boost::beast::flat_buffer& buffer, const RequestChannel& channel, std::size_t headerLimit,
    std::uint64_t bodyLimit) {
    using Phase = RequestChannel::Phase;
    constexpr std::size_t kReadSize = 16384;
    RequestReader reader(headerLimit, bodyLimit);
    channel.phase(Phase::Idle);
    bool headTimed = false;
    for (;;) {
        switch (reader.Advance(buffer)) {
            case RequestReader::Step::Ready:
                co_return reader.Take();
            case RequestReader::Step::Refuse:
                co_return reader.Status();
            case RequestReader::Step::SendContinue:
                channel.send(RequestReader::kContinue);
                continue;
            case RequestReader::Step::NeedMore:
                break;
        }
        if (reader.HeadDone()) {
            channel.phase(Phase::Body);
        } else if (reader.Started() && !headTimed) {
            // One limit for the whole head from its first byte: a head sent a byte at a time
            // does not extend it.
            channel.phase(Phase::Head);
            headTimed = true;
        }
        const std::size_t received = co_await channel.receive(buffer.prepare(kReadSize));
        buffer.commit(received);
    }
}

}  // namespace lumora
