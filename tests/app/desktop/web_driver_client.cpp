#include "tests/app/desktop/web_driver_client.h"

#include <curl/curl.h>

#include <memory>
#include <stdexcept>
#include <thread>

namespace lumora::test {
namespace {

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

size_t Append(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

}  // namespace

WebDriverClient::WebDriverClient(std::string driverUrl) : driverUrl(std::move(driverUrl)) {}

WebDriverClient::~WebDriverClient() {
    if (session.empty()) return;
    try {
        Request("DELETE", "/session/" + session, nullptr);
    } catch (const std::exception&) {
    }
}

nlohmann::json WebDriverClient::Request(const std::string& method, const std::string& path,
                                        const nlohmann::json& body) {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw std::runtime_error("curl_easy_init failed");
    const std::string url = driverUrl + path;
    const std::string payload = body.is_null() ? "" : body.dump();
    std::string answer;
    std::unique_ptr<curl_slist, HeaderListDeleter> headers(
        curl_slist_append(nullptr, "Content-Type: application/json"));
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    if (method == "POST") {
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, payload.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    }
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Append);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 60L);
    const CURLcode result = curl_easy_perform(curl.get());
    if (result != CURLE_OK) {
        throw std::runtime_error(method + " " + path + ": " + curl_easy_strerror(result));
    }
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    nlohmann::json parsed = nlohmann::json::parse(answer, nullptr, false);
    if (status != 200 || parsed.is_discarded() || !parsed.contains("value")) {
        throw std::runtime_error(method + " " + path + ": HTTP " + std::to_string(status) + " " +
                                 answer);
    }
    return parsed["value"];
}

void WebDriverClient::Open(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const nlohmann::json capabilities = {{"capabilities", {{"alwaysMatch", nlohmann::json::object()}}}};
    for (;;) {
        try {
            session = Request("POST", "/session", capabilities).at("sessionId");
            return;
        } catch (const std::exception&) {
            if (std::chrono::steady_clock::now() >= deadline) throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

nlohmann::json WebDriverClient::Execute(const std::string& script) {
    return Request("POST", "/session/" + session + "/execute/sync",
                   {{"script", script}, {"args", nlohmann::json::array()}});
}

std::string WebDriverClient::PageText() {
    const auto text = Execute("return document.body.innerText;");
    return text.is_string() ? text.get<std::string>() : "";
}

bool WebDriverClient::WaitForText(const std::string& text, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (PageText().find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void WebDriverClient::Click(const std::string& cssSelector) {
    const auto element = Request("POST", "/session/" + session + "/element",
                                 {{"using", "css selector"}, {"value", cssSelector}});
    const std::string id = element.begin().value();
    Request("POST", "/session/" + session + "/element/" + id + "/click", nlohmann::json::object());
}

}  // namespace lumora::test
