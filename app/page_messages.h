#pragma once
// The JSON messages between the page and the native side: compact, keys in ascending order,
// non-ASCII text as UTF-8. A text that is not valid UTF-8 (a log line carrying foreign bytes) is
// repaired with U+FFFD instead of failing.

#include <map>
#include <optional>
#include <string>

#include "config/app_config.h"

namespace lumora {

// One message of the page: "action" (empty when missing) and the optional "enabled".
struct PageAction {
    std::string action;
    std::optional<bool> enabled;
};

// Raises the JSON library's text for malformed JSON, a message that is no object, an "action"
// that is not text or an "enabled" that is not a truth value.
PageAction ParsePageAction(const std::string& text);

std::string StateMessage(bool busy, bool running, bool steamChinaCm);
// Items in ServiceGroup order.
std::string HealthMessage(const std::map<ServiceGroup, std::string>& health);
std::string LogMessage(const std::string& message);
std::string ErrorMessage(const std::string& message);
// A start that failed: its failure text and, when known, the cause with what to do about it.
std::string StartFailedMessage(const std::string& message, const std::string& cause);

}  // namespace lumora
