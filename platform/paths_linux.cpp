#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "platform/paths.h"

namespace lumora::platform {
namespace {

std::optional<std::filesystem::path>& ExecutablePathOverride() {
    static std::optional<std::filesystem::path> value;
    return value;
}

std::optional<std::filesystem::path> NonEmptyVariable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::filesystem::path(value);
}

}  // namespace

std::optional<std::filesystem::path> LocalAppDataBase() {
    if (auto local = NonEmptyVariable("LOCALAPPDATA")) return local;
    if (auto xdg = NonEmptyVariable("XDG_DATA_HOME")) return xdg;
    if (auto home = NonEmptyVariable("HOME")) return *home / ".local" / "share";
    return std::nullopt;
}

std::optional<std::filesystem::path> ExecutablePath() {
    if (ExecutablePathOverride()) return ExecutablePathOverride();
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || path.empty()) return std::nullopt;
    return path;
}

void OverrideExecutablePathForTesting(std::optional<std::filesystem::path> path) {
    ExecutablePathOverride() = std::move(path);
}

std::uint64_t CurrentThreadId() {
    return static_cast<std::uint64_t>(::syscall(SYS_gettid));
}

}  // namespace lumora::platform
