#include "tests/endpoints/endpoint_testbed.h"

#include <sys/mount.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "files/app_files.h"

namespace lumora::test {
namespace {

// The logger writes every line with one fixed time, so a test never straddles two daily files.
std::chrono::system_clock::time_point FixedLogTime() {
    static const auto now = std::chrono::system_clock::now();
    return now;
}

}  // namespace

Testbed::Testbed() : Log([] { return FixedLogTime(); }) {
    Ca.WriteBundle(Folders.AppDir());
    Network = {
        {"DnsProviders", nlohmann::json::array()},
        // Longer than the shipped numbers: a loaded machine must not turn a slow handshake or a
        // request held by an OverlapMeter into a failed probe.
        {"ProbeTimeoutSeconds", 30},
        {"ConnectTimeoutSeconds", 30},
        {"CandidateLimitPerHost", 16},
        {"ResourceCandidateLimitPerHost", 6},
        {"MaxActiveEndpointsPerHost", 4},
        {"CacheRetentionDays", 30},
        {"DomainConcurrency", 8},
        {"ProbeConcurrency", 24},
        {"UseSteamChinaCm", true},
    };
}

void Testbed::AddRule(const std::string& host, const std::string& group,
                      const std::string& upstreamHost, bool intercept, const std::string& provider,
                      const std::string& probePath) {
    nlohmann::json rule = {{"Host", host}, {"Group", group}, {"Provider", provider}};
    if (!upstreamHost.empty()) rule["UpstreamHost"] = upstreamHost;
    if (!intercept) rule["Intercept"] = false;
    if (!probePath.empty()) rule["ProbePath"] = probePath;
    Rules.push_back(std::move(rule));
}

const AppConfig& Testbed::Load() {
    Folders.WriteAppFile("appsettings.json", nlohmann::json{{"Network", Network}}.dump(2));
    Folders.WriteAppFile("steam-rules.json", Rules.dump(2));
    Folders.WriteAppFile("cdn-ip-pools.json", Pools.dump(2));
    Config = AppConfig::Load();
    return Config;
}

std::vector<LogLine> Testbed::Lines(LogChannel channel) const {
    std::vector<LogLine> lines;
    std::ifstream file(Log.FileFor(channel), std::ios::binary);
    std::string text;
    while (std::getline(file, text)) {
        // "<date> <time> [LEVEL] [T<id>] message"
        const auto levelStart = text.find(" [");
        const auto levelEnd = text.find("] [T", levelStart);
        const auto threadEnd = text.find("] ", levelEnd + 4);
        if (levelStart == std::string::npos || levelEnd == std::string::npos ||
            threadEnd == std::string::npos) {
            throw std::runtime_error("unexpected log line: " + text);
        }
        lines.push_back(
            {text.substr(levelStart + 2, levelEnd - levelStart - 2), text.substr(threadEnd + 2)});
    }
    return lines;
}

std::vector<std::string> Testbed::Messages(LogChannel channel) const {
    std::vector<std::string> messages;
    for (auto& line : Lines(channel)) messages.push_back(std::move(line.Message));
    return messages;
}

std::size_t Testbed::CountMessages(LogChannel channel, const std::string& message) const {
    const auto messages = Messages(channel);
    return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message));
}

std::filesystem::path Testbed::CacheFile() const {
    return Folders.DataRoot() / "native-endpoint-cache.json";
}

void Testbed::WriteCacheFile(const std::string& text) const {
    std::filesystem::create_directories(Folders.DataRoot());
    WriteTextFile(CacheFile(), text);
}

std::string Testbed::ReadCacheFile() const {
    return ReadTextFile(CacheFile());
}

std::unique_ptr<TlsTestServer> Testbed::StartServer(const std::string& address) const {
    std::vector<std::string> names{kStoreHost,     kCommunityHost, kPageHost,
                                   kOtherPageHost, kResourceHost,  kUpstreamName};
    for (int i = 1; i <= 8; ++i) names.push_back(NumberedHost(i));
    return std::make_unique<TlsTestServer>(Ca, names, address);
}

OverlapMeter::OverlapMeter(std::size_t target, std::size_t expected,
                           std::chrono::milliseconds linger, std::chrono::milliseconds patience)
    : target(target), expected(expected), linger(linger), patience(patience) {}

TlsTestServer::Handler OverlapMeter::Handler(Behaviour behaviour) {
    return [this, behaviour](const RecordedRequest&) {
        {
            std::unique_lock lock(mutex);
            ++inFlight;
            ++total;
            peak = std::max(peak, inFlight);
            changed.notify_all();
            changed.wait_for(lock, patience,
                             [this] { return inFlight >= target || total >= expected; });
        }
        std::this_thread::sleep_for(linger);
        {
            std::lock_guard lock(mutex);
            --inFlight;
        }
        return behaviour;
    };
}

std::size_t OverlapMeter::Peak() const {
    std::lock_guard lock(mutex);
    return peak;
}

std::size_t OverlapMeter::Total() const {
    std::lock_guard lock(mutex);
    return total;
}

HostsFileOverride::HostsFileOverride(const std::filesystem::path& folder,
                                     const std::string& content) {
    const auto path = folder / "hosts";
    WriteTextFile(path, content);
    if (::mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        throw std::runtime_error("cannot bind-mount a hosts file over /etc/hosts");
    }
    mounted = true;
}

HostsFileOverride::~HostsFileOverride() {
    if (mounted) ::umount2("/etc/hosts", MNT_DETACH);
}

nlohmann::json CacheDocument(
    const std::vector<std::pair<std::string, std::vector<std::tuple<std::string, int, long long>>>>&
        hosts) {
    nlohmann::json document = nlohmann::json::object();
    for (const auto& [host, entries] : hosts) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& [address, latency, lastSuccess] : entries) {
            list.push_back(
                {{"Address", address}, {"Latency", latency}, {"LastSuccess", lastSuccess}});
        }
        document[host] = std::move(list);
    }
    return document;
}

std::string NumberedHost(int number) {
    return "host" + std::to_string(number) + ".example.test";
}

long long NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace lumora::test
