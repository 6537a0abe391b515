#pragma once
// The setup's command-line install mode: `VantroAcceleratorSetup --install PATH [--desktop]`.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lumora::setup {

struct CommandLineInstall {
    std::string path;      // as given; checked by ValidateInstallPath
    bool desktop = false;  // "--desktop" as the argument after the path
};

// The install request when the first argument is exactly "--install" and a path follows;
// nothing (the window mode) otherwise. `arguments` excludes the program name.
std::optional<CommandLineInstall> ParseCommandLine(const std::vector<std::string>& arguments);

// Runs the install without a window: validates the path, installs through `install` (target,
// desktop), and answers the exit code: 0 on success, 1 after printing the error to `errors`.
int RunCommandLineInstall(const CommandLineInstall& request,
                          const std::function<void(const std::filesystem::path&, bool)>& install,
                          std::FILE* errors);

}  // namespace lumora::setup
