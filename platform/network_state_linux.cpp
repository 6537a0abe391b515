#include <fstream>
#include <sstream>
#include <string>

#include "platform/network_state.h"

namespace lumora::platform {
namespace {

// /proc/net/route: "Iface Destination Gateway Flags ..." with hexadecimal fields; a default
// route has destination and mask 0 and the "up" flag (1).
bool HasIpv4DefaultRoute() {
    std::ifstream table("/proc/net/route");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string interface, destination, gateway, flags, refCount, use, metric, mask;
        if (!(fields >> interface >> destination >> gateway >> flags >> refCount >> use >> metric >>
              mask)) {
            continue;
        }
        if (destination == "00000000" && mask == "00000000" &&
            (std::stoul(flags, nullptr, 16) & 0x1) != 0) {
            return true;
        }
    }
    return false;
}

// /proc/net/ipv6_route: "destination prefix-length source source-length next-hop metric
// reference-count use flags interface"; a default route is ::/0 with the "up" flag (1). The
// kernel lists an unreachable ::/0 entry on loopback when there is none, which does not count.
bool HasIpv6DefaultRoute() {
    std::ifstream table("/proc/net/ipv6_route");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string destination, prefix, source, sourcePrefix, nextHop, metric, references, use,
            flags, interface;
        if (!(fields >> destination >> prefix >> source >> sourcePrefix >> nextHop >> metric >>
              references >> use >> flags >> interface)) {
            continue;
        }
        const unsigned long flagBits = std::stoul(flags, nullptr, 16);
        constexpr unsigned long kUp = 0x1;
        constexpr unsigned long kReject = 0x200;
        if (destination == std::string(32, '0') && prefix == "00" && (flagBits & kUp) != 0 &&
            (flagBits & kReject) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool HasDefaultRoute() noexcept {
    try {
        return HasIpv4DefaultRoute() || HasIpv6DefaultRoute();
    } catch (...) {
        return false;
    }
}

}  // namespace lumora::platform
