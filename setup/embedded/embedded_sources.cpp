#include <stdexcept>

#include "setup/embedded/embedded_files.h"
#include "setup/embedded/embedded_table.h"

namespace lumora::setup {

std::span<const unsigned char> EmbeddedFile(std::string_view name) {
    for (const EmbeddedEntry& entry : EmbeddedTable()) {
        if (entry.name != name) continue;
        if (entry.begin == entry.end) throw std::runtime_error("Cannot read setup resource");
        return {entry.begin, entry.end};
    }
    throw std::runtime_error("Missing setup resource");
}

std::string_view EmbeddedText(std::string_view name) {
    const auto bytes = EmbeddedFile(name);
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

InstallSources EmbeddedInstallSources() {
    InstallSources sources;
    sources.package = EmbeddedFile("package.zip");
    sources.runtimeLibraries = ParseRuntimeLibraries(EmbeddedText("runtime-libraries.txt"));
    sources.launchers.entryTemplate = EmbeddedText("vantro-accelerator.desktop.in");
    for (const int size : {16, 32, 48, 256}) {
        sources.launchers.icons.emplace_back(
            size, EmbeddedFile("icons/" + std::to_string(size) + ".png"));
    }
    sources.version = std::string(SetupVersion());
    sources.policy = EmbeddedText("com.vantro.accelerator.local.policy");
    return sources;
}

std::string_view SetupVersion() {
    return LUMORA_SETUP_VERSION;
}

}  // namespace lumora::setup
