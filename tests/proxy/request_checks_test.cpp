// The checks a browser request passes before it is read further: the head as bytes, the
// request line's version, the parser's errors and the body's framing.

#include "proxy/request_checks.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstring>

#include "proxy/request_reader.h"

namespace lumora {
namespace {

namespace http = boost::beast::http;
using State = HeadScan::State;

TEST(RequestChecksTest, HeadBytesAreCompleteIncompleteOrRefused) {
    struct Case {
        const char* name;
        std::string bytes;
        State state;
        int status;
        std::size_t length;
    };
    const std::string head = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    const Case cases[] = {
        {"whole head", head, State::Complete, 0, head.size()},
        {"head and the next request", head + "GET /next", State::Complete, 0, head.size()},
        {"empty line before the head", "\r\n" + head, State::Complete, 0, head.size()},
        {"half a head", "GET / HTTP/1.1\r\nHo", State::NeedMore, 0, 0},
        {"CR at the very end", "GET / HTTP/1.1\r", State::NeedMore, 0, 0},
        {"nothing yet", "", State::NeedMore, 0, 0},
        {"bare LF ends a field", "GET / HTTP/1.1\r\nHost: a\n\r\n", State::Refused, 400, 0},
        {"bare LF ends the request line", "GET / HTTP/1.1\nHost: a\r\n\r\n", State::Refused, 400,
         0},
        {"LF only", "GET / HTTP/1.1\n\n", State::Refused, 400, 0},
        {"bare CR inside a value", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", State::Refused, 400, 0},
        {"NUL in a value", std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 27), State::Refused,
         400, 0},
        {"NUL in the target", std::string("GET /\0 HTTP/1.1\r\n", 17), State::Refused, 400, 0},
        {"folded field", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", State::Refused, 400, 0},
        {"HTTP/0.9 request", "GET /\r\n", State::Refused, 505, 0},
        {"HTTP/2.0 line, head unfinished", "GET / HTTP/2.0\r\n", State::Refused, 505, 0},
        {"head over the limit", "GET / HTTP/1.1\r\nX: " + std::string(200, 'a'), State::Refused,
         431, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HeadScan scan = ScanRequestHead(c.bytes, 100);
        EXPECT_EQ(scan.state, c.state);
        EXPECT_EQ(scan.status, c.status);
        if (c.state == State::Complete) {
            EXPECT_EQ(scan.length, c.length);
            EXPECT_EQ(c.bytes.substr(scan.start, scan.length), head);
        }
    }
    // The limit counts the blank line too.
    EXPECT_EQ(ScanRequestHead(head, head.size()).state, State::Complete);
    EXPECT_EQ(ScanRequestHead(head, head.size() - 1).status, 431);
}

TEST(RequestChecksTest, OnlyHttp1VersionsAreServed) {
    const std::pair<const char*, int> cases[] = {
        {"GET / HTTP/1.1", 0},       {"GET / HTTP/1.0", 0},    {"GET / HTTP/0.9", 505},
        {"GET / HTTP/2.0", 505},     {"GET / HTTP/3", 505},    {"GET / HTTP/1.2", 505},
        {"PRI * HTTP/2.0", 505},     {"GET /index.html", 505}, {"HELLO WORLD", 0},
        {"GET / HTTP/1.1 extra", 0}, {"GET / http/1.1", 0},    {"GET / HTTP/x.y", 0},
    };
    for (const auto& [line, status] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(RequestLineStatus(line), status);
    }
}

TEST(RequestChecksTest, ParserErrorsMapToAnswersOrToASilentClose) {
    const std::pair<boost::system::error_code, int> cases[] = {
        {http::error::header_limit, 431},
        {http::error::body_limit, 413},
        {http::error::bad_content_length, 400},
        {http::error::multiple_content_length, 400},
        {http::error::bad_transfer_encoding, 400},
        {http::error::bad_chunk, 400},
        {http::error::bad_field, 400},
        {http::error::bad_version, 400},
        {http::error::end_of_stream, 0},
        {http::error::partial_message, 0},
        {boost::asio::error::connection_reset, 0},
        {boost::asio::error::eof, 0},
    };
    for (const auto& [error, status] : cases) {
        SCOPED_TRACE(error.message());
        EXPECT_EQ(StatusForParseError(error), status);
    }
}

// Reads the request out of `bytes` as the proxy does; returns the step it ends on.
RequestReader::Step Read(const std::string& bytes, RequestReader& reader,
                         boost::beast::flat_buffer& buffer) {
    auto space = buffer.prepare(bytes.size());
    std::memcpy(space.data(), bytes.data(), bytes.size());
    buffer.commit(bytes.size());
    auto step = reader.Advance(buffer);
    if (step == RequestReader::Step::SendContinue) step = reader.Advance(buffer);
    return step;
}

TEST(RequestChecksTest, BodyFramingIsEitherSoundOrRefused) {
    struct Case {
        const char* name;
        std::string fields;
        int status;  // 0: read
    };
    const Case cases[] = {
        {"length", "Host: a\r\nContent-Length: 3\r\n", 0},
        {"chunked", "Host: a\r\nTransfer-Encoding: chunked\r\n", 0},
        {"chunked, any case", "Host: a\r\nTransfer-Encoding: Chunked\r\n", 0},
        {"same length twice", "Host: a\r\nContent-Length: 3\r\nContent-Length: 3\r\n", 0},
        {"length and chunked", "Host: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n",
         400},
        {"chunked and length", "Host: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n",
         400},
        {"other coding and length", "Host: a\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n",
         400},
        {"differing lengths", "Host: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n", 400},
        {"length list", "Host: a\r\nContent-Length: 3, 4\r\n", 400},
        {"signed length", "Host: a\r\nContent-Length: +3\r\n", 400},
        {"hex length", "Host: a\r\nContent-Length: 0x3\r\n", 400},
        {"negative length", "Host: a\r\nContent-Length: -1\r\n", 400},
        {"length too large", "Host: a\r\nContent-Length: 99999999999999999999999\r\n", 400},
        {"chunked then identity", "Host: a\r\nTransfer-Encoding: chunked, identity\r\n", 400},
        {"chunked twice", "Host: a\r\nTransfer-Encoding: chunked, chunked\r\n", 400},
        {"chunked in two fields",
         "Host: a\r\nTransfer-Encoding: chunked\r\n"
         "Transfer-Encoding: chunked\r\n",
         400},
        {"empty coding", "Host: a\r\nTransfer-Encoding: \r\n", 400},
        {"space before the colon", "Host: a\r\nTransfer-Encoding : chunked\r\n", 400},
        {"gzip", "Host: a\r\nTransfer-Encoding: gzip\r\n", 501},
        {"gzip then chunked", "Host: a\r\nTransfer-Encoding: gzip, chunked\r\n", 501},
        {"identity", "Host: a\r\nTransfer-Encoding: identity\r\n", 501},
        {"no host (left to the whitelist)", "Content-Length: 3\r\n", 0},
        {"two hosts", "Host: a\r\nHost: b\r\nContent-Length: 3\r\n", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestReader reader(8192, 1024);
        boost::beast::flat_buffer buffer;
        const std::string body =
            c.fields.find("hunked") != std::string::npos ? "3\r\nabc\r\n0\r\n\r\n" : "abc";
        const auto step = Read("POST / HTTP/1.1\r\n" + c.fields + "\r\n" + body, reader, buffer);
        if (c.status == 0) {
            ASSERT_EQ(step, RequestReader::Step::Ready);
            EXPECT_EQ(reader.Take().body(), "abc");
            EXPECT_EQ(buffer.size(), 0u);
        } else {
            ASSERT_EQ(step, RequestReader::Step::Refuse);
            EXPECT_EQ(reader.Status(), c.status);
        }
    }
}

TEST(RequestChecksTest, ReaderHandlesVersionsLimitsAndTheContinueHandshake) {
    {
        SCOPED_TRACE("HTTP/1.0 with a transfer coding");
        RequestReader reader(8192, 1024);
        boost::beast::flat_buffer buffer;
        EXPECT_EQ(
            Read("POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", reader, buffer),
            RequestReader::Step::Refuse);
        EXPECT_EQ(reader.Status(), 400);
    }
    {
        SCOPED_TRACE("HTTP/1.0 without Host is fine");
        RequestReader reader(8192, 1024);
        boost::beast::flat_buffer buffer;
        EXPECT_EQ(Read("GET / HTTP/1.0\r\n\r\n", reader, buffer), RequestReader::Step::Ready);
    }
    const std::pair<std::string, int> limits[] = {
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1025\r\n\r\n", 413},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n401\r\n", 413},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", 431},
    };
    for (const auto& [bytes, status] : limits) {
        SCOPED_TRACE(bytes.substr(0, 60));
        RequestReader reader(8192, 1024);
        boost::beast::flat_buffer buffer;
        EXPECT_EQ(Read(bytes, reader, buffer), RequestReader::Step::Refuse);
        EXPECT_EQ(reader.Status(), status);
    }
    {
        SCOPED_TRACE("100-continue: asked once, after the head, before the body");
        RequestReader reader(8192, 1024);
        boost::beast::flat_buffer buffer;
        const std::string head =
            "PUT / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n";
        auto space = buffer.prepare(head.size());
        std::memcpy(space.data(), head.data(), head.size());
        buffer.commit(head.size());
        EXPECT_EQ(reader.Advance(buffer), RequestReader::Step::SendContinue);
        EXPECT_EQ(reader.Advance(buffer), RequestReader::Step::NeedMore);
        EXPECT_EQ(Read("abc", reader, buffer), RequestReader::Step::Ready);
        EXPECT_EQ(reader.Take().body(), "abc");
    }
    const std::string noContinue[] = {
        "GET / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n\r\n",
        "PUT / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc",
    };
    for (const auto& bytes : noContinue) {
        SCOPED_TRACE(bytes);
        RequestReader reader(8192, 1024);
        boost::beast::flat_buffer buffer;
        auto space = buffer.prepare(bytes.size());
        std::memcpy(space.data(), bytes.data(), bytes.size());
        buffer.commit(bytes.size());
        EXPECT_EQ(reader.Advance(buffer), RequestReader::Step::Ready);
    }
}

}  // namespace
}  // namespace lumora
