#pragma once
// Shared set-up of the endpoint selector tests: private folders with small configuration files
// and the test CA bundle, a logger whose lines the tests read back, loopback servers for
// candidates, a request-overlap meter and a hosts-file override for the system resolver.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "config/app_config.h"
#include "files/logger.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_folders.h"
#include "tests/support/tls_test_server.h"

namespace lumora::test {

// Host names the candidate servers hold certificates for.
inline constexpr const char* kStoreHost = "store.steampowered.com";
inline constexpr const char* kCommunityHost = "steamcommunity.com";
inline constexpr const char* kPageHost = "page.example.test";
inline constexpr const char* kOtherPageHost = "other.example.test";
inline constexpr const char* kResourceHost = "static.example.test";
inline constexpr const char* kUpstreamName = "cdn.example.test";

struct LogLine {
    std::string Level;    // "INFO", "ERROR", "DETAIL", ...
    std::string Message;  // the text after time, level and thread
    bool operator==(const LogLine&) const = default;
};

class Testbed {
  public:
    // Fresh folders, the test CA written as "cacert.pem", empty rules, pools and resolvers and
    // the shipped network numbers, except 30 s probe and connect limits.
    Testbed();

    // The "Network" object of "appsettings.json"; change it before Load().
    nlohmann::json Network;
    // "steam-rules.json" and "cdn-ip-pools.json" documents.
    nlohmann::json Rules = nlohmann::json::array();
    nlohmann::json Pools = nlohmann::json::object();

    void AddRule(const std::string& host, const std::string& group,
                 const std::string& upstreamHost = "", bool intercept = true,
                 const std::string& provider = "Akamai", const std::string& probePath = "");

    // Writes the three files and loads them into Config (once per test).
    const AppConfig& Load();

    // Log lines of one channel written so far, in order.
    std::vector<LogLine> Lines(LogChannel channel) const;
    std::vector<std::string> Messages(LogChannel channel) const;
    std::size_t CountMessages(LogChannel channel, const std::string& message) const;

    std::filesystem::path CacheFile() const;
    void WriteCacheFile(const std::string& text) const;
    std::string ReadCacheFile() const;

    // A candidate server on address:443 with certificates for every test host name.
    std::unique_ptr<TlsTestServer> StartServer(const std::string& address) const;

    TestFolders Folders;
    TestCertificateAuthority Ca;
    Logger Log;
    AppConfig Config;
};

// Counts requests that are being answered at the same time, across any number of servers.
// Each request is held until `target` requests are in flight together or all `expected`
// requests have arrived (or `patience` runs out), then for `linger` more, so that a scheduler
// that lets more run at once shows it. The patience is long enough for the TLS handshakes of a
// loaded machine (only a scheduler that never lets `target` run at once waits it out) and shorter
// than the Testbed's probe limit.
class OverlapMeter {
  public:
    OverlapMeter(std::size_t target, std::size_t expected, std::chrono::milliseconds linger,
                 std::chrono::milliseconds patience = std::chrono::seconds(15));
    // Wraps the answer of a server: counts, holds, then answers `behaviour`.
    TlsTestServer::Handler Handler(Behaviour behaviour);
    std::size_t Peak() const;
    std::size_t Total() const;

  private:
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::size_t target;
    std::size_t expected;
    std::chrono::milliseconds linger;
    std::chrono::milliseconds patience;
    std::size_t inFlight = 0;
    std::size_t peak = 0;
    std::size_t total = 0;
};

// Bind-mounts a file with `content` over /etc/hosts for the rest of the test (private mount
// namespace only); undone by the destructor.
class HostsFileOverride {
  public:
    HostsFileOverride(const std::filesystem::path& folder, const std::string& content);
    ~HostsFileOverride();
    HostsFileOverride(const HostsFileOverride&) = delete;
    HostsFileOverride& operator=(const HostsFileOverride&) = delete;

  private:
    bool mounted = false;
};

// A cache file document with one host and its (address, latency, last success) entries.
nlohmann::json CacheDocument(
    const std::vector<std::pair<std::string, std::vector<std::tuple<std::string, int, long long>>>>&
        hosts);

// "host<number>.example.test" (1 to 8 have certificates on the candidate servers).
std::string NumberedHost(int number);

// Current wall-clock seconds since the Unix epoch.
long long NowSeconds();

}  // namespace lumora::test
