#include "core/session_marker.h"

#include <string>

#include "files/app_files.h"
#include "platform/process_identity.h"

namespace lumora {
namespace {

constexpr const char* kSessionFileName = "acceleration-session.json";

}  // namespace

std::filesystem::path SessionFile() {
    return AppDataRoot() / kSessionFileName;
}

void WriteSessionMarker() {
    const std::string content =
        "{\"Accelerating\":true,\"ProcessId\":" + std::to_string(platform::CurrentProcessId()) +
        "}";
    WritePrivateFile(SessionFile(), content);
}

void DeleteSessionMarker() noexcept {
    try {
        std::error_code ignored;
        std::filesystem::remove(SessionFile(), ignored);
    } catch (...) {
    }
}

}  // namespace lumora
