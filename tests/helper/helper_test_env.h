#pragma once
// The real helper executable as root inside the test's private namespaces, with a temporary
// file mounted over /etc/hosts, and an application side that runs as an unprivileged user.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/elevation.h"
#include "tests/support/test_folders.h"

namespace lumora::test {

// An unprivileged user and group that exist nowhere else (no passwd entry is needed).
inline constexpr uid_t kDesktopUid = 4242;
inline constexpr gid_t kDesktopGid = 4242;

// Runs the scope with the effective user and group of the desktop user (no rights at all),
// then returns to root. Only for single-threaded stretches of a test.
class AsDesktopUser {
  public:
    AsDesktopUser();
    ~AsDesktopUser();
    AsDesktopUser(const AsDesktopUser&) = delete;
    AsDesktopUser& operator=(const AsDesktopUser&) = delete;
};

// The built helper in the application folder of the build.
std::filesystem::path BuiltHelper();

// Starts the built helper as root (the test's own user) the way the application does, with a
// plain program in place of the authentication prompt.
std::optional<platform::HelperProcess> StartHelperAsRoot();

// Lets the desktop user reach `root` and own the named folders inside it (created when missing)
// with everything in them, as a real user owns their own.
void GiveFoldersToDesktopUser(const std::filesystem::path& root,
                              const std::vector<std::string>& names);

// Bind-mounts `source` over `target` in the test's mount namespace; raises on failure.
void BindMount(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace lumora::test
