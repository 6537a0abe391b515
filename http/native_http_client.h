#pragma once
// HTTPS requests to whitelisted hosts through a pinned endpoint address, and plain GETs for
// DNS-over-HTTPS. Execute and GetText (probes, resolver queries) run libcurl, whose global
// initialisation must be done by the process before use; Stream (the proxy's requests, on its
// event loops) runs the loop's own connections (UpstreamClient) and reports failures with
// libcurl's texts.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "config/app_config.h"
#include "http/http_records.h"

namespace lumora {

// A transport failure of an upstream transfer (connect, TLS, certificate, time-out, broken
// transfer); the message is libcurl's text for it.
class UpstreamError : public AppError {
  public:
    using AppError::AppError;
};

// Receives one upstream answer as it arrives (NativeHttpClient::Stream). Called on the
// transfer's thread. An exception raised here ends the transfer and leaves Stream as it is.
class ResponseSink {
  public:
    virtual ~ResponseSink() = default;
    // The final response's status and fields (interim 1xx answers are skipped), as soon as its
    // head is complete; reusedConnection tells whether the transfer found its connection open.
    // Returns whether the body is wanted; when false Execute reads and drops it, and Stream
    // closes the connection instead of reading it.
    virtual bool Head(int status, HeaderList headers, bool reusedConnection) = 0;
    // The next piece of the body (chunked coding removed, never content-decoded).
    virtual void Body(std::string_view bytes) = 0;
    // The transfer is about to wait for the network: anything held back should go out now.
    // Called only by Stream.
    virtual void Waiting() {}
    // A flag that turns true when the transfer is no longer wanted (its owner stops), or null.
    // The transfer then ends with TransferCancelled: at once when the owner also calls
    // upstream_sockets::Wake with the flag, else at the loop's next time check (within a
    // second). Asked only by Stream.
    virtual const std::atomic<bool>* StopFlag() const { return nullptr; }
    // Whether the next body piece can be taken now (asked only by transfers on an event loop).
    // When not, the transfer pauses, keeping the piece, until the sink calls `resume` (later,
    // on the loop's thread, never from inside one of its own calls).
    virtual bool Ready(const std::function<void()>& resume) {
        (void)resume;
        return true;
    }
};

// A transfer ended because its sink said it was no longer wanted; no fault of the upstream.
class TransferCancelled : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class UpstreamClient;

// The name upstream connections for a rule are made for: the TLS server name and the name the
// certificate must hold (the rule's SniHost, else its Host).
const std::string& UpstreamConnectName(const DomainRule& rule);
// The place an upstream connection leads to: the connect name and the endpoint's address. Kept
// connections are filed under it (UpstreamClient).
std::string UpstreamDestination(const DomainRule& rule, std::string_view address);
// The CA bundle that upstream certificates are checked against ("cacert.pem" beside the program).
std::string UpstreamBundlePath(const AppConfig& config);

class NativeHttpClient {
  public:
    // Sends `request` to https://<SniHost or Host><Target> with the connect name pinned to
    // `address` on port 443 (no pin when empty) and a Host header naming rule.Host unless the
    // request carries its own. Transfer handles (with their open connections, TLS sessions and
    // CA store) come from a process-wide pool filed by connect name and address, so a
    // connection opened by one call is reused by a later call to the same place, from any
    // thread; `freshConnection` opens a new one instead. Blocks until the transfer ends
    // (request.TimeoutSeconds bounds it whole); raises UpstreamError with libcurl's text on
    // transport failure, AppError "无法初始化 libcurl" when no handle can be made. Any HTTP
    // status is a normal result.
    static HttpResponseData Execute(const AppConfig& config, const DomainRule& rule,
                                    std::string_view address, const HttpRequestData& request,
                                    bool discardBody, std::optional<int> connectTimeoutSeconds,
                                    bool freshConnection);

    // The same request run on an event loop (the thread that runs `client`'s io_context), over
    // a connection kept by `client` for the rule's connect name and `address` (a new one when
    // none is open, or when `freshConnection`; a kept connection found closed before any answer
    // arrived is replaced by a new one once). The answer goes to `sink` as it arrives, the head
    // once complete, then the body in pieces of at most 16 KiB; memory use does not grow with
    // the body, and the exchange pauses while the sink is not Ready. The TLS server name and the
    // certificate's name are the connect name, checked against the bundle. The connect time
    // limit covers the TCP connect and the TLS handshake; request.TimeoutSeconds bounds the wait
    // for the response head; after it the low-speed rule (under 512 bytes/s for 20 s) ends a
    // stalled body. Completes when the exchange has ended; raises UpstreamError with libcurl's
    // text for the failure (also after the head went to the sink), TransferCancelled when the
    // sink's stop flag (or request.Cancel) was set, and rethrows whatever the sink raised.
    static boost::asio::awaitable<void> Stream(UpstreamClient& client, const AppConfig& config,
                                               const DomainRule& rule, std::string_view address,
                                               const HttpRequestData& request, bool freshConnection,
                                               ResponseSink& sink);

    // Opens a connection to the rule's connect name at `address` as Stream would (TCP, TLS
    // with the last session of that place, the certificate checked, within the connect time
    // limit) and files it with `client` as idle, so that the next exchange to that place finds
    // it open. Raises UpstreamError with libcurl's text when that fails, TransferCancelled
    // when `stop` turned true (upstream_sockets::Wake with it ends the wait at once).
    static boost::asio::awaitable<void> Open(UpstreamClient& client, const AppConfig& config,
                                             const DomainRule& rule, std::string_view address,
                                             const std::atomic<bool>* stop);

    // One GET of `url` on a handle of its own; returns the body whatever the status. Raises
    // "无法初始化 DNS 请求" or libcurl's text for a failed transfer.
    static std::string GetText(const AppConfig& config, const std::string& url, int timeoutSeconds);
};

}  // namespace lumora
