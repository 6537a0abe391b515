#include "tests/proxy/proxy_test_env.h"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "curl_client/transfer_pool.h"
#include "files/app_files.h"

namespace lumora::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;

BrowserConnection::BrowserConnection(const TestCertificateAuthority& ca, std::string serverName,
                                     unsigned short port)
    : context(ca.ClientContext()), stream(io, *context) {
    stream.next_layer().connect({asio::ip::make_address_v4("127.0.0.1"), port});
    SSL_set_tlsext_host_name(stream.native_handle(), serverName.c_str());
    stream.set_verify_callback(asio::ssl::host_name_verification(serverName));
    stream.handshake(asio::ssl::stream_base::client);
}

void BrowserConnection::Send(std::string_view bytes) {
    asio::write(stream, asio::buffer(bytes.data(), bytes.size()));
}

std::optional<BrowserResponse> BrowserConnection::Read(bool headRequest) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(headRequest);
    boost::system::error_code error;
    http::read(stream, buffer, parser, error);
    if (error) return std::nullopt;
    return parser.release();
}

std::optional<BrowserResponse> BrowserConnection::ReadPart(std::size_t bodyBytes) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    boost::system::error_code error;
    http::read_header(stream, buffer, parser, error);
    while (!error && !parser.is_done() && parser.get().body().size() < bodyBytes) {
        http::read_some(stream, buffer, parser, error);
    }
    if (error) return std::nullopt;
    return parser.release();
}

std::size_t BrowserConnection::ReadToEnd() {
    std::size_t count = buffer.size();
    buffer.clear();
    char bytes[16384];
    boost::system::error_code error;
    while (!error) count += stream.read_some(asio::buffer(bytes), error);
    return count;
}

bool BrowserConnection::SeesEnd() {
    char byte;
    boost::system::error_code error;
    stream.read_some(asio::buffer(&byte, 1), error);
    return static_cast<bool>(error);
}

std::string RequestText(std::string_view method, std::string_view host, std::string_view target,
                        const std::vector<std::string>& extraLines, std::string_view body,
                        std::string_view version) {
    std::string text = std::string(method) + " " + std::string(target) + " " +
                       std::string(version) + "\r\nHost: " + std::string(host) + "\r\n";
    for (const auto& line : extraLines) text += line + "\r\n";
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n";
    text += body;
    return text;
}

void WaitForIdleUpstreams(std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (TransferPool::Shared().IdleCount() < count && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::size_t OpenDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count - 1;  // the iterator's own descriptor
}

std::size_t WaitForDescriptors(std::size_t baseline) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::size_t count = OpenDescriptors();
    while (count > baseline && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        count = OpenDescriptors();
    }
    return count;
}

void WaitForNoBrowserConnections(const ProxyServer& proxy) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (proxy.OpenConnections() > 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::vector<std::string> FieldValues(const BrowserResponse& response, std::string_view name) {
    std::vector<std::string> values;
    for (const auto& field : response) {
        if (EqualsIgnoreCase(field.name_string(), name)) values.emplace_back(field.value());
    }
    return values;
}

void ProxyTest::SetUp() {
    LUMORA_REQUIRE_NAMESPACES();
    folders = std::make_unique<TestFolders>(true);
    ca = std::make_unique<TestCertificateAuthority>();
    ca->WriteBundle(folders->AppDir());
    first = std::make_unique<TlsTestServer>(*ca, kUpstreamNames, "127.0.0.2");
    second = std::make_unique<TlsTestServer>(*ca, kUpstreamNames, "127.0.0.3");
    china = std::make_unique<TlsTestServer>(*ca, kUpstreamNames, "127.0.0.4");

    config = std::make_unique<AppConfig>(AppConfig::Load());
    logger = std::make_unique<Logger>();
    selector = std::make_unique<EndpointSelector>(*config, *logger);
    for (const auto* host :
         {"store.steampowered.com", "steamcommunity.com", "help.steampowered.com",
          "login.steampowered.com", "api.steampowered.com"}) {
        UseEndpoints(host, {"127.0.0.2", "127.0.0.3"});
    }
    UseEndpoints("api.steamchina.com", {"127.0.0.4"});

    proxy = std::make_unique<ProxyServer>(*config, *selector, *logger, kProxyPort);
    // Connections opened ahead of requests would change what the upstream servers count.
    proxy->SetWarmConnections(0);
    std::vector<std::string> names;
    for (const auto& rule : config->Domains) names.push_back(rule.Host);
    proxy->Start(ca->ServerContext(names));
}

void ProxyTest::TearDown() {
    if (!folders) return;
    StopProxy();
    first.reset();
    second.reset();
    china.reset();
    // Whatever a test sent, no query string, cookie, header value or body reached a log file.
    const auto logs = folders->DataRoot() / "Logs";
    if (std::filesystem::exists(logs)) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(logs)) {
            if (!entry.is_regular_file()) continue;
            const std::string text = ReadTextFile(entry.path());
            EXPECT_EQ(text.find(kSecret), std::string::npos) << entry.path() << ":\n" << text;
        }
    }
}

void ProxyTest::StopProxy() {
    if (!proxy) return;
    proxy->Stop();
    proxy.reset();
}

void ProxyTest::UseEndpoints(std::string_view host, const std::vector<std::string>& addresses) {
    EndpointSelector::ProbeResults results;
    for (const auto& address : addresses) results.emplace_back(address, 0);
    selector->ApplySuccessful(config->GetDomain(host), results);
}

std::vector<std::string> ProxyTest::LogMessages(LogChannel channel) const {
    std::vector<std::string> messages;
    const auto path = logger->FileFor(channel);
    if (!std::filesystem::exists(path)) return messages;
    std::istringstream lines(ReadTextFile(path));
    std::string line;
    while (std::getline(lines, line)) {
        // "<date> <time> [LEVEL] [T<id>] <message>"
        const auto thread = line.find("] [T");
        const auto start = thread == std::string::npos ? thread : line.find("] ", thread + 1);
        if (start != std::string::npos) messages.push_back(line.substr(start + 2));
    }
    return messages;
}

bool ProxyTest::Logged(LogChannel channel, std::string_view text) const {
    for (const auto& message : LogMessages(channel)) {
        if (message == text) return true;
    }
    return false;
}

std::optional<BrowserResponse> ProxyTest::Exchange(const std::string& request,
                                                   std::string serverName) {
    BrowserConnection browser(*ca, std::move(serverName));
    browser.Send(request);
    return browser.Read(request.starts_with("HEAD "));
}

}  // namespace lumora::test
