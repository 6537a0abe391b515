// Entry of the setup program: the command-line install mode with "--install PATH [--desktop]",
// the setup window otherwise.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "setup/command_line.h"
#include "setup/embedded/embedded_files.h"
#include "setup/gtk/setup_app.h"
#include "setup/working_folder.h"

int main(int argc, char** argv) {
    using namespace lumora::setup;
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (const auto request = ParseCommandLine(arguments)) {
        std::filesystem::path workingFolder;
        try {
            workingFolder = CreateWorkingFolder();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
            return 1;
        }
        const int code = RunCommandLineInstall(
            *request,
            [&](const std::filesystem::path& target, bool desktop) {
                PerformInstall(target, desktop, workingFolder, EmbeddedInstallSources());
            },
            stderr);
        // A failed run keeps its unpacked package for a look at what went wrong.
        if (code == 0) RemoveWorkingFolder(workingFolder);
        return code;
    }
    return RunSetupApp(argc, argv);
}
