#pragma once
// The proxy's requests on its event loops, over the connections the loop's UpstreamClient keeps;
// failures are reported with libcurl's texts.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "config/app_config.h"
#include "http/http_records.h"
#include "http/transfer.h"

namespace lumora {

class UpstreamClient;

class UpstreamExchange {
  public:
    // Sends `request` to https://<SniHost or Host><Target> at `address` on port 443 with a Host
    // header naming rule.Host unless the request carries its own, on an event loop (the thread
    // that runs `client`'s io_context), over a connection kept by `client` for the rule's connect
    // name and `address` (a new one when none is open, or when `freshConnection`; a kept connection
    // found closed before any answer arrived is replaced by a new one once). The answer goes to
    // `sink` as it arrives, the head once complete, then the body in pieces of at most 16 KiB;
    // memory use does not grow with the body, and the exchange pauses while the sink is not Ready.
    // The TLS server name and the certificate's name are the connect name, checked against the
    // bundle. The connect time limit covers the TCP connect and the TLS handshake;
    // request.TimeoutSeconds bounds the wait for the response head; after it the low-speed rule
    // (under 512 bytes/s for 20 s) ends a stalled body. Completes when the exchange has ended;
    // raises UpstreamError with libcurl's text for the failure (also after the head went to the
    // sink), TransferCancelled when the sink's stop flag (or request.Cancel) was set, and rethrows
    // whatever the sink raised.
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
};

}  // namespace lumora
