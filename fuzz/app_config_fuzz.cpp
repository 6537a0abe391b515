// The three configuration files beside the executable ("appsettings.json", "steam-rules.json",
// "cdn-ip-pools.json"), which a user may edit by hand: the input holds their texts separated by
// 0x01 bytes (a byte no JSON text holds). Loading either fails with a readable message or gives
// a configuration; switching the Steam China option then rewrites the settings file, and
// loading again must give the same configuration with only that option changed.

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/text.h"
#include "config/app_config.h"
#include "fuzz/fuzz_support.h"
#include "platform/paths.h"

namespace {

void WriteAll(const std::filesystem::path& path, std::string_view text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
}

bool SameRules(const lumora::AppConfig& a, const lumora::AppConfig& b) {
    if (a.Domains.size() != b.Domains.size()) return false;
    for (std::size_t i = 0; i < a.Domains.size(); ++i) {
        const auto& x = a.Domains[i];
        const auto& y = b.Domains[i];
        if (x.Host != y.Host || x.Group != y.Group || x.Provider != y.Provider ||
            x.UpstreamHost != y.UpstreamHost || x.SniHost != y.SniHost ||
            x.ProbePath != y.ProbePath ||
            x.AllowCertificateNameMismatch != y.AllowCertificateNameMismatch ||
            x.Intercept != y.Intercept) {
            return false;
        }
    }
    return a.IpPools == b.IpPools && a.CandidateLimitPerHost == b.CandidateLimitPerHost &&
           a.ResourceCandidateLimitPerHost == b.ResourceCandidateLimitPerHost &&
           a.MaxActiveEndpointsPerHost == b.MaxActiveEndpointsPerHost &&
           a.ProbeTimeoutSeconds == b.ProbeTimeoutSeconds &&
           a.ConnectTimeoutSeconds == b.ConnectTimeoutSeconds &&
           a.CacheRetentionDays == b.CacheRetentionDays &&
           a.DomainConcurrency == b.DomainConcurrency && a.ProbeConcurrency == b.ProbeConcurrency;
}

const std::filesystem::path& Folder() {
    static const auto* folder = [] {
        auto* created = new lumora::fuzz::ScratchFolder;
        // The files are looked for beside the executable.
        lumora::platform::OverrideExecutablePathForTesting(created->Path() / "VantroAccelerator");
        return created;
    }();
    return folder->Path();
}

void CheckMessage(const lumora::AppError& error) {
    const std::string message = error.what();
    LUMORA_FUZZ_CHECK(!message.empty() && lumora::RepairUtf8(message) == message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& folder = Folder();
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    for (const char* name : {"appsettings.json", "steam-rules.json", "cdn-ip-pools.json"}) {
        const std::size_t end = rest.find('\x01');
        WriteAll(folder / name, rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    lumora::AppConfig config;
    try {
        config = lumora::AppConfig::Load();
    } catch (const lumora::AppError& error) {
        CheckMessage(error);
        return 0;
    }
    for (const auto& rule : config.Domains) {
        (void)config.GetDomain(rule.Host);
        (void)config.ContainsDomain(rule.Host);
    }
    const bool switched = !config.UseSteamChinaCm;
    lumora::AppConfig changed = config;
    try {
        changed.SetUseSteamChinaCm(switched);
    } catch (const lumora::AppError& error) {
        CheckMessage(error);
        LUMORA_FUZZ_CHECK(changed.UseSteamChinaCm == config.UseSteamChinaCm);
        return 0;
    }
    LUMORA_FUZZ_CHECK(changed.UseSteamChinaCm == switched);
    const lumora::AppConfig again = lumora::AppConfig::Load();
    LUMORA_FUZZ_CHECK(again.UseSteamChinaCm == switched);
    LUMORA_FUZZ_CHECK(SameRules(config, again));
    return 0;
}
