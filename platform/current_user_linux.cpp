#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/current_user.h"
#include "platform/desktop_user.h"

namespace lumora::platform {

std::optional<std::filesystem::path> AccountHomeFolder() {
    auto home = HomeOfUser(::getuid());
    if (!home || !home->is_absolute()) return std::nullopt;
    return home;
}

std::filesystem::path PrivateRuntimeFolder(std::string_view name) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime == '/') return runtime;
    const std::filesystem::path folder =
        std::filesystem::path("/tmp") / (std::string(name) + "-" + std::to_string(::getuid()));
    ::mkdir(folder.c_str(), 0700);
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
        return {};
    }
    return folder;
}

}  // namespace lumora::platform
