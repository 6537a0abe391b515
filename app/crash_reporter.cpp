#include "app/crash_reporter.h"

#include "platform/crash_handler.h"
#include "platform/paths.h"

namespace lumora {

void CrashReporter::Install() {
    // The folders are only named here; the handler creates them when a crash happens.
    std::filesystem::path folder;
    try {
        if (const auto base = platform::LocalAppDataBase()) {
            folder = *base / "Lumora" / "Logs" / "Crashes";
        }
    } catch (...) {
        folder.clear();  // out of memory this early: crashes go unrecorded
    }
    platform::InstallCrashHandler(folder);
}

}  // namespace lumora
