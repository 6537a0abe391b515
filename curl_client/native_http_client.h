#pragma once
// HTTPS requests to whitelisted hosts through a pinned endpoint address, and plain GETs for
// DNS-over-HTTPS (probes, resolver queries), run by libcurl, whose global initialisation must be
// done by the process before use. The proxy's requests take the event loops' own connections
// instead (upstream/upstream_exchange.h).

#include <optional>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "http/http_records.h"
#include "http/transfer.h"

namespace lumora {

// A libcurl transfer's result (a CURLcode other than CURLE_OK) as a failure value: the kinds that
// the proxy's own exchanges report too, any other result with libcurl's text. Its Text() is
// libcurl's text for the result.
UpstreamFailure TransferFailure(int result);

class NativeHttpClient {
  public:
    // Sends `request` to https://<SniHost or Host><Target> with the connect name pinned to
    // `address` on port 443 (no pin when empty) and a Host header naming rule.Host unless the
    // request carries its own. Transfer handles (with their open connections, TLS sessions and
    // CA store) come from a process-wide pool filed by connect name and address, so a
    // connection opened by one call is reused by a later call to the same place, from any
    // thread; `freshConnection` opens a new one instead. Blocks until the transfer ends
    // (request.TimeoutSeconds bounds it whole); raises UpstreamError (its text libcurl's) on
    // transport failure, AppError "无法初始化 libcurl" when no handle can be made. Any HTTP
    // status is a normal result.
    static HttpResponseData Execute(const AppConfig& config, const DomainRule& rule,
                                    std::string_view address, const HttpRequestData& request,
                                    bool discardBody, std::optional<int> connectTimeoutSeconds,
                                    bool freshConnection);

    // One GET of `url` on a handle of its own; returns the body whatever the status. Raises
    // "无法初始化 DNS 请求" or libcurl's text for a failed transfer.
    static std::string GetText(const AppConfig& config, const std::string& url, int timeoutSeconds);
};

}  // namespace lumora
