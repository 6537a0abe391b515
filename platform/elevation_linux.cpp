#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "platform/elevation.h"

namespace lumora::platform {
namespace {

constexpr std::array<const char*, 3> kPkexecLocations = {"/usr/bin/pkexec", "/bin/pkexec",
                                                         "/usr/local/bin/pkexec"};
constexpr std::array<const char*, 5> kDisplayVariables = {
    "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"};

}  // namespace

bool IsAdministrator() {
    return ::geteuid() == 0;
}

bool LaunchElevated(const std::filesystem::path& executable,
                    const std::vector<std::string>& arguments) {
    const char* pkexec = nullptr;
    for (const char* candidate : kPkexecLocations) {
        if (::access(candidate, X_OK) == 0) {
            pkexec = candidate;
            break;
        }
    }
    if (pkexec == nullptr) return false;

    // pkexec clears the environment, so the display variables travel through env(1) as
    // arguments; everything is passed as an argument vector, never through a shell.
    std::vector<std::string> argv = {pkexec, "/usr/bin/env"};
    for (const char* name : kDisplayVariables) {
        if (const char* value = std::getenv(name)) argv.push_back(std::string(name) + "=" + value);
    }
    argv.push_back(executable.string());
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    for (auto& item : argv) pointers.push_back(item.data());
    pointers.push_back(nullptr);

    // A pipe closed on exec tells the parent whether pkexec could be started; the grandchild is
    // detached so that this process never waits for the elevated instance.
    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0) return false;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(status[0]);
        ::close(status[1]);
        return false;
    }
    if (child == 0) {
        ::setsid();
        if (::fork() != 0) ::_exit(0);
        ::execv(pkexec, pointers.data());
        const char failed = 1;
        [[maybe_unused]] auto ignored = ::write(status[1], &failed, 1);
        ::_exit(127);
    }
    ::close(status[1]);
    int childStatus = 0;
    ::waitpid(child, &childStatus, 0);
    char failed = 0;
    const auto read = ::read(status[0], &failed, 1);
    ::close(status[0]);
    return read == 0;
}

}  // namespace lumora::platform
