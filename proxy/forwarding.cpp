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

// One upstream attempt's answer: `decide` logs its head and says whether it goes to the
// browser or is dropped for a retry; a head that goes on is followed by the body, streamed.
class AttemptSink : public ResponseSink {
  public:
    using Decision = std::function<bool(int status, HeaderList& headers, bool reused)>;

    AttemptSink(const Decision& decide, BrowserAnswer& writer, const std::atomic<bool>& stopping)
        : decide(decide), writer(writer), stopping(stopping) {}

    bool Head(int status, HeaderList headers, bool reused) override {
        dropped = !decide(status, headers, reused);
        if (!dropped) writer.Head(status, headers);
        return !dropped;
    }
    void Body(std::string_view bytes) override { writer.Body(bytes); }
    void Waiting() override { writer.Flush(); }
    // A stopping proxy has closed the browser's socket: nobody waits for this answer.
    const std::atomic<bool>* StopFlag() const override { return &stopping; }
    // The transfer waits while the browser is behind; a dropped body is not written at all.
    bool Ready(const std::function<void()>& resume) override {
        return dropped || writer.Ready(resume);
    }

    bool Dropped() const { return dropped; }

  private:
    const Decision& decide;
    BrowserAnswer& writer;
    const std::atomic<bool>& stopping;
    bool dropped = false;
};

}  // namespace

boost::asio::awaitable<void> ProxyServer::Forward(BrowserRequest& request, BrowserAnswer& writer,
                                                  UpstreamClient& upstream) {
    // Whitelist.
    const std::string host = HostOf(request);
    if (!config.ContainsDomain(host)) {
        writer.Complete(EmptyResponse(421));
        co_return;
    }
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
    if (endpoints.empty()) {
        writer.Complete(EmptyResponse(503));
        co_return;
    }
    NoteUse(selected.Host);

    // Upstream request.
    const std::string method(request.method_string());
    const bool loginRelated =
        selected.Group == ServiceGroup::Account || authentication ||
        (EqualsIgnoreCase(host, kCommunityHost) && target.starts_with("/login"));
    if (loginRelated) logger.Info("认证接收 " + RequestLine(method, host, target));

    HttpRequestData upstreamRequest;
    upstreamRequest.Method = method;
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
    const bool retryable = (upstreamRequest.Method == "GET" || upstreamRequest.Method == "HEAD") &&
                           upstreamRequest.Body.empty() && !authentication;

    // Header rewriting.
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

    // Attempts, over the endpoints in order. Only requests without a body and without side
    // effects are ever sent twice, and only while nothing of an answer has reached the browser.
    const std::string origin(request[boost::beast::http::field::origin]);
    const bool allowJwtOrigin = IsJwtRequest(host, target) && IsAllowedJwtOrigin(origin);
    for (std::size_t attempt = 1; attempt <= endpoints.size(); ++attempt) {
        const std::string& endpoint = endpoints[attempt - 1];
        // A stopping proxy has closed the browser's socket: nobody waits for another attempt.
        if (attempt > 1 && stopping) {
            writer.Complete(EmptyResponse(502));
            co_return;
        }
        const bool retryLeft = retryable && attempt < endpoints.size();

        const auto started = std::chrono::steady_clock::now();
        const AttemptSink::Decision onHead = [&](int status, HeaderList& headers, bool reused) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started);
            const std::string statusText = std::to_string(status);
            if (steamChinaDirectory) {
                logger.Info("Steam China CM 列表请求 -> HTTP " + statusText);
            }
            logger.Network("转发 " +
                           RequestLine(upstreamRequest.Method, host, upstreamRequest.Target) +
                           " -> " + statusText + "，" + std::to_string(elapsed.count()) + " ms，" +
                           (reused ? "复用连接" : "新建连接"));
            if (loginRelated) {
                logger.Info("认证转发 " +
                            RequestLine(upstreamRequest.Method, host, upstreamRequest.Target) +
                            " -> " + statusText);
            }
            if (allowJwtOrigin) {
                SetHeader(headers, "Access-Control-Allow-Origin", origin);
                SetHeader(headers, "Access-Control-Allow-Credentials", "true");
                SetHeader(headers, "Vary", "Origin");
            }
            return !(retryLeft && status >= 500);
        };
        AttemptSink sink(onHead, writer, stopping);

        try {
            co_await UpstreamExchange::Stream(upstream, config, selected, endpoint, upstreamRequest,
                                              attempt > 1, sink);
        } catch (const UpstreamError& error) {
            selector.ReportFailure(selected.Host, endpoint);
            const std::string failure = "访问 " + host + " 经 " + endpoint + " 的上游连接失败";
            if (writer.Sent()) {
                // Part of the answer is out: only ending the connection tells the browser that
                // the body is incomplete.
                logger.Error(failure, error);
                throw AnswerCut(error.what());
            }
            writer.Discard();
            if (retryLeft) continue;
            logger.Error(failure, error);
            {
                writer.Complete(EmptyResponse(502));
                co_return;
            }
        }
        if (sink.Dropped()) {
            selector.ReportFailure(selected.Host, endpoint);
            continue;
        }
        {
            writer.Finish();
            co_return;
        }
    }
    writer.Complete(EmptyResponse(502));  // not reached: the last attempt always answers
}

}  // namespace lumora
