#include "config/app_config.h"

#include <nlohmann/json.hpp>

#include "config/errors.h"
#include "config/helpers.h"
#include "config/json_elements.h"

namespace lumora {
namespace {

using Json = nlohmann::json;

constexpr const char* kSettingsFile = "appsettings.json";
constexpr const char* kRulesFile = "steam-rules.json";
constexpr const char* kPoolsFile = "cdn-ip-pools.json";

Json ParseFile(const std::filesystem::path& path) {
    return Json::parse(ReadTextFile(path));
}

ServiceGroup ParseGroup(const std::string& name) {
    if (name == "Store") return ServiceGroup::Store;
    if (name == "Account") return ServiceGroup::Account;
    if (name == "Community") return ServiceGroup::Community;
    if (name == "Resources") return ServiceGroup::Resources;
    throw AppError("未知域名分组：" + name);
}

// Integer settings accept any JSON number; a fraction is truncated toward zero.
void ReadInteger(const Json& network, const char* key, std::int32_t& member) {
    if (const auto it = network.find(key); it != network.end()) member = it->get<std::int32_t>();
}

template <typename T>
void ReadOptional(const Json& object, const char* key, T& member) {
    if (const auto it = object.find(key); it != object.end()) member = it->get<T>();
}

}  // namespace

CdnProvider ParseProvider(std::string_view name) {
    if (name == "Akamai") return CdnProvider::Akamai;
    if (name == "Fastly") return CdnProvider::Fastly;
    throw AppError("未知 CDN 提供商：" + std::string(name));
}

const std::vector<std::string>& DefaultDnsProviders() {
    static const std::vector<std::string> providers = {
        "https://dns.alidns.com/resolve",
        "https://doh.pub/dns-query",
        "https://cloudflare-dns.com/dns-query",
        "https://dns.google/resolve",
    };
    return providers;
}

AppConfig AppConfig::Load() {
    const auto directory = ExecutableDirectory();
    const Json settings = ParseFile(directory / kSettingsFile);

    AppConfig config;
    config.ApplicationDirectory = directory;
    if (!settings.is_object()) {
        throw Json::type_error::create(
            302, "type must be object, but is " + std::string(settings.type_name()), &settings);
    }
    const auto networkIt = settings.find("Network");
    const Json network = networkIt == settings.end() ? Json::object() : *networkIt;
    if (network.is_object()) {
        ReadInteger(network, "CandidateLimitPerHost", config.CandidateLimitPerHost);
        ReadInteger(network, "ResourceCandidateLimitPerHost", config.ResourceCandidateLimitPerHost);
        ReadInteger(network, "MaxActiveEndpointsPerHost", config.MaxActiveEndpointsPerHost);
        ReadInteger(network, "ProbeTimeoutSeconds", config.ProbeTimeoutSeconds);
        ReadInteger(network, "ConnectTimeoutSeconds", config.ConnectTimeoutSeconds);
        ReadInteger(network, "CacheRetentionDays", config.CacheRetentionDays);
        ReadInteger(network, "DomainConcurrency", config.DomainConcurrency);
        ReadInteger(network, "ProbeConcurrency", config.ProbeConcurrency);
        ReadOptional(network, "UseSteamChinaCm", config.UseSteamChinaCm);
        config.DnsProviders = DefaultDnsProviders();
        ReadOptional(network, "DnsProviders", config.DnsProviders);
    }

    const Json rules = ParseFile(directory / kRulesFile);
    for (const Json* element : JsonElements(rules)) {
        DomainRule rule;
        rule.Host = element->at("Host").get<std::string>();
        rule.Group = ParseGroup(element->at("Group").get<std::string>());
        rule.Provider = ParseProvider(element->at("Provider").get<std::string>());
        ReadOptional(*element, "UpstreamHost", rule.UpstreamHost);
        ReadOptional(*element, "SniHost", rule.SniHost);
        ReadOptional(*element, "ProbePath", rule.ProbePath);
        ReadOptional(*element, "AllowCertificateNameMismatch", rule.AllowCertificateNameMismatch);
        ReadOptional(*element, "Intercept", rule.Intercept);
        config.Domains.push_back(std::move(rule));
    }

    const Json pools = ParseFile(directory / kPoolsFile);
    if (pools.is_object()) {
        for (const auto& [name, value] : pools.items()) {
            auto addresses = value.get<std::vector<std::string>>();
            config.IpPools[ParseProvider(name)] = std::move(addresses);
        }
    } else if (pools.is_array()) {
        std::size_t index = 0;
        for (const auto& value : pools) {
            auto addresses = value.get<std::vector<std::string>>();
            config.IpPools[ParseProvider(std::to_string(index++))] = std::move(addresses);
        }
    } else if (!pools.is_null()) {
        auto addresses = pools.get<std::vector<std::string>>();
        config.IpPools[ParseProvider("")] = std::move(addresses);
    }
    return config;
}

const DomainRule& AppConfig::GetDomain(std::string_view host) const {
    for (const auto& rule : Domains) {
        if (EqualsIgnoreCase(rule.Host, host)) return rule;
    }
    throw AppError("域名不在 Vantro 加速器白名单中：" + std::string(host));
}

bool AppConfig::ContainsDomain(std::string_view host) const {
    for (const auto& rule : Domains) {
        if (rule.Intercept && EqualsIgnoreCase(rule.Host, host)) return true;
    }
    return false;
}

void AppConfig::SetUseSteamChinaCm(bool enabled) {
    const auto path = ApplicationDirectory / kSettingsFile;
    Json document = ParseFile(path);
    // operator[] creates "Network" (and turns null into an object) and raises the library's
    // type error for any other kind of value.
    document["Network"]["UseSteamChinaCm"] = enabled;
    WriteTextFile(path, document.dump(2));
    UseSteamChinaCm = enabled;
}

}  // namespace lumora
