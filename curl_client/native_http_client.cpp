#include "curl_client/native_http_client.h"

#include <curl/curl.h>

#include <chrono>
#include <exception>

#include "base/text.h"
#include "curl_client/curl_handles.h"
#include "curl_client/transfer_pool.h"
#include "http/upstream_head_checks.h"
#include "http/upstream_sockets.h"

namespace lumora {

namespace {

// Appends one line to a header list. A failed append leaves the old list valid, so the holder
// keeps owning it and the failure becomes an error instead of a silently shorter list.
void Append(CurlList& list, const std::string& line) {
    curl_slist* extended = curl_slist_append(list.get(), line.c_str());
    if (extended == nullptr) throw AppError(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    list.release();
    list.reset(extended);
}

void Check(CURLcode code) {
    if (code != CURLE_OK) throw AppError(curl_easy_strerror(code));
}

// What one transfer's callbacks share. Nothing may be thrown through libcurl's C frames, so a
// callback that fails keeps the exception here and tells libcurl to stop.
struct Transfer {
    CURL* curl = nullptr;
    ResponseSink& sink;
    int status = 0;
    HeaderList headers{};
    UpstreamHeadBudget headBudget{};
    bool headDelivered = false;
    bool wantBody = true;
    const std::atomic<bool>* cancel = nullptr;  // the request's cancellation flag, if any
    std::exception_ptr failure{};

    void DeliverHead() {
        if (status == 0) {
            long code = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
            status = static_cast<int>(code);
        }
        long connects = 0;
        curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
        headDelivered = true;
        CheckFinalStatus(status);
        wantBody = sink.Head(status, std::move(headers), connects == 0);
    }
};

// Header callback: a status line ("HTTP/...") starts a new response, so interim (1xx) fields
// are dropped and only the final response's fields remain; the empty line that ends the final
// head hands it to the sink. Fields after that (trailers) are not passed on.
size_t OnHeader(char* data, size_t size, size_t count, void* state) {
    const size_t length = size * count;
    auto& transfer = *static_cast<Transfer*>(state);
    if (transfer.headDelivered) return length;
    try {
        const std::string_view line(data, length);
        transfer.headBudget.Add(line);
        if (line.substr(0, 5) == "HTTP/") {
            transfer.headers.clear();
            transfer.status = StatusOf(line);
        } else if (line == "\r\n" || line == "\n") {
            if (transfer.status >= 100 && transfer.status < 200) {
                CheckInterimStatus(transfer.status);
                transfer.headers.clear();  // an interim answer; the final one follows
            } else {
                transfer.DeliverHead();
            }
        } else if (auto field = UpstreamField(line)) {
            transfer.headers.push_back(std::move(*field));
        }
        return length;
    } catch (...) {
        transfer.failure = std::current_exception();
        return 0;
    }
}

size_t OnBody(char* data, size_t size, size_t count, void* state) {
    const size_t length = size * count;
    auto& transfer = *static_cast<Transfer*>(state);
    try {
        if (!transfer.headDelivered) transfer.DeliverHead();
        if (transfer.wantBody && length > 0) {
            transfer.sink.Body(std::string_view(data, length));
        }
        return length;
    } catch (...) {
        transfer.failure = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
}

// Called by libcurl after each pass over the connection, before it waits again.
int OnProgress(void* state, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto& transfer = *static_cast<const Transfer*>(state);
    return transfer.cancel != nullptr && transfer.cancel->load() ? 1 : 0;
}

// Sockets are made close-on-exec and closed through the registry, which also knows the event
// loops' upstream sockets (no stop flag wakes these: a probe ends by its own limits).
curl_socket_t OnOpenSocket(void*, curlsocktype, curl_sockaddr* address) {
    return upstream_sockets::Open(address->family, address->socktype, address->protocol, nullptr,
                                  nullptr);
}

int OnCloseSocket(void*, curl_socket_t socket) {
    return upstream_sockets::Close(socket);
}

// Keeps the whole answer in memory (Execute).
class CollectingSink : public ResponseSink {
  public:
    CollectingSink(HttpResponseData& response, bool discardBody)
        : response(response), discardBody(discardBody) {}

    bool Head(int status, HeaderList headers, bool reusedConnection) override {
        response.StatusCode = status;
        response.Headers = std::move(headers);
        response.ReusedConnection = reusedConnection;
        return !discardBody;
    }
    void Body(std::string_view bytes) override { response.Body.append(bytes); }

  private:
    HttpResponseData& response;
    bool discardBody;
};

// What a configured handle points into: kept until its transfer has ended.
struct Setup {
    CurlList headers;
    CurlList pin;
    std::string url;
    std::string bundle;
};

// Where a handle's open connection leads: its pool key.
std::string Destination(const DomainRule& rule, std::string_view address) {
    return UpstreamConnectName(rule) + ' ' + std::string(address);
}

// An idle handle for a destination, given back to the pool when the transfer is over.
struct Lease {
    Lease(std::string key) : destination(std::move(key)), handle(pool.Take(destination)) {}
    ~Lease() { pool.Give(destination, std::move(handle)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    TransferPool& pool = TransferPool::Shared();
    std::string destination;
    CurlHandle handle;
};

void Configure(CURL* curl, const AppConfig& config, const DomainRule& rule,
               std::string_view address, const HttpRequestData& request,
               std::optional<int> connectTimeoutSeconds, bool freshConnection, Transfer& transfer,
               Setup& setup) {
    bool hasHost = false;
    for (const auto& [name, value] : request.Headers) {
        Append(setup.headers, name + ": " + value);
        if (EqualsIgnoreCase(name, "host")) hasHost = true;
    }
    if (!hasHost) Append(setup.headers, "Host: " + rule.Host);
    Append(setup.headers, "Expect:");

    const std::string& connectName = UpstreamConnectName(rule);
    const bool ipv6 = address.find(':') != std::string_view::npos;
    std::string literal;
    if (ipv6) literal += '[';
    literal += address;
    if (ipv6) literal += ']';
    if (!address.empty()) {
        Append(setup.pin, connectName + ":443:" + literal);
    } else {
        // libcurl keeps a pin in the handle's name cache after the transfer, so a request
        // without an address drops an earlier pin for this name instead of silently reusing it.
        Append(setup.pin, "-" + connectName + ":443");
    }
    setup.url = "https://" + connectName + request.Target;
    setup.bundle = UpstreamBundlePath(config);
    transfer.curl = curl;

    // An option libcurl refuses (unknown to this build, out of memory) ends the request with
    // libcurl's text instead of running a transfer that silently lacks it.
    Check(curl_easy_setopt(curl, CURLOPT_URL, setup.url.c_str()));
    Check(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, setup.headers.get()));
    Check(curl_easy_setopt(curl, CURLOPT_RESOLVE, setup.pin.get()));
    Check(curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.Method.c_str()));
    if (request.Method == "HEAD") Check(curl_easy_setopt(curl, CURLOPT_NOBODY, 1L));
    if (!request.Body.empty()) {
        // The size goes first so that binary bodies (with NUL bytes) are sent whole; libcurl
        // reads the body from the caller's buffer, which outlives the transfer.
        Check(curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                               static_cast<curl_off_t>(request.Body.size())));
        Check(curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.Body.data()));
    }
    Check(curl_easy_setopt(curl, CURLOPT_CAINFO, setup.bundle.c_str()));
    // Only the shipped bundle is trusted, without the folder of system roots that a
    // distribution's libcurl adds by default. It also lets libcurl keep the parsed bundle in its
    // multi handle for the next connection: parsing it costs tens of milliseconds per connection.
    Check(curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr));
    Check(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L));
    Check(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L));
    Check(curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
    // Upstreams are reached directly: no proxy from the environment (which libcurl would
    // otherwise look up for every transfer).
    Check(curl_easy_setopt(curl, CURLOPT_PROXY, ""));
    Check(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L));
    Check(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
    Check(curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L));
    Check(curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, freshConnection ? 1L : 0L));
    // Every connection of a handle of its own leads to the same place: one kept open is enough.
    Check(curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 1L));
    Check(curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L));
    Check(curl_easy_setopt(
        curl, CURLOPT_CONNECTTIMEOUT,
        static_cast<long>(connectTimeoutSeconds.value_or(config.ConnectTimeoutSeconds))));
    Check(curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(request.TimeoutSeconds)));
    Check(curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 512L));
    Check(curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 20L));
    Check(curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader));
    Check(curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer));
    Check(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody));
    Check(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer));
    transfer.cancel = request.Cancel;
    Check(curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress));
    Check(curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer));
    Check(curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L));
    Check(curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket));
    Check(curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, nullptr));
    // Connections keep the close callback they were made with, beyond this transfer: it must
    // not point into it.
    Check(curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, OnCloseSocket));
    Check(curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, nullptr));
}

