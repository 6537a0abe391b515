#pragma once
// The end-to-end tests' stand-in for pkexec: a program that "authenticates" at once and runs the
// helper as root, installed set-user-ID root where the application looks for pkexec, in the
// test's own mount namespace only. The helper's state folder gets a private tmpfs there too.

#include <filesystem>

namespace lumora::test {

// Copies `standIn` (the built fake_pkexec) into `scratch` as a set-user-ID root "pkexec" and
// mounts it where the application finds pkexec; the desktop user must be able to reach
// `scratch`. Raises std::runtime_error when a step fails.
void InstallPkexecStandIn(const std::filesystem::path& standIn,
                          const std::filesystem::path& scratch);

// A private, empty tmpfs over the helper's state folder ("/run/vantro-privileged-helper").
void MountPrivateHelperState();

}  // namespace lumora::test
