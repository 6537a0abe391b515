// ProxyServer::Forward: whitelist, rule and endpoint choice, request rewriting, upstream
// attempts with retries, the answer streamed to the browser, and the log lines of every
// forwarded request.

#include <boost/beast/http/field.hpp>
#include <chrono>
#include <functional>

#include "base/errors.h"
#include "base/text.h"
#include "proxy/hop_by_hop.h"
#include "proxy/proxy_server.h"
#include "upstream/upstream_exchange.h"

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

// One browser request on its way through Forward, step by step: the host checked against the
// whitelist, the rule and endpoints picked, the request prepared for the upstream, then one
// attempt per endpoint until an answer goes to the browser. Lives in Forward's frame; the
// request is read in place and its body moved out, nothing else of it is copied.
struct ProxyServer::Forwarding {
    class AttemptSink;

    Forwarding(ProxyServer& proxy, BrowserRequest& request, BrowserAnswer& writer)
        : proxy(proxy), request(request), writer(writer), host(HostOf(request)) {}

    // The whitelist: a host the proxy does not serve is answered 421 (false).
    bool CheckHost();
    // The rule whose endpoints serve the request (the Web API for login calls, the Steam China
    // directory, else the host's own) and its endpoints; answers 503 (false) when there are none.
    bool PickPlace();
    // The request as the upstream gets it: the browser's fields without hop-by-hop ones, the
    // body moved, Host (and for login calls the form body and its fields) rewritten.
    void PrepareUpstreamRequest();
    // Before the attempt numbered `attempt` (from 1): false when the proxy is stopping (answered
    // 502); otherwise starts the attempt's clock.
    bool BeginAttempt(std::size_t attempt);
    // The head of the attempt's answer arrived: logs it, adds the CORS fields of an allowed JWT
    // origin, and says whether it goes to the browser (false: dropped for a retry).
    bool AnswerHead(int status, HeaderList& headers, bool reused);
    // The attempt failed at `endpoint`: true when the next endpoint is tried; otherwise the
    // browser was answered 502, or AnswerCut is raised when part of the answer is out.
    bool RetryAfterFailure(const std::string& endpoint, const UpstreamError& error);
    // The attempt's answer was dropped for a retry: `endpoint` counts as failed.
    void RetryAfterDroppedAnswer(const std::string& endpoint);

    ProxyServer& proxy;
    BrowserRequest& request;
    BrowserAnswer& writer;
    const std::string host;
    std::string target;
    // Login calls that the web pages make under "/um/Authentication/" are Web API methods.
    std::optional<std::string> authenticationTarget;
    const DomainRule* matched = nullptr;
    DomainRule selected;
    bool steamChinaDirectory = false;
    std::vector<std::string> endpoints;
    bool loginRelated = false;
    HttpRequestData upstreamRequest;
    bool retryable = false;
    std::string origin;
    bool allowJwtOrigin = false;
    // The attempt under way.
    std::chrono::steady_clock::time_point attemptStarted;
    bool retryLeft = false;
};

// One upstream attempt's answer: its head is judged by AnswerHead (goes to the browser or is
// dropped for a retry); a head that goes on is followed by the body, streamed.
class ProxyServer::Forwarding::AttemptSink : public ResponseSink {
  public:
    explicit AttemptSink(Forwarding& forwarding) : forwarding(forwarding) {}

    bool Head(int status, HeaderList headers, bool reused) override {
        dropped = !forwarding.AnswerHead(status, headers, reused);
        if (!dropped) forwarding.writer.Head(status, headers);
        return !dropped;
    }
    void Body(std::string_view bytes) override { forwarding.writer.Body(bytes); }
    void Waiting() override { forwarding.writer.Flush(); }
    // A stopping proxy has closed the browser's socket: nobody waits for this answer.
    const std::atomic<bool>* StopFlag() const override { return &forwarding.proxy.stopping; }
    // The transfer waits while the browser is behind; a dropped body is not written at all.
    bool Ready(const std::function<void()>& resume) override {
        return dropped || forwarding.writer.Ready(resume);
    }

