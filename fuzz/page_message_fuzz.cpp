// The main window page's messages as the native side reads them (the page runs remote-free, but
// its messages are still text from another process), and the answers built from what they
// carry: every answer must be JSON the page can read, also when a failure's text echoes bytes
// of the message.

#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "app/page_messages.h"
#include "base/text.h"
#include "fuzz/fuzz_support.h"

namespace {

using Json = nlohmann::json;

// Reads an answer as the page does; its "message" member.
std::string MessageOf(const std::string& answer) {
    const Json parsed = Json::parse(answer, nullptr, false);
    LUMORA_FUZZ_CHECK(parsed.is_object());
    return parsed.at("message").get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    lumora::PageAction action;
    try {
        action = lumora::ParsePageAction(text);
    } catch (const std::exception& error) {
        const std::string answer = lumora::ErrorMessage(error.what());
        LUMORA_FUZZ_CHECK(MessageOf(answer) == lumora::RepairUtf8(error.what()));
        return 0;
    }
    // The action's text is logged and the log line goes to the page.
    const std::string line = "玩家操作：" + action.action;
    LUMORA_FUZZ_CHECK(MessageOf(lumora::LogMessage(line)) == line);
    const std::string state = lumora::StateMessage(false, action.enabled.value_or(false), true);
    LUMORA_FUZZ_CHECK(Json::parse(state, nullptr, false).is_object());
    return 0;
}
