#pragma once
// The setup's command line: `VantroAcceleratorSetup --install PATH [--desktop]`,
// `--uninstall [--keep-certificate]` and `--help`; the window without arguments.

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "setup/perform_install.h"
#include "setup/uninstall.h"

namespace lumora::setup {

enum class SetupMode { Window, Help, UsageError, Install, Uninstall };

struct CommandLineRequest {
    SetupMode mode = SetupMode::Window;
    std::string path;              // --install: as given; checked by ValidateInstallPath
    bool desktop = false;          // --install: "--desktop" as the argument after the path
    bool keepCertificate = false;  // --uninstall: "--keep-certificate" after it
};

// "--help" or "-h" anywhere asks for the usage. "--install" as the first argument with a path
// after it installs, "--uninstall" uninstalls; anything else opens the window (which ignores
// options it does not know). `arguments` excludes the program name.
CommandLineRequest ParseCommandLine(const std::vector<std::string>& arguments);

// The usage text, for standard output (--help) or standard error (a misused --uninstall).
std::string UsageText(const std::string& program);

// Runs the install without a window: validates the path, installs through `install` (target,
// desktop), prints where the application went (and what it replaced) to `out` and a notice
// about the system helper to `errors`. Answers 0 on success, 1 after printing the error.
int RunCommandLineInstall(
    const CommandLineRequest& request,
    const std::function<InstallReport(const std::filesystem::path&, bool)>& install, std::FILE* out,
    std::FILE* errors);

// Runs the uninstall without a window; the same conventions.
int RunCommandLineUninstall(const std::function<UninstallResult()>& uninstall, std::FILE* out,
                            std::FILE* errors);

}  // namespace lumora::setup