    bool Dropped() const { return dropped; }

  private:
    Forwarding& forwarding;
    bool dropped = false;
};

bool ProxyServer::Forwarding::CheckHost() {
    if (!proxy.config.ContainsDomain(host)) {
        writer.Complete(proxy.EmptyResponse(421));
        return false;
    }
    matched = &proxy.config.GetDomain(host);
    target = request.target();
    return true;
}

bool ProxyServer::Forwarding::PickPlace() {
    authenticationTarget = AuthenticationTarget(host, target);
    if (authenticationTarget) {
        selected = proxy.config.GetDomain(kWebApiHost);
    } else if (proxy.SteamChinaEnabled() && IsSteamChinaDirectoryRequest(host, target)) {
        selected = proxy.config.GetDomain(kSteamChinaDirectoryHost);
        steamChinaDirectory = true;
    } else {
        selected = *matched;
    }

    endpoints = proxy.selector.GetEndpoints(selected.Host);
    if (endpoints.empty() && steamChinaDirectory) {
        selected = *matched;
        endpoints = proxy.selector.GetEndpoints(selected.Host);
        proxy.logger.Network("Steam China CM 线路尚未就绪，本次回退国际 Steam");
    }
    if (endpoints.empty()) {
        writer.Complete(proxy.EmptyResponse(503));
        return false;
    }
    proxy.NoteUse(selected.Host);
    return true;
}

void ProxyServer::Forwarding::PrepareUpstreamRequest() {
    const bool authentication = authenticationTarget.has_value();
    upstreamRequest.Method = request.method_string();
    loginRelated = selected.Group == ServiceGroup::Account || authentication ||
                   (EqualsIgnoreCase(host, kCommunityHost) && target.starts_with("/login"));
    if (loginRelated) {
        proxy.logger.Info("认证接收 " + RequestLine(upstreamRequest.Method, host, target));
    }

    upstreamRequest.Target = authentication ? *authenticationTarget : target;
    upstreamRequest.TimeoutSeconds = kUpstreamTimeoutSeconds;
    upstreamRequest.Cancel = writer.Cancelled();
    if (steamChinaDirectory)
        upstreamRequest.Target = RewriteRealm(std::move(upstreamRequest.Target));
    std::vector<std::string> connectionOptions;
    for (const auto& field : request) {
        if (EqualsIgnoreCase(field.name_string(), "Connection")) {
            AddConnectionOptions(field.value(), connectionOptions);
        }
    }
    for (const auto& field : request) {
        const std::string_view name = field.name_string();
        if (IsHopByHop(name, connectionOptions) || EqualsIgnoreCase(name, "Host")) continue;
        upstreamRequest.Headers.emplace_back(std::string(name), std::string(field.value()));
    }
    // The browser's body is not needed again: it moves instead of being copied.
    upstreamRequest.Body = std::move(request.body());
    // Only requests without a body and without side effects are ever sent twice.
    retryable = (upstreamRequest.Method == "GET" || upstreamRequest.Method == "HEAD") &&
                upstreamRequest.Body.empty() && !authentication;

    if (!authentication) {
        SetHeader(upstreamRequest.Headers, "Host", selected.Host);
    } else {
        if (upstreamRequest.Body.size() > kAuthenticationBodyLimit) {
            throw AppError("认证请求正文超过允许大小");
        }
        const std::string boundary = Boundary();
        upstreamRequest.Body = AuthenticationBody(boundary, upstreamRequest.Body);
        upstreamRequest.Method = "POST";
        RemoveHeader(upstreamRequest.Headers, "Accept");
        RemoveHeader(upstreamRequest.Headers, "Content-Type");
        SetHeader(upstreamRequest.Headers, "Content-Type",
                  "multipart/form-data; boundary=" + boundary);
        SetHeader(upstreamRequest.Headers, "Host", selected.Host);
        SetHeader(upstreamRequest.Headers, "Origin", "https://" + host);
        SetHeader(upstreamRequest.Headers, "Referer", LoginReferer(host));
    }

    origin = request[boost::beast::http::field::origin];
    allowJwtOrigin = IsJwtRequest(host, target) && IsAllowedJwtOrigin(origin);
}

