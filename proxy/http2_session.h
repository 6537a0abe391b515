#pragma once
// One browser connection that speaks HTTP/2 (ALPN "h2"): nghttp2 does the framing, HPACK and
// flow control on the connection's event loop; every stream is one request, forwarded by
// ProxyServer::Forward with the same rules as a request of an HTTP/1.1 connection, and its
// answer goes back as the stream's frames as it arrives. A stream's answer holds at most
// kStreamBacklog bytes that the browser has not taken yet (its flow-control window and the
// connection's output decide when they go); beyond that its upstream exchange pauses.
//
// Abuse ends the connection with GOAWAY: a browser that resets more streams than it lets be
// answered (kResetBudget), frame floods and unbounded CONTINUATION sequences (nghttp2's own
// limits). Header lists over ProxyServer::kHeaderLimit are answered 431, bodies over
// ProxyServer::kBodyLimit 413, and a stream for a host the connection's certificate does not
// name 421.
//
// Used only on the connection's loop. Held by shared pointer: the streams' coroutines keep it.

#include <nghttp2/nghttp2.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "files/logger.h"
#include "http/http_records.h"
#include "http/nghttp2_handles.h"
#include "http/tls_socket.h"
#include "proxy/browser_answer.h"
#include "proxy/browser_output.h"
#include "proxy/forwarding_rules.h"
#include "upstream/upstream_client.h"

namespace lumora {

class ProxyServer;

class Http2Session : public std::enable_shared_from_this<Http2Session> {
  public:
    static constexpr std::uint32_t kMaxConcurrentStreams = 100;
    static constexpr std::size_t kStreamBacklog = 65536;
    // Streams the browser may reset before their answer is complete, less one for every
    // stream answered completely (never more than this).
    static constexpr int kResetBudget = 200;

    // What the session needs of its connection and proxy. `busy` is told true when the first
    // stream starts being answered and false when the last one is done (the connection is
    // idle in between).
    struct Context {
        ProxyServer& proxy;
        TlsSocket& socket;
        BrowserOutput& output;
        UpstreamClient& upstream;
        Logger& logger;
        const std::atomic<bool>& stopping;
        std::function<void(bool busy)> busy;
    };

    // What the session does with its connection and its requests: read the browser's bytes,
    // queue frames for it, check a host against the connection's certificate, answer a request
    // locally or forward it. A connection of the proxy does this through its TLS socket, its
    // output and the proxy (Context); anything that holds the browser's bytes in memory can too.
    class Link {
      public:
        virtual ~Link() = default;
        // The executor the session's work runs on.
        virtual boost::asio::any_io_executor Executor() = 0;
        // As TlsSocket::Read.
        virtual boost::asio::awaitable<TlsSocket::ReadResult> Read(char* into,
                                                                   std::size_t size) = 0;
        // Ends the reading: the read under way and every later one end.
        virtual void StopReading() = 0;
        // As BrowserOutput::Ready and BrowserOutput::Send.
        virtual bool Ready(const std::function<void()>& resume) = 0;
        virtual void Send(std::string_view bytes) = 0;
        // Whether the connection's certificate names `host`.
        virtual bool Names(const std::string& host) = 0;
        // As ProxyServer::EmptyResponse and ProxyServer::Forward.
        virtual HttpResponseData Refusal(int status) = 0;
        virtual boost::asio::awaitable<void> Forward(BrowserRequest& request,
                                                     BrowserAnswer& answer) = 0;
    };

    explicit Http2Session(Context context);
    Http2Session(std::unique_ptr<Link> link, Logger& logger, const std::atomic<bool>& stopping,
                 std::function<void(bool busy)> busy);
    ~Http2Session();
    Http2Session(const Http2Session&) = delete;
    Http2Session& operator=(const Http2Session&) = delete;

    // Serves the connection until the browser or the proxy ends it, or a fault ends it with
    // GOAWAY; completes once every stream's work has ended.
    boost::asio::awaitable<void> Run();
    // Sends GOAWAY, cancels every stream and ends the connection's reading. On the loop.
    void Stop();

  private:
    // The browser reset the stream (or the connection ended): nobody waits for its answer.
    class StreamGone : public std::runtime_error {
      public:
        StreamGone() : std::runtime_error("HTTP/2 stream closed") {}
    };

    // One request and its answer (http2_stream.cpp).
    struct Stream : BrowserAnswer {
        Stream(Http2Session& owner, std::int32_t id) : owner(owner), id(id) {}

        // BrowserAnswer.
        void Head(int status, const HeaderList& headers) override;
        void Body(std::string_view bytes) override;
        void Flush() override;
        void Finish() override;
        void Complete(const HttpResponseData& response) override;
        bool Sent() const override { return submitted; }
        void Discard() override {
            if (!submitted) fields.clear();
        }
        bool Ready(const std::function<void()>& resume) override;
        const std::atomic<bool>* Cancelled() const override { return &cancelled; }

        void Submit();
        void Resume();
        void Gone();
        void ReleaseBody();
        static ssize_t Read(nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                            std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                            void*);

        Http2Session& owner;
        const std::int32_t id;
        // The request as it arrives.
        BrowserRequest request;
        std::string authority;
        std::string hostField;
        std::string cookies;
        std::size_t headerBytes = 0;
        std::size_t counted = 0;  // body bytes counted towards the connection's bound
        int refusal = 0;          // answer this status instead of forwarding
        // The answer.
        std::vector<std::pair<std::string, std::string>> fields;  // held head, ":status" first
        bool bodyless = false;
        bool submitted = false;
        bool deferred = false;
        bool eof = false;
        bool answered = false;
        bool closed = false;
        std::atomic<bool> cancelled{false};
        std::optional<std::uint64_t> declared;
        std::uint64_t written = 0;
        std::string out;
        std::size_t taken = 0;
        std::function<void()> resume;
    };

    // nghttp2's callbacks (http2_callbacks.cpp).
    class Callbacks;

    // Creates the nghttp2 server session with its callbacks and limits, and queues the
    // connection's SETTINGS (http2_callbacks.cpp).
    void OpenSession();
    void Pump(bool closing = false);
    void OutputReady();
    boost::asio::awaitable<void> ServeStream(std::shared_ptr<Stream> stream);
    void StartReady();
    void EndWith(std::uint32_t code);
    void CancelAll();
    bool CertificateNames(const std::string& host);

    std::unique_ptr<Link> link;
    Logger& logger;
    const std::atomic<bool>& stopping;
    std::function<void(bool)> busy;
    Nghttp2SessionHandle session;
    std::map<std::int32_t, std::shared_ptr<Stream>> streams;
    std::vector<std::shared_ptr<Stream>> ready;
    std::string batch;
    bool pumping = false;
    bool broken = false;  // the output failed or nghttp2 gave up: nothing more goes out
    bool ending = false;  // GOAWAY is out (or going): no further request is read
    int resetBudget = kResetBudget;
    bool calm = false;  // a callback found abuse: the connection ends with ENHANCE_YOUR_CALM
    std::size_t continuations = 0;  // CONTINUATION frames of the header block under way
    std::uint64_t bufferedBodies = 0;
    std::function<void()> resumeOutput;
    int running = 0;  // streams being answered
    std::map<std::string, bool> namedHosts;
    // Wakes Run while it waits for the output or for the last stream.
    boost::asio::steady_timer wake;
};

}  // namespace lumora