// After the transfer: drops the handle's pointers into the call's lists, then raises what the
// callbacks kept or the transport failure; a head not yet delivered (no body) goes now.
void Conclude(CURLcode result, Transfer& transfer) {
    curl_easy_setopt(transfer.curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(transfer.curl, CURLOPT_RESOLVE, nullptr);
    if (transfer.failure) std::rethrow_exception(transfer.failure);
    if (result != CURLE_OK) throw UpstreamError(TransferFailure(result));
    if (!transfer.headDelivered) transfer.DeliverHead();
}

void Run(const AppConfig& config, const DomainRule& rule, std::string_view address,
         const HttpRequestData& request, std::optional<int> connectTimeoutSeconds,
         bool freshConnection, Transfer& transfer) {
    // libcurl matches a handle's open connections by name alone, so handles are filed by
    // address and never shared between endpoints.
    Lease lease(Destination(rule, address));
    Setup setup;
    Configure(lease.handle.get(), config, rule, address, request, connectTimeoutSeconds,
              freshConnection, transfer, setup);
    Conclude(curl_easy_perform(lease.handle.get()), transfer);
}

size_t AppendText(char* data, size_t size, size_t count, void* target) {
    const size_t length = size * count;
    try {
        static_cast<std::string*>(target)->append(data, length);
        return length;
    } catch (...) {
        return CURL_WRITEFUNC_ERROR;
    }
}

}  // namespace

