// ProxyServer::Forward: whitelist, rule and endpoint choice, request rewriting, upstream
// attempts with retries, and the log lines of every forwarded request.

#include <boost/beast/http/field.hpp>
#include <chrono>

#include "config/errors.h"
#include "config/helpers.h"
#include "http/native_http_client.h"
#include "proxy/hop_by_hop.h"
#include "proxy/proxy_server.h"

namespace lumora {
namespace {

constexpr std::int32_t kUpstreamTimeoutSeconds = 25;
constexpr std::size_t kAuthenticationBodyLimit = 65536;

std::string Boundary() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return "----Lumora" +
           std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

// "<method> <host><path>": what log lines show of a request; never the query string.
std::string RequestLine(std::string_view method, std::string_view host, std::string_view target) {
    std::string line(method);
    line += ' ';
    line += host;
    line += PathOf(target);
    return line;
}

}  // namespace

HttpResponseData ProxyServer::Forward(BrowserRequest request) {
    // Whitelist.
    const std::string host = HostOf(request);
    if (!config.ContainsDomain(host)) return EmptyResponse(421);
    const DomainRule& matched = config.GetDomain(host);
    const std::string target(request.target());

    // Login calls that the web pages make under "/um/Authentication/" are Web API methods.
    const std::optional<std::string> authenticationTarget = AuthenticationTarget(host, target);
    const bool authentication = authenticationTarget.has_value();

    // Rule selection.
    bool steamChinaDirectory = false;
    DomainRule selected;
    if (authentication) {
        selected = config.GetDomain(kWebApiHost);
    } else if (SteamChinaEnabled() && IsSteamChinaDirectoryRequest(host, target)) {
        selected = config.GetDomain(kSteamChinaDirectoryHost);
        steamChinaDirectory = true;
    } else {
        selected = matched;
    }

    // Endpoints.
    std::vector<std::string> endpoints = selector.GetEndpoints(selected.Host);
    if (endpoints.empty() && steamChinaDirectory) {
        selected = matched;
        endpoints = selector.GetEndpoints(selected.Host);
        logger.Network("Steam China CM 线路尚未就绪，本次回退国际 Steam");
    }
    if (endpoints.empty()) return EmptyResponse(503);

    // Upstream request.
    const std::string method(request.method_string());
    const bool loginRelated =
        selected.Group == ServiceGroup::Account || authentication ||
        (EqualsIgnoreCase(host, kCommunityHost) && target.starts_with("/login"));
    if (loginRelated) logger.Info("认证接收 " + RequestLine(method, host, target));

    HttpRequestData upstream;
    upstream.Method = method;
    upstream.Target = authentication ? *authenticationTarget : target;
    upstream.TimeoutSeconds = kUpstreamTimeoutSeconds;
    if (steamChinaDirectory) upstream.Target = RewriteRealm(std::move(upstream.Target));
    for (const auto& field : request) {
        const std::string_view name = field.name_string();
        if (IsHopByHop(name) || EqualsIgnoreCase(name, "Host")) continue;
        upstream.Headers.emplace_back(std::string(name), std::string(field.value()));
    }
    // The browser's body is not needed again: it moves instead of being copied.
    upstream.Body = std::move(request.body());
    const bool retryable = (upstream.Method == "GET" || upstream.Method == "HEAD") &&
                           upstream.Body.empty() && !authentication;

    // Header rewriting.
    if (!authentication) {
        SetHeader(upstream.Headers, "Host", selected.Host);
    } else {
        if (upstream.Body.size() > kAuthenticationBodyLimit) {
            throw AppError("认证请求正文超过允许大小");
        }
        const std::string boundary = Boundary();
        upstream.Body = AuthenticationBody(boundary, upstream.Body);
        upstream.Method = "POST";
        RemoveHeader(upstream.Headers, "Accept");
        RemoveHeader(upstream.Headers, "Content-Type");
        SetHeader(upstream.Headers, "Content-Type", "multipart/form-data; boundary=" + boundary);
        SetHeader(upstream.Headers, "Host", selected.Host);
        SetHeader(upstream.Headers, "Origin", "https://" + host);
        SetHeader(upstream.Headers, "Referer", LoginReferer(host));
    }

    // Attempts, over the endpoints in order. Only requests without a body and without side
    // effects are ever sent twice.
    const std::string origin(request[boost::beast::http::field::origin]);
    const bool allowJwtOrigin = IsJwtRequest(host, target) && IsAllowedJwtOrigin(origin);
    for (std::size_t attempt = 1; attempt <= endpoints.size(); ++attempt) {
        const std::string& endpoint = endpoints[attempt - 1];
        // A stopping proxy has closed the browser's socket: nobody waits for another attempt.
        if (attempt > 1 && stopping) return EmptyResponse(502);

        const auto started = std::chrono::steady_clock::now();
        HttpResponseData response;
        try {
            response = NativeHttpClient::Execute(config, selected, endpoint, upstream, false,
                                                 std::nullopt, attempt > 1);
        } catch (const std::exception& error) {
            selector.ReportFailure(selected.Host, endpoint);
            if (retryable && attempt < endpoints.size()) continue;
            logger.Error("访问 " + host + " 经 " + endpoint + " 的上游连接失败", error);
            return EmptyResponse(502);
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);

        const std::string status = std::to_string(response.StatusCode);
        if (steamChinaDirectory) logger.Info("Steam China CM 列表请求 -> HTTP " + status);
        logger.Network("转发 " + RequestLine(upstream.Method, host, upstream.Target) + " -> " +
                       status + "，" + std::to_string(elapsed.count()) + " ms，" +
                       (response.ReusedConnection ? "复用连接" : "新建连接"));
        if (loginRelated) {
            logger.Info("认证转发 " + RequestLine(upstream.Method, host, upstream.Target) + " -> " +
                        status);
        }

        if (allowJwtOrigin) {
            SetHeader(response.Headers, "Access-Control-Allow-Origin", origin);
            SetHeader(response.Headers, "Access-Control-Allow-Credentials", "true");
            SetHeader(response.Headers, "Vary", "Origin");
        }

        if (retryable && response.StatusCode >= 500 && attempt < endpoints.size()) {
            selector.ReportFailure(selected.Host, endpoint);
            continue;
        }
        return response;
    }
    return EmptyResponse(502);  // not reached: the last attempt always returns
}

}  // namespace lumora
