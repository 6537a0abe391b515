#include "app/page_messages.h"

#include <nlohmann/json.hpp>

namespace lumora {
namespace {

using Json = nlohmann::json;

const char* GroupName(ServiceGroup group) {
    switch (group) {
        case ServiceGroup::Store:
            return "Store";
        case ServiceGroup::Account:
            return "Account";
        case ServiceGroup::Community:
            return "Community";
        case ServiceGroup::Resources:
            return "Resources";
    }
    return "";
}

// nlohmann::json keeps object keys sorted, which gives the ascending order; `replace` turns
// ill-formed UTF-8 into U+FFFD instead of raising.
std::string Compact(const Json& message) {
    return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

PageAction ParsePageAction(const std::string& text) {
    const Json message = Json::parse(text);
    PageAction parsed;
    parsed.action = message.value("action", std::string());
    if (const auto enabled = message.find("enabled"); enabled != message.end()) {
        parsed.enabled = enabled->get<bool>();
    }
    return parsed;
}

std::string StateMessage(bool busy, bool running, bool steamChinaCm) {
    return Compact(
        {{"type", "state"}, {"busy", busy}, {"running", running}, {"steamChinaCm", steamChinaCm}});
}

std::string HealthMessage(const std::map<ServiceGroup, std::string>& health) {
    Json items = Json::array();
    for (const auto& [group, text] : health) {
        items.push_back({{"group", GroupName(group)}, {"text", text}});
    }
    return Compact({{"type", "health"}, {"items", items}});
}

std::string LogMessage(const std::string& message) {
    return Compact({{"type", "log"}, {"message", message}});
}

std::string ErrorMessage(const std::string& message) {
    return Compact({{"type", "error"}, {"message", message}});
}

std::string StartFailedMessage(const std::string& message, const std::string& cause) {
    return Compact({{"type", "start-failed"}, {"cause", cause}, {"message", message}});
}

}  // namespace lumora
