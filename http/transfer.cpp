#include "http/transfer.h"

namespace lumora {

const std::string& UpstreamConnectName(const DomainRule& rule) {
    return rule.SniHost.empty() ? rule.Host : rule.SniHost;
}

std::string UpstreamBundlePath(const AppConfig& config) {
    return (config.ApplicationDirectory / "cacert.pem").string();
}

std::string UpstreamDestination(const DomainRule& rule, std::string_view address) {
    std::string destination = UpstreamConnectName(rule);
    destination.append(" ").append(address);
    return destination;
}

}  // namespace lumora
