#include "config/app_config.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/text.h"
#include "config/json_elements.h"
#include "files/app_files.h"

namespace lumora {
namespace {

using Json = nlohmann::json;

constexpr const char* kSettingsFile = "appsettings.json";
constexpr const char* kRulesFile = "steam-rules.json";
constexpr const char* kPoolsFile = "cdn-ip-pools.json";

// One configuration file being read. A failure names the file and, where known, the place in
// it before the cause: "配置文件 steam-rules.json 第 12 行有误：" + the parser's own message.
// Library texts can echo bytes of the file, so the cause is repaired to valid UTF-8.
class ConfigFile {
  public:
    ConfigFile(const std::filesystem::path& directory, const char* name)
        : path(directory / name), name(name) {}

    // Reads and parses the whole file (strict JSON, a leading byte-order mark accepted). A
    // missing or unreadable file raises "无法读取文件：" + path; a syntax error names its line.
    Json Parse() const {
        const std::string text = ReadTextFile(path);
        try {
            return Json::parse(text);
        } catch (const Json::parse_error& error) {
            throw Failure("第 " + std::to_string(LineAt(text, error.byte)) + " 行", error.what());
        } catch (const Json::exception& error) {
            // A number too large for a double ("1e999"): the parser gives no place for it.
            throw Failure("", error.what());
        }
    }

    // Runs one step of reading the parsed document; a JSON type or missing-key error, an
    // unknown group or provider, is raised again naming the file and `place`.
    template <typename Step>
    void Read(std::string_view place, Step&& step) const {
        try {
            step();
        } catch (const Json::exception& error) {
            throw Failure(place, error.what());
        } catch (const AppError& error) {
            throw Failure(place, error.what());
        }
    }

    const std::filesystem::path& Path() const { return path; }

  private:
    // Line of the byte the parser stopped at (1-based; counted the way the parser counts).
    static std::size_t LineAt(std::string_view text, std::size_t byte) {
        const auto end = text.begin() + static_cast<std::ptrdiff_t>(std::min(byte, text.size()));
        return 1 + static_cast<std::size_t>(std::count(text.begin(), end, '\n'));
    }

    AppError Failure(std::string_view place, std::string_view cause) const {
        std::string message = "配置文件 " + name + " ";
        message += place;
        message += "有误：";
        message += RepairUtf8(cause);
        return AppError(message);
    }

    std::filesystem::path path;
    std::string name;
};

ServiceGroup ParseGroup(const std::string& name) {
    if (name == "Store") return ServiceGroup::Store;
    if (name == "Account") return ServiceGroup::Account;
    if (name == "Community") return ServiceGroup::Community;
    if (name == "Resources") return ServiceGroup::Resources;
    throw AppError("未知域名分组：" + name);
}

// Integer settings accept any JSON number; a fraction is truncated toward zero, and a number
// beyond the 32-bit range is held at its end (converting it would be undefined).
void ReadInteger(const Json& network, const char* key, std::int32_t& member) {
    const auto it = network.find(key);
    if (it == network.end()) return;
    if (it->is_number_float()) {
        using Limits = std::numeric_limits<std::int32_t>;
        const double value = std::trunc(it->get<double>());
        member = value <= Limits::min()   ? Limits::min()
                 : value >= Limits::max() ? Limits::max()
                                          : static_cast<std::int32_t>(value);
        return;
    }
    member = it->get<std::int32_t>();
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
    const ConfigFile settingsFile(directory, kSettingsFile);
    const Json settings = settingsFile.Parse();

    AppConfig config;
    config.ApplicationDirectory = directory;
    settingsFile.Read("", [&] {
        if (!settings.is_object()) {
            throw Json::type_error::create(
                302, "type must be object, but is " + std::string(settings.type_name()),
                &settings);
        }
    });
    const auto networkIt = settings.find("Network");
    const Json network = networkIt == settings.end() ? Json::object() : *networkIt;
    if (network.is_object()) {
        const auto integer = [&](const char* key, std::int32_t& member) {
            settingsFile.Read(std::string("中 Network.") + key + " ",
                              [&] { ReadInteger(network, key, member); });
        };
        integer("CandidateLimitPerHost", config.CandidateLimitPerHost);
        integer("ResourceCandidateLimitPerHost", config.ResourceCandidateLimitPerHost);
        integer("MaxActiveEndpointsPerHost", config.MaxActiveEndpointsPerHost);
        integer("ProbeTimeoutSeconds", config.ProbeTimeoutSeconds);
        integer("ConnectTimeoutSeconds", config.ConnectTimeoutSeconds);
        integer("CacheRetentionDays", config.CacheRetentionDays);
        integer("DomainConcurrency", config.DomainConcurrency);
        integer("ProbeConcurrency", config.ProbeConcurrency);
        settingsFile.Read("中 Network.UseSteamChinaCm ",
                          [&] { ReadOptional(network, "UseSteamChinaCm", config.UseSteamChinaCm); });
        config.DnsProviders = DefaultDnsProviders();
        settingsFile.Read("中 Network.DnsProviders ",
                          [&] { ReadOptional(network, "DnsProviders", config.DnsProviders); });
    }

    const ConfigFile rulesFile(directory, kRulesFile);
    const Json rules = rulesFile.Parse();
    std::size_t number = 0;
    for (const Json* element : JsonElements(rules)) {
        rulesFile.Read("第 " + std::to_string(++number) + " 条规则", [&] {
            DomainRule rule;
            rule.Host = element->at("Host").get<std::string>();
            rule.Group = ParseGroup(element->at("Group").get<std::string>());
            rule.Provider = ParseProvider(element->at("Provider").get<std::string>());
            ReadOptional(*element, "UpstreamHost", rule.UpstreamHost);
            ReadOptional(*element, "SniHost", rule.SniHost);
            ReadOptional(*element, "ProbePath", rule.ProbePath);
            ReadOptional(*element, "AllowCertificateNameMismatch",
                         rule.AllowCertificateNameMismatch);
            ReadOptional(*element, "Intercept", rule.Intercept);
            config.Domains.push_back(std::move(rule));
        });
    }

    const ConfigFile poolsFile(directory, kPoolsFile);
    const Json pools = poolsFile.Parse();
    const auto pool = [&](const std::string& name, const Json& value) {
        poolsFile.Read(name.empty() ? std::string() : "中 " + name + " 地址池", [&] {
            auto addresses = value.get<std::vector<std::string>>();
            config.IpPools[ParseProvider(name)] = std::move(addresses);
        });
    };
    if (pools.is_object()) {
        for (const auto& [name, value] : pools.items()) pool(name, value);
    } else if (pools.is_array()) {
        std::size_t index = 0;
        for (const auto& value : pools) pool(std::to_string(index++), value);
    } else if (!pools.is_null()) {
        pool("", pools);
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
    const ConfigFile file(ApplicationDirectory, kSettingsFile);
    Json document = file.Parse();
    // operator[] creates "Network" (and turns null into an object) and raises the library's
    // type error for any other kind of value.
    file.Read("", [&] { document["Network"]["UseSteamChinaCm"] = enabled; });
    WriteTextFile(file.Path(), document.dump(2));
    UseSteamChinaCm = enabled;
}

}  // namespace lumora
