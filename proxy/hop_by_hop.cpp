#include "proxy/hop_by_hop.h"

#include <array>

#include "base/text.h"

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

std::vector<std::string_view> FieldListElements(std::string_view value) {
    std::vector<std::string_view> elements;
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        const std::string_view element = TrimBlanks(value.substr(0, comma));
        if (!element.empty()) elements.push_back(element);
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return elements;
}

void AddConnectionOptions(std::string_view connectionValue, std::vector<std::string>& names) {
    for (const std::string_view name : FieldListElements(connectionValue)) {
        names.emplace_back(name);
    }
}

bool IsHopByHop(std::string_view name, const std::vector<std::string>& connectionOptions) {
    if (IsHopByHop(name)) return true;
    for (const std::string& option : connectionOptions) {
        if (EqualsIgnoreCase(name, option)) return true;
    }
    return false;
}

}  // namespace lumora