UpstreamFailure TransferFailure(int result) {
    using Kind = UpstreamFailure::Kind;
    switch (static_cast<CURLcode>(result)) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return {Kind::Resolve};
        case CURLE_COULDNT_CONNECT:
            return {Kind::Connect};
        case CURLE_SSL_CONNECT_ERROR:
            return {Kind::Tls};
        case CURLE_PEER_FAILED_VERIFICATION:
            return {Kind::Certificate};
        case CURLE_SSL_CACERT_BADFILE:
            return {Kind::TrustBundle};
        case CURLE_OPERATION_TIMEDOUT:
            return {Kind::TimedOut};
        case CURLE_SEND_ERROR:
            return {Kind::SendBroken};
        case CURLE_RECV_ERROR:
            return {Kind::ReceiveBroken};
        case CURLE_GOT_NOTHING:
            return {Kind::NothingReceived};
        case CURLE_PARTIAL_FILE:
            return {Kind::BodyCut};
        case CURLE_WEIRD_SERVER_REPLY:
            return {Kind::NotHttp};
        default:
            return {Kind::Transfer, curl_easy_strerror(static_cast<CURLcode>(result))};
    }
}

HttpResponseData NativeHttpClient::Execute(const AppConfig& config, const DomainRule& rule,
                                           std::string_view address, const HttpRequestData& request,
                                           bool discardBody,
                                           std::optional<int> connectTimeoutSeconds,
                                           bool freshConnection) {
    HttpResponseData response;
    CollectingSink sink(response, discardBody);
    Transfer transfer{.sink = sink};
    Run(config, rule, address, request, connectTimeoutSeconds, freshConnection, transfer);
    return response;
}

std::string NativeHttpClient::GetText(const AppConfig& config, const std::string& url,
                                      int timeoutSeconds) {
    CurlHandle curl(curl_easy_init());
    if (!curl) throw AppError("无法初始化 DNS 请求");
    const std::string bundle = UpstreamBundlePath(config);
    std::string body;
    Check(curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str()));
    Check(curl_easy_setopt(curl.get(), CURLOPT_CAINFO, bundle.c_str()));
    Check(curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 1L));
    Check(curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 2L));
    Check(curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, static_cast<long>(timeoutSeconds)));
    Check(curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 3L));
    Check(curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L));
    Check(curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, AppendText));
    Check(curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body));
    Check(curl_easy_perform(curl.get()));
    return body;
}

}  // namespace lumora
