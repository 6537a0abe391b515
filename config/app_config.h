#pragma once
// The static configuration: network settings, the whitelist of Steam hosts (domain rules) and
// the shipped CDN address pools, read from the three JSON files beside the executable.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace lumora {

enum class ServiceGroup : std::int32_t { Store = 0, Account = 1, Community = 2, Resources = 3 };

enum class CdnProvider : std::int32_t { Akamai = 0, Fastly = 1 };

// One whitelisted host and the way it is reached upstream.
struct DomainRule {
    std::string Host;
    ServiceGroup Group = ServiceGroup::Store;
    CdnProvider Provider = CdnProvider::Akamai;
    std::string UpstreamHost;  // name resolved for candidates; empty means Host
    std::string SniHost;       // name in the upstream URL (TLS name); empty means Host
    std::string ProbePath = "/";
    bool AllowCertificateNameMismatch = false;  // carried only; never relaxes checking
    bool Intercept = true;
};

// "Akamai" or "Fastly" (exact); any other text raises "未知 CDN 提供商：" + text.
CdnProvider ParseProvider(std::string_view name);

// The four public DNS-over-HTTPS resolvers used when "DnsProviders" is absent.
const std::vector<std::string>& DefaultDnsProviders();

struct AppConfig {
    std::filesystem::path ApplicationDirectory;
    std::vector<DomainRule> Domains;
    std::map<CdnProvider, std::vector<std::string>> IpPools;
    std::int32_t CandidateLimitPerHost = 16;
    std::int32_t ResourceCandidateLimitPerHost = 6;
    std::int32_t MaxActiveEndpointsPerHost = 4;
    std::int32_t ProbeTimeoutSeconds = 5;
    std::int32_t ConnectTimeoutSeconds = 5;
    std::int32_t CacheRetentionDays = 30;
    std::int32_t DomainConcurrency = 8;
    std::int32_t ProbeConcurrency = 24;
    bool UseSteamChinaCm = true;
    std::vector<std::string> DnsProviders;

    // Reads "appsettings.json", "steam-rules.json" and "cdn-ip-pools.json" from the
    // executable's folder. Raises on the first problem (file, JSON, group or provider errors).
    static AppConfig Load();

    // First rule whose Host equals host (ASCII case-insensitive), intercepted or not. Raises
    // "域名不在 Vantro 加速器白名单中：" + host when none matches.
    const DomainRule& GetDomain(std::string_view host) const;

    // True when an intercepted rule's Host equals host (ASCII case-insensitive, exact name).
    bool ContainsDomain(std::string_view host) const;

    // Writes the switch into "appsettings.json" (keys sorted, other keys kept), then updates
    // the member. Raises on read, parse or write failure and leaves the member unchanged.
    // Called on the UI thread only.
    void SetUseSteamChinaCm(bool enabled);
};

}  // namespace lumora
