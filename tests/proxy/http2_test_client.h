#pragma once
// A test browser that speaks HTTP/2 to the proxy: nghttp2 in the client role over a blocking TLS
// connection (ALPN "h2"), plus raw frames for the misbehaviour a real browser never shows.

#include <nghttp2/nghttp2.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "http/http_records.h"
#include "tests/support/test_ca.h"

namespace lumora::test {

class Http2Client {
  public:
    struct Answer {
        int status = 0;
        HeaderList headers;
        std::string body;
        bool closed = false;
        std::uint32_t error = 0;  // RST_STREAM code when reset
    };

    Http2Client(const TestCertificateAuthority& ca, unsigned short port,
                std::string serverName = "store.steampowered.com");
    ~Http2Client();

    // The protocol the proxy chose ("h2" expected).
    std::string Protocol();
    // Sends a request (not yet flushed); returns its stream id.
    std::int32_t Request(std::string_view method, std::string_view authority, std::string_view path,
                         const HeaderList& fields = {}, std::string_view body = {});
    void Reset(std::int32_t stream);
    // Writes bytes as they are (after what nghttp2 has queued).
    void SendRaw(std::string_view bytes);
    // Exchanges frames until `done` holds (true) or the connection ends (done's last verdict).
    bool RunUntil(const std::function<bool()>& done);
    bool RunUntilAnswered(std::int32_t stream) {
        return RunUntil([&] { return answers[stream].closed; });
    }
    // Reads frames without nghttp2 until the proxy ends the connection, noting its GOAWAY (for
    // connections that were fed raw frames nghttp2 knows nothing of).
    void ReadRawUntilEnd();

    std::map<std::int32_t, Answer> answers;
    bool goaway = false;
    std::uint32_t goawayCode = 0;
    std::int32_t goawayLastStream = -1;
    bool ended = false;

    // A frame header: length, type, flags, stream.
    static std::string Frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream,
                             std::string_view payload);
    // A header block (HPACK without Huffman or indexing) for GET of `path` at `authority`.
    static std::string GetBlock(std::string_view authority, std::string_view path);

  private:
    void Flush();
    static int OnHeader(nghttp2_session*, const nghttp2_frame*, const std::uint8_t*, std::size_t,
                        const std::uint8_t*, std::size_t, std::uint8_t, void*);
    static int OnData(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*,
                      std::size_t, void*);
    static int OnFrame(nghttp2_session*, const nghttp2_frame*, void*);
    static int OnClose(nghttp2_session*, std::int32_t, std::uint32_t, void*);

    boost::asio::io_context io;
    std::shared_ptr<boost::asio::ssl::context> context;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream;
    nghttp2_session* session = nullptr;
    struct Upload {
        std::string bytes;
        std::size_t sent = 0;
    };
    static ssize_t ReadUpload(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t,
                              std::uint32_t*, nghttp2_data_source*, void*);
    std::list<Upload> uploads;
};

}  // namespace lumora::test
