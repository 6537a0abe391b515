// Entry of the setup program: the usage with "--help", the command-line modes
// "--install PATH [--desktop]" and "--uninstall [--keep-certificate]", the setup window
// otherwise. The command-line modes never need a display.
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
    const CommandLineRequest request = ParseCommandLine(arguments);
    const std::string program = argc > 0 ? argv[0] : "VantroAcceleratorSetup";
    switch (request.mode) {
        case SetupMode::Help:
            std::fputs(UsageText(program).c_str(), stdout);
            return 0;
        case SetupMode::UsageError:
            std::fputs(UsageText(program).c_str(), stderr);
            return 2;
        case SetupMode::Uninstall:
            return RunCommandLineUninstall(
                [&] {
                    const InstallSources sources = EmbeddedInstallSources();
                    return PerformUninstall(sources.package, sources.launchers,
                                            !request.keepCertificate);
                },
                stdout, stderr);
        case SetupMode::Install: {
            std::filesystem::path workingFolder;
            try {
                workingFolder = CreateWorkingFolder();
            } catch (const std::exception& error) {
                std::fprintf(stderr, "%s\n", error.what());
                return 1;
            }
            const int code = RunCommandLineInstall(
                request,
                [&](const std::filesystem::path& target, bool desktop) {
                    return InstallApplication(target, desktop, workingFolder,
                                              EmbeddedInstallSources());
                },
                stdout, stderr);
            // A failed run keeps its unpacked package for a look at what went wrong.
            if (code == 0) RemoveWorkingFolder(workingFolder);
            return code;
        }
        case SetupMode::Window:
            break;
    }
    return RunSetupApp(argc, argv);
}