bool ProxyServer::Forwarding::BeginAttempt(std::size_t attempt) {
    // A stopping proxy has closed the browser's socket: nobody waits for another attempt.
    if (attempt > 1 && proxy.stopping) {
        writer.Complete(proxy.EmptyResponse(502));
        return false;
    }
    // Retried only while nothing of an answer has reached the browser.
    retryLeft = retryable && attempt < endpoints.size();
    attemptStarted = std::chrono::steady_clock::now();
    return true;
}

bool ProxyServer::Forwarding::AnswerHead(int status, HeaderList& headers, bool reused) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - attemptStarted);
    const std::string statusText = std::to_string(status);
    Logger& logger = proxy.logger;
    if (steamChinaDirectory) {
        logger.Info("Steam China CM 列表请求 -> HTTP " + statusText);
    }
    logger.Network("转发 " + RequestLine(upstreamRequest.Method, host, upstreamRequest.Target) +
                   " -> " + statusText + "，" + std::to_string(elapsed.count()) + " ms，" +
                   (reused ? "复用连接" : "新建连接"));
    if (loginRelated) {
        logger.Info("认证转发 " +
                    RequestLine(upstreamRequest.Method, host, upstreamRequest.Target) + " -> " +
                    statusText);
    }
    if (allowJwtOrigin) {
        SetHeader(headers, "Access-Control-Allow-Origin", origin);
        SetHeader(headers, "Access-Control-Allow-Credentials", "true");
        SetHeader(headers, "Vary", "Origin");
    }
    return !(retryLeft && status >= 500);
}

bool ProxyServer::Forwarding::RetryAfterFailure(const std::string& endpoint,
                                                const UpstreamError& error) {
    proxy.selector.ReportFailure(selected.Host, endpoint);
    const std::string failure = "访问 " + host + " 经 " + endpoint + " 的上游连接失败";
    if (writer.Sent()) {
        // Part of the answer is out: only ending the connection tells the browser that the body
        // is incomplete.
        proxy.logger.Error(failure, error);
        throw AnswerCut(error.what());
    }
    writer.Discard();
    if (retryLeft) return true;
    proxy.logger.Error(failure, error);
    writer.Complete(proxy.EmptyResponse(502));
    return false;
}

void ProxyServer::Forwarding::RetryAfterDroppedAnswer(const std::string& endpoint) {
    proxy.selector.ReportFailure(selected.Host, endpoint);
}

boost::asio::awaitable<void> ProxyServer::Forward(BrowserRequest& request, BrowserAnswer& writer,
                                                  UpstreamClient& upstream) {
    Forwarding forwarding(*this, request, writer);
    if (!forwarding.CheckHost() || !forwarding.PickPlace()) co_return;
    forwarding.PrepareUpstreamRequest();

    const std::vector<std::string>& endpoints = forwarding.endpoints;
    for (std::size_t attempt = 1; attempt <= endpoints.size(); ++attempt) {
        const std::string& endpoint = endpoints[attempt - 1];
        if (!forwarding.BeginAttempt(attempt)) co_return;
        Forwarding::AttemptSink sink(forwarding);
        try {
            co_await UpstreamExchange::Stream(upstream, config, forwarding.selected, endpoint,
                                              forwarding.upstreamRequest, attempt > 1, sink);
        } catch (const UpstreamError& error) {
            if (forwarding.RetryAfterFailure(endpoint, error)) continue;
            co_return;
        }
        if (sink.Dropped()) {
            forwarding.RetryAfterDroppedAnswer(endpoint);
            continue;
        }
        writer.Finish();
        co_return;
    }
    writer.Complete(EmptyResponse(502));  // not reached: the last attempt always answers
}

}  // namespace lumora
