#include <nlohmann/json.hpp>

#include "config/settings.h"
#include "files/app_files.h"

namespace lumora {
namespace {
constexpr const char* kSettingsFile = "settings.json";
}

bool ReadConsent() {
    try {
        const auto document = nlohmann::json::parse(ReadTextFile(AppDataRoot() / kSettingsFile));
        if (!document.is_object()) return false;
        const auto member = document.find("ConsentGiven");
        if (member == document.end()) return false;
        return member->get<bool>();
    } catch (...) {
        return false;
    }
}

void SaveConsent(bool given) {
    const nlohmann::json document = {{"ConsentGiven", given}};
    const std::string text = document.dump(2);
    WritePrivateFile(AppDataRoot() / kSettingsFile, text);
}

}  // namespace lumora
