#pragma once
// HTTPS requests to whitelisted hosts through a pinned endpoint address, and plain GETs for
// DNS-over-HTTPS. libcurl's global initialisation must be done by the process before use.

#include <optional>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "http/http_records.h"

namespace lumora {

class NativeHttpClient {
public:
    // Sends `request` to https://<SniHost or Host><Target> with the connect name pinned to
    // `address` on port 443 (no pin when empty) and a Host header naming rule.Host unless the
    // request carries its own. Uses the calling thread's transfer handle, so consecutive calls
    // on one thread reuse connections. Blocks until the transfer ends; raises AppError with
    // libcurl's text on transport failure ("无法初始化 libcurl" when no handle can be made).
    // Any HTTP status is a normal result.
    static HttpResponseData Execute(const AppConfig& config, const DomainRule& rule,
                                    std::string_view address, const HttpRequestData& request,
                                    bool discardBody, std::optional<int> connectTimeoutSeconds,
                                    bool freshConnection);

    // One GET of `url` on a handle of its own; returns the body whatever the status. Raises
    // "无法初始化 DNS 请求" or libcurl's text for a failed transfer.
    static std::string GetText(const AppConfig& config, const std::string& url,
                               int timeoutSeconds);
};

}  // namespace lumora
