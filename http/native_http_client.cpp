#include "http/native_http_client.h"

#include <curl/curl.h>

#include "config/errors.h"
#include "config/helpers.h"
#include "http/curl_handles.h"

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

// Header callback: a status line ("HTTP/...") starts a new response, so interim (1xx) fields
// are dropped and only the final response's fields remain.
size_t AppendHeader(char* data, size_t size, size_t count, void* target) {
    const size_t length = size * count;
    auto& headers = *static_cast<HeaderList*>(target);
    const std::string_view line(data, length);
    if (line.substr(0, 5) == "HTTP/") {
        headers.clear();
    } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
        headers.emplace_back(std::string(TrimBlanks(line.substr(0, colon))),
                             std::string(TrimBlanks(line.substr(colon + 1))));
    }
    return length;
}

size_t AppendBody(char* data, size_t size, size_t count, void* target) {
    const size_t length = size * count;
    static_cast<std::string*>(target)->append(data, length);
    return length;
}

size_t DiscardBody(char*, size_t size, size_t count, void*) {
    return size * count;
}

void Check(CURLcode code) {
    if (code != CURLE_OK) throw AppError(curl_easy_strerror(code));
}

std::string BundlePath(const AppConfig& config) {
    return (config.ApplicationDirectory / "cacert.pem").string();
}

// The calling thread's transfer handle; it keeps its connection cache between calls and is
// released when the thread ends.
CURL* ThreadHandle() {
    thread_local CurlHandle handle;
    if (!handle) handle.reset(curl_easy_init());
    if (!handle) throw AppError("无法初始化 libcurl");
    return handle.get();
}

}  // namespace

HttpResponseData NativeHttpClient::Execute(const AppConfig& config, const DomainRule& rule,
                                           std::string_view address, const HttpRequestData& request,
                                           bool discardBody,
                                           std::optional<int> connectTimeoutSeconds,
                                           bool freshConnection) {
    CURL* curl = ThreadHandle();
    curl_easy_reset(curl);
    HttpResponseData response;

    CurlList headers;
    bool hasHost = false;
    for (const auto& [name, value] : request.Headers) {
        Append(headers, name + ": " + value);
        if (EqualsIgnoreCase(name, "host")) hasHost = true;
    }
    if (!hasHost) Append(headers, "Host: " + rule.Host);
    Append(headers, "Expect:");

    const std::string& connectName = rule.SniHost.empty() ? rule.Host : rule.SniHost;
    // libcurl keeps a pin in the handle's name cache after the transfer, so a request without
    // an address drops the thread's earlier pin for this name instead of silently reusing it.
    CurlList pin;
    if (!address.empty()) {
        const bool ipv6 = address.find(':') != std::string_view::npos;
        std::string entry = connectName + ":443:";
        if (ipv6) entry += '[';
        entry += address;
        if (ipv6) entry += ']';
        Append(pin, entry);
    } else {
        Append(pin, "-" + connectName + ":443");
    }
    const std::string url = "https://" + connectName + request.Target;
    const std::string bundle = BundlePath(config);

    // An option libcurl refuses (unknown to this build, out of memory) ends the request with
    // libcurl's text instead of running a transfer that silently lacks it.
    Check(curl_easy_setopt(curl, CURLOPT_URL, url.c_str()));
    Check(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get()));
    Check(curl_easy_setopt(curl, CURLOPT_RESOLVE, pin.get()));
    Check(curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.Method.c_str()));
    if (request.Method == "HEAD") Check(curl_easy_setopt(curl, CURLOPT_NOBODY, 1L));
    if (!request.Body.empty()) {
        // The size goes first so that binary bodies (with NUL bytes) are sent whole; libcurl
        // reads the body from the caller's buffer, which outlives the transfer.
        Check(
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.Body.size())));
        Check(curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.Body.data()));
    }
    Check(curl_easy_setopt(curl, CURLOPT_CAINFO, bundle.c_str()));
    Check(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L));
    Check(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L));
    Check(curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
    Check(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L));
    Check(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
    Check(curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L));
    Check(curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, freshConnection ? 1L : 0L));
    Check(curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L));
    Check(curl_easy_setopt(
        curl, CURLOPT_CONNECTTIMEOUT,
        static_cast<long>(connectTimeoutSeconds.value_or(config.ConnectTimeoutSeconds))));
    Check(curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(request.TimeoutSeconds)));
    Check(curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 512L));
    Check(curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 20L));
    Check(curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, AppendHeader));
    Check(curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.Headers));
    if (discardBody) {
        Check(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardBody));
        Check(curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr));
    } else {
        Check(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody));
        Check(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.Body));
    }

    const CURLcode result = curl_easy_perform(curl);
    // The handle must not keep pointers into this call's lists and buffers once they are gone.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_RESOLVE, nullptr);
    Check(result);

    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    long connects = 0;
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
    response.StatusCode = static_cast<std::int32_t>(status);
    response.ReusedConnection = connects == 0;
    return response;
}

std::string NativeHttpClient::GetText(const AppConfig& config, const std::string& url,
                                      int timeoutSeconds) {
    CurlHandle curl(curl_easy_init());
    if (!curl) throw AppError("无法初始化 DNS 请求");
    const std::string bundle = BundlePath(config);
    std::string body;
    Check(curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str()));
    Check(curl_easy_setopt(curl.get(), CURLOPT_CAINFO, bundle.c_str()));
    Check(curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 1L));
    Check(curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 2L));
    Check(curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, static_cast<long>(timeoutSeconds)));
    Check(curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 3L));
    Check(curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L));
    Check(curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, AppendBody));
    Check(curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body));
    Check(curl_easy_perform(curl.get()));
    return body;
}

}  // namespace lumora
