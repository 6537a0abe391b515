// Reading an upstream answer as it arrives: heads (interim answers skipped), the body by each
// framing, whether the connection can carry another request, and the faults that end the
// exchange. Every case is fed whole and one byte at a time, with the same outcome.

#include "upstream/upstream_response_parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/transfer.h"

namespace lumora {
namespace {

struct Outcome {
    int status = 0;
    HeaderList headers{};
    std::string body{};
    bool complete = false;  // the answer ended (after the connection closed, where that ends it)
    bool keeps = false;
    std::optional<UpstreamFailure::Kind> fault{};
};

Outcome Parse(const std::string& wire, bool bodyless, std::size_t piece) {
    Outcome outcome;
    UpstreamResponseParser parser(bodyless);
    try {
        for (std::size_t at = 0; at < wire.size(); at += piece) {
            std::string_view input = std::string_view(wire).substr(at, piece);
            if (parser.CurrentStage() == UpstreamResponseParser::Stage::Head) {
                parser.ReadHead(input);
                if (parser.CurrentStage() != UpstreamResponseParser::Stage::Head) {
                    outcome.status = parser.Status();
                    outcome.headers = parser.TakeHeaders();
                }
            }
            parser.ReadBody(input, [&](std::string_view bytes) {
                EXPECT_FALSE(bytes.empty());
                outcome.body.append(bytes);
            });
            if (parser.CurrentStage() == UpstreamResponseParser::Stage::Done) break;
        }
        outcome.complete =
            parser.CurrentStage() == UpstreamResponseParser::Stage::Done ||
            (parser.CurrentStage() == UpstreamResponseParser::Stage::Body && parser.EndOfInput());
        outcome.keeps = parser.KeepsConnection();
    } catch (const UpstreamProtocolError& error) {
        outcome.fault = error.kind;
    } catch (const UpstreamError& error) {
        outcome.fault = error.Failure().kind;
    }
    return outcome;
}

struct Case {
    const char* name;
    std::string wire;
    bool bodyless = false;
    Outcome expected{};
};

TEST(UpstreamResponseParserTest, ReadsEachFramingAndKnowsWhetherTheConnectionStaysOpen) {
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::vector<Case> cases = {
        {"length",
         ok + "Content-Length: 5\r\n\r\nhello",
         false,
         {200, {{"Content-Length", "5"}}, "hello", true, true}},
        {"length repeated alike",
         ok + "Content-Length: 2, 2\r\nContent-Length: 2\r\n\r\nhi",
         false,
         {200, {{"Content-Length", "2, 2"}, {"Content-Length", "2"}}, "hi", true, true}},
        {"chunked with extension and trailer",
         ok + "Transfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n6\r\n world\r\n0\r\nX-T: "
              "1\r\n\r\n",
         false,
         {200, {{"Transfer-Encoding", "chunked"}}, "hello world", true, true}},
        {"chunked upper-case size, LF line ends",
         "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\nA\n0123456789\n0\n\n",
         false,
         {200, {{"Transfer-Encoding", "chunked"}}, "0123456789", true, true}},
        {"chunked wins over a length",
         ok + "Content-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
         false,
         {200, {{"Content-Length", "99"}, {"Transfer-Encoding", "chunked"}}, "hi", true, true}},
        {"another coding last: up to the close",
         ok + "Transfer-Encoding: chunked, gzip\r\n\r\nzz",
         false,
         {200, {{"Transfer-Encoding", "chunked, gzip"}}, "zz", true, false}},
        {"no length: up to the close",
         ok + "\r\nuntil the end",
         false,
         {200, {}, "until the end", true, false}},
        {"interim answers skipped",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + ok +
             "Content-Length: 0\r\n\r\n",
         false,
         {200, {{"Content-Length", "0"}}, "", true, true}},
        {"HEAD keeps the length, has no body",
         ok + "Content-Length: 1234\r\n\r\n",
         true,
         {200, {{"Content-Length", "1234"}}, "", true, true}},
        {"204 has no body",
         "HTTP/1.1 204 No Content\r\nContent-Length: 3\r\n\r\n",
         false,
         {204, {{"Content-Length", "3"}}, "", true, true}},
        {"304 has no body", "HTTP/1.1 304 Not Modified\r\n\r\n", false, {304, {}, "", true, true}},
        {"server closes after this answer",
         ok + "Connection: close\r\nContent-Length: 1\r\n\r\nx",
         false,
         {200, {{"Connection", "close"}, {"Content-Length", "1"}}, "x", true, false}},
        {"HTTP/1.0 closes unless asked to keep",
         "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx",
         false,
         {200, {{"Content-Length", "1"}}, "x", true, false}},
        {"HTTP/1.0 asked to keep",
         "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 1\r\n\r\nx",
         false,
         {200, {{"Connection", "Keep-Alive"}, {"Content-Length", "1"}}, "x", true, true}},
        {"bad field lines dropped, others kept",
         ok + "X-A: 1\r\n folded\r\nno colon\r\nBad Name: 2\r\nContent-Length: 0\r\n\r\n",
         false,
         {200, {{"X-A", "1"}, {"Content-Length", "0"}}, "", true, true}},
        {"short body",
         ok + "Content-Length: 10\r\n\r\nhello",
         false,
         {200, {{"Content-Length", "10"}}, "hello", false, true}},
        {"chunked cut before its last chunk",
         ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
         false,
         {200, {{"Transfer-Encoding", "chunked"}}, "hello", false, true}},
    };
    for (const Case& c : cases) {
        for (const std::size_t piece : {c.wire.size(), std::size_t{1}}) {
            SCOPED_TRACE(std::string(c.name) + (piece == 1 ? ", byte by byte" : ", whole"));
            const Outcome got = Parse(c.wire, c.bodyless, piece);
            EXPECT_EQ(got.fault, std::nullopt);
            EXPECT_EQ(got.status, c.expected.status);
            EXPECT_EQ(got.headers, c.expected.headers);
            EXPECT_EQ(got.body, c.expected.body);
            EXPECT_EQ(got.complete, c.expected.complete);
            if (got.complete) {
                EXPECT_EQ(got.keeps, c.expected.keeps);
            }
        }
    }
}

TEST(UpstreamResponseParserTest, MalformedAnswersAreFaults) {
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::vector<Case> cases = {
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, {.fault = UpstreamFailure::Kind::NotHttp}},
        {"HTTP/2 status line",
         "HTTP/2 200\r\n\r\n",
         false,
         {.fault = UpstreamFailure::Kind::NotHttp}},
        {"status without digits",
         "HTTP/1.1 OK\r\n\r\n",
         false,
         {.fault = UpstreamFailure::Kind::NotHttp}},
        {"NUL in a field",
         std::string(ok).append("X-Nul: a\0b\r\n\r\n", 14),
         false,
         {.fault = UpstreamFailure::Kind::NotHttp}},
        {"length not a number",
         ok + "Content-Length: 12abc\r\n\r\n",
         false,
         {.fault = UpstreamFailure::Kind::NotHttp}},
        {"lengths that differ",
         ok + "Content-Length: 5, 6\r\n\r\nhello",
         false,
         {.fault = UpstreamFailure::Kind::NotHttp}},
        {"negative length",
         ok + "Content-Length: -1\r\n\r\n",
         false,
         {.fault = UpstreamFailure::Kind::NotHttp}},
        {"chunk size not hex",
         ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
         false,
         {.fault = UpstreamFailure::Kind::ReceiveBroken}},
        {"chunk size overflows",
         ok + "Transfer-Encoding: chunked\r\n\r\n11111111111111111\r\n",
         false,
         {.fault = UpstreamFailure::Kind::ReceiveBroken}},
        {"chunk longer than its size",
         ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nhello\r\n",
         false,
         {.fault = UpstreamFailure::Kind::ReceiveBroken}},
        {"endless chunk size line",
         ok + "Transfer-Encoding: chunked\r\n\r\n1;" + std::string(5000, 'x'),
         false,
         {.fault = UpstreamFailure::Kind::ReceiveBroken}},
        {"chunk size line over the limit, ended",
         ok + "Transfer-Encoding: chunked\r\n\r\n1;" + std::string(5000, 'x') +
             "\r\nX\r\n0\r\n\r\n",
         false,
         {.fault = UpstreamFailure::Kind::ReceiveBroken}},
        {"trailer line over the limit",
         ok + "Transfer-Encoding: chunked\r\n\r\n1\r\nX\r\n0\r\nX-T: " + std::string(5000, 't') +
             "\r\n\r\n",
         false,
         {.fault = UpstreamFailure::Kind::ReceiveBroken}},
        {"unexpected interim status",
         "HTTP/1.1 101 Switching Protocols\r\n\r\n",
         false,
         {.fault = UpstreamFailure::Kind::UnexpectedStatus}},
        {"endless head line",
         ok + "X-Long: " + std::string(70 * 1024, 'l'),
         false,
         {.fault = UpstreamFailure::Kind::HeadTooLarge}},
    };
    for (const Case& c : cases) {
        for (const std::size_t piece : {c.wire.size(), std::size_t{1}}) {
            SCOPED_TRACE(std::string(c.name) + (piece == 1 ? ", byte by byte" : ", whole"));
            EXPECT_EQ(Parse(c.wire, c.bodyless, piece).fault, c.expected.fault);
        }
    }
}

}  // namespace
}  // namespace lumora
