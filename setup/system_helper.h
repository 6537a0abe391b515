#pragma once
// The privileged helper of a per-user installation. The application starts its helper as root
// only from a place that only root can change, so the setup copies it, with its polkit action,
// into fixed system locations in one administrator step, and takes both away again on
// uninstall.
//
// The administrator step runs /bin/sh (root-owned) through pkexec with a fixed script; the files
// it places come from a private file of this run, and root checks each copy it made against
// the SHA-256 that the setup computed from its own embedded bytes before moving it into place.
// A program of the same user that swaps the private file meanwhile only makes the step fail:
// nothing the user can write is ever run as root or placed without that check.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lumora::setup {

inline constexpr const char* kSystemHelperFolder = "/usr/local/libexec/vantro-accelerator";
inline constexpr const char* kSystemHelperFile =
    "/usr/local/libexec/vantro-accelerator/vantro-privileged-helper";
inline constexpr const char* kSystemPolicyFile =
    "/usr/share/polkit-1/actions/com.vantro.accelerator.local.policy";
// The helper inside the application package.
inline constexpr const char* kPackagedHelper = "VantroAccelerator/vantro-privileged-helper";

// What the administrator step places: the helper's bytes and the polkit action's text.
struct SystemHelperFiles {
    std::string helper;
    std::string policy;
};

// The helper of `package` and the policy text; nothing when the package has no helper.
std::optional<SystemHelperFiles> SystemHelperFilesOf(std::span<const unsigned char> package,
                                                     std::string_view policy);

// Lower-case hexadecimal SHA-256 of `bytes`, as sha256sum prints it.
std::string Sha256Hex(std::string_view bytes);

// True when both files are in place, root-owned, writable by root only and hold exactly
// `files` (a reinstall of the same version then asks for nothing).
bool SystemHelperCurrent(const SystemHelperFiles& files);

// True when the helper file or the policy file exists.
bool SystemHelperPresent();

// The root command that places the files: /bin/sh with the fixed script and, as its
// arguments, the private copies and their expected SHA-256 values.
std::vector<std::string> SystemHelperInstallCommand(const std::filesystem::path& helperCopy,
                                                    const std::string& helperSha256,
                                                    const std::filesystem::path& policyCopy,
                                                    const std::string& policySha256);

// The root command that removes both files and the helper's folder.
std::vector<std::string> SystemHelperRemoveCommand();

// How an administrator step ended.
enum class AdministratorOutcome { Done, Declined, NoElevationProgram, NoAgent, Failed };

struct AdministratorResult {
    AdministratorOutcome outcome = AdministratorOutcome::Done;
    std::string detail;  // the step's own error output when it failed
};

// Runs `command` as root: through pkexec (the first of /usr/bin, /bin, /usr/local/bin) and
// waits for it. pkexec's 126 is a dismissed prompt; its 127 a refusal, told apart from a
// missing authentication agent by pkexec's message.
AdministratorResult RunAsAdministrator(const std::vector<std::string>& command);

// Places the helper and the policy unless they are current. Nothing to do for root, which runs
// the application with its own rights. Answers the notice for the user: empty when the helper
// is in place, else what is missing and how to get it.
std::string InstallSystemHelper(const SystemHelperFiles& files,
                                const std::filesystem::path& workingFolder);

// Removes the helper and the policy when present (not for root). Answers the notice: empty when
// nothing is left, else the command that removes them by hand.
std::string RemoveSystemHelper();

}  // namespace lumora::setup
