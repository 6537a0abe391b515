#pragma once
// One HTTP/2 connection to an endpoint that chose "h2" by ALPN: many exchanges of the loop run
// on it at once, each as a stream of its own. nghttp2 (client role) does the framing, HPACK and
// flow control on the connection's event loop. What a stream receives waits in the stream until
// its exchange passes it on; only then is the flow-control window opened again, so a stream
// never holds more than kStreamWindow bytes and a browser that reads slowly slows its stream
// upstream instead of making the proxy buffer the answer.
//
// Filed by the loop's UpstreamClient under its place while it takes new streams. It ends when
// the peer or the network ends it, when it was idle for UpstreamClient::kMaxIdleAge, or with
// the client. Used only on the thread that runs its io_context; held by shared pointer (its
// reader and its pending writes keep it alive).

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http_records.h"
#include "http/nghttp2_handles.h"
#include "http/upstream_head_checks.h"
#include "upstream/upstream_connection.h"

namespace lumora {

class UpstreamClient;

class UpstreamH2Connection : public std::enable_shared_from_this<UpstreamH2Connection> {
  public:
    using Clock = std::chrono::steady_clock;
    // Flow-control windows for what the endpoint sends: per stream, and for the connection.
    static constexpr std::uint32_t kStreamWindow = 1U << 20;
    static constexpr std::uint32_t kConnectionWindow = 16U << 20;
    // Most streams at once on one connection, whatever the peer allows.
    static constexpr std::uint32_t kMaxStreams = 100;

    // One exchange's stream: its answer as it arrives and how the stream ended.
    struct Stream {
        std::int32_t id = 0;
        int status = 0;
        HeaderList headers{};
        UpstreamHeadBudget budget{};
        bool headComplete = false;
        // Answer bytes received and not yet taken by the exchange.
        std::string body{};
        std::size_t taken = 0;
        bool ended = false;            // the whole answer arrived (END_STREAM)
        bool closed = false;           // the stream is gone (ended, reset, or the connection ended)
        std::uint32_t closeCode = 0;   // HTTP/2 error code of a reset
        bool connectionLost = false;   // closed because the connection ended
        bool answered = false;         // some of the answer arrived
        std::exception_ptr failure{};  // a head that may not be passed on
        // The request's body (valid while the exchange runs) and how much of it went out.
        std::string_view requestBody{};
        std::size_t sent = 0;
        bool abandoned = false;  // the exchange is gone
        // Tells the exchange that something happened to the stream.
        std::function<void()> wake{};

        std::size_t Held() const { return body.size() - taken; }
    };

    // Takes over `connection` (handshake done, "h2" chosen). Its socket is filed under this
    // connection and `stop` (upstream_sockets), so that a stopping owner wakes every stream.
    UpstreamH2Connection(UpstreamClient& client, std::unique_ptr<UpstreamConnection> connection,
                         const std::atomic<bool>* stop);
    ~UpstreamH2Connection();
    UpstreamH2Connection(const UpstreamH2Connection&) = delete;
    UpstreamH2Connection& operator=(const UpstreamH2Connection&) = delete;

    // Sends the connection preface and settings and starts reading. Raises std::bad_alloc when
    // nghttp2 cannot make its session.
    void Start();

    // Whether a new stream may start now: the connection is alive, no GOAWAY went either way,
    // and fewer streams are open than the peer allows (and kMaxStreams).
    bool Accepts() const;
    bool Alive() const { return !dead; }
    bool Idle() const { return streams.empty(); }
    std::size_t Streams() const { return streams.size(); }
    Clock::time_point IdleSince() const { return idleSince; }
    const std::string& Destination() const { return connection->destination; }

    // Starts a stream with the request's pseudo-fields and fields (names in lower case) and
    // `body` (which must stay valid until the stream is released). Null when the connection
    // does not take it.
    std::shared_ptr<Stream> Open(const std::vector<std::pair<std::string, std::string>>& fields,
                                 std::string_view body, std::function<void()> wake);
    // The exchange passed `bytes` of the stream's held answer on: they leave the stream and
    // the endpoint may send as many more.
    void Consumed(Stream& stream, std::size_t bytes);
    // The exchange is done with the stream: a stream still open is reset (CANCEL), only it;
    // the connection goes on.
    void Release(Stream& stream);
    // Ends the connection (GOAWAY, then close) and every stream on it.
    void Close();
    // The client is gone: nothing more is reported to it.
    void Detach() { client = nullptr; }

  private:
    class Callbacks;

    void Flush();
    void Broken();
    void BecameIdle();
    boost::asio::awaitable<void> ReadLoop(std::shared_ptr<UpstreamH2Connection> self);

    UpstreamClient* client;
    std::unique_ptr<UpstreamConnection> connection;
    Nghttp2SessionHandle session;
    std::map<std::int32_t, std::shared_ptr<Stream>> streams;
    std::string batch;
    bool writing = false;
    bool closing = false;
    bool dead = false;
    Clock::time_point idleSince;
};

}  // namespace lumora
