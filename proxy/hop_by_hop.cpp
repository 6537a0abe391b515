#include "proxy/hop_by_hop.h"

#include <array>

#include "config/helpers.h"

namespace lumora {
namespace {

// "content-length" and "expect" are here too: the length is recomputed on every hop and the
// 100-continue handshake is never relayed.
constexpr std::array<std::string_view, 10> kHopByHopNames = {
    "connection",
    "keep-alive",
    "proxy-authenticate",
    "proxy-authorization",
    "te",
    "trailer",
    "transfer-encoding",
    "upgrade",
    "content-length",
    "expect",
};

}  // namespace

bool IsHopByHop(std::string_view name) {
    for (const std::string_view entry : kHopByHopNames) {
        if (EqualsIgnoreCase(name, entry)) return true;
    }
    return false;
}

}  // namespace lumora
