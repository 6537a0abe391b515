#include "tests/support/doh_test_server.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

namespace lumora::test {
namespace {

// Decodes %XX escapes and '+' of one query-string component.
std::string Unescape(std::string_view text) {
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const std::string hex(text.substr(i + 1, 2));
            char* end = nullptr;
            const long value = std::strtol(hex.c_str(), &end, 16);
            if (end == hex.c_str() + 2) {
                result += static_cast<char>(value);
                i += 2;
                continue;
            }
        }
        result += text[i] == '+' ? ' ' : text[i];
    }
    return result;
}

std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const std::size_t equals = pair.find('=');
        if (pair.substr(0, equals) == key) {
            return equals == std::string_view::npos ? std::string()
                                                    : Unescape(pair.substr(equals + 1));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

struct RawAnswer {
    int status;
    std::string body;
    std::string contentType;
};

}  // namespace

struct DohTestServer::Impl {
    std::string address;
    std::uint16_t port;
    mutable std::mutex mutex;
    std::map<std::string, std::vector<std::string>> addresses;
    std::map<std::string, RawAnswer> raw;
    std::vector<std::string> queried;
    std::optional<TlsTestServer> server;

    Behaviour Answer(const RecordedRequest& request) {
        const std::string_view target = request.Target;
        const std::size_t question = target.find('?');
        const std::string_view path = target.substr(0, question);
        const std::string_view query =
            question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
        const auto name = QueryValue(query, "name");
        if ((path != "/resolve" && path != "/dns-query") || request.Method != "GET" || !name) {
            return Behaviour{.Status = 404, .Body = "not found"};
        }
        const std::string type = QueryValue(query, "type").value_or("A");

        std::lock_guard lock(mutex);
        queried.push_back(*name);
        if (const auto it = raw.find(*name); it != raw.end()) {
            return Behaviour{.Status = it->second.status,
                             .Headers = {{"Content-Type", it->second.contentType}},
                             .Body = it->second.body};
        }
        nlohmann::json document;
        const auto known = addresses.find(*name);
        if (known == addresses.end()) {
            document["Status"] = 3;
        } else {
            document["Status"] = 0;
            if (type == "A" || type == "1") {
                nlohmann::json answer = nlohmann::json::array();
                for (const std::string& data : known->second) {
                    answer.push_back(
                        {{"name", *name + "."}, {"type", 1}, {"TTL", 60}, {"data", data}});
                }
                document["Answer"] = std::move(answer);
            }
        }
        return Behaviour{.Status = 200,
                         .Headers = {{"Content-Type", "application/dns-json"}},
                         .Body = document.dump()};
    }
};

DohTestServer::DohTestServer(const TestCertificateAuthority& ca, std::string address,
                             std::uint16_t port)
    : impl(std::make_unique<Impl>()) {
    impl->address = address;
    impl->server.emplace(ca, std::vector<std::string>{"doh.test"}, address, port,
                         std::vector<std::string>{address});
    impl->port = impl->server->Port();
    impl->server->SetHandler(
        [impl = impl.get()](const RecordedRequest& request) { return impl->Answer(request); });
}

DohTestServer::~DohTestServer() {
    // Stop the server (and its threads, which use the maps) before the maps go away.
    impl->server.reset();
}

void DohTestServer::SetAddresses(const std::string& name, std::vector<std::string> addresses) {
    std::lock_guard lock(impl->mutex);
    impl->addresses[name] = std::move(addresses);
}

void DohTestServer::SetRawAnswer(const std::string& name, int status, std::string body,
                                 std::string contentType) {
    std::lock_guard lock(impl->mutex);
    impl->raw[name] = RawAnswer{status, std::move(body), std::move(contentType)};
}

std::string DohTestServer::Url(std::string_view path) const {
    const bool ipv6 = impl->address.find(':') != std::string::npos;
    std::string url = "https://";
    if (ipv6) url += '[';
    url += impl->address;
    if (ipv6) url += ']';
    if (impl->port != 443) {
        url += ':';
        url += std::to_string(impl->port);
    }
    url += path;
    return url;
}

std::size_t DohTestServer::QueryCount(const std::string& name) const {
    std::lock_guard lock(impl->mutex);
    std::size_t count = 0;
    for (const std::string& queried : impl->queried) count += queried == name ? 1 : 0;
    return count;
}

std::vector<std::string> DohTestServer::QueriedNames() const {
    std::lock_guard lock(impl->mutex);
    return impl->queried;
}

TlsTestServer& DohTestServer::Server() {
    return *impl->server;
}

}  // namespace lumora::test
