#pragma once
// A small client of the W3C WebDriver protocol over HTTP (libcurl), enough to drive the page of
// the application's window through WebKitWebDriver: one session, scripts, element clicks.

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

namespace lumora::test {

class WebDriverClient {
  public:
    // `driverUrl`: "http://127.0.0.1:<port>" of a running WebKitWebDriver.
    explicit WebDriverClient(std::string driverUrl);
    ~WebDriverClient();
    WebDriverClient(const WebDriverClient&) = delete;
    WebDriverClient& operator=(const WebDriverClient&) = delete;

    // Opens the session; retries while the driver is not listening yet. Raises on failure.
    void Open(std::chrono::seconds timeout);
    // Runs `script` (a function body) in the page; answers its "return" value.
    nlohmann::json Execute(const std::string& script);
    // The visible text of the page.
    std::string PageText();
    // Polls the page text until it holds `text`.
    bool WaitForText(const std::string& text, std::chrono::seconds timeout);
    // Clicks the element matched by the CSS selector with real pointer input.
    void Click(const std::string& cssSelector);

  private:
    nlohmann::json Request(const std::string& method, const std::string& path,
                           const nlohmann::json& body);

    std::string driverUrl;
    std::string session;
};

}  // namespace lumora::test
