#include "setup/runtime_libraries.h"

#include <set>
#include <sstream>
#include <stdexcept>

#include "platform/shared_libraries.h"

namespace lumora::setup {

std::vector<RuntimeLibrary> ParseRuntimeLibraries(std::string_view text) {
    std::vector<RuntimeLibrary> libraries;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        RuntimeLibrary library;
        if (!(fields >> library.soname)) continue;
        fields >> library.debPackage;
        libraries.push_back(std::move(library));
    }
    return libraries;
}

std::vector<RuntimeLibrary> MissingRuntimeLibraries(const std::vector<RuntimeLibrary>& libraries) {
    std::vector<RuntimeLibrary> missing;
    for (const auto& library : libraries) {
        // Loading by soname asks the dynamic loader exactly what the application's start will.
        if (!platform::CanLoadSharedLibrary(library.soname)) missing.push_back(library);
    }
    return missing;
}

std::string MissingLibrariesMessage(const std::vector<RuntimeLibrary>& missing) {
    std::set<std::string> packages;
    std::set<std::string> unknown;
    for (const auto& library : missing) {
        if (library.debPackage.empty()) {
            unknown.insert(library.soname);
        } else {
            packages.insert(library.debPackage);
        }
    }
    std::string names;
    for (const auto& package : packages) names += (names.empty() ? "" : " ") + package;
    std::string message = "Missing runtime libraries";
    if (!packages.empty()) {
        message += ": " + names + ". Install them with: sudo apt-get install " + names;
    }
    if (!unknown.empty()) {
        std::string sonames;
        for (const auto& soname : unknown) sonames += (sonames.empty() ? "" : " ") + soname;
        message += (packages.empty() ? ": " : ". Also missing: ") + sonames;
    }
    return message;
}

void RequireRuntimeLibraries(const std::vector<RuntimeLibrary>& libraries) {
    const auto missing = MissingRuntimeLibraries(libraries);
    if (!missing.empty()) throw std::runtime_error(MissingLibrariesMessage(missing));
}

}  // namespace lumora::setup
