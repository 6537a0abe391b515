#include "setup/working_folder.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace lumora::setup {

std::filesystem::path CreateWorkingFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = (base != nullptr && *base == '/' ? std::filesystem::path(base) : "/tmp") /
                          "VantroAccelerator-Setup-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "Cannot create working folder");
    }
    return pattern;
}

void RemoveWorkingFolder(const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

}  // namespace lumora::setup
