#include "setup/command_line.h"

#include <cstdio>
#include <exception>

#include "setup/install_path.h"
#include "setup/perform_install.h"

namespace lumora::setup {

std::optional<CommandLineInstall> ParseCommandLine(const std::vector<std::string>& arguments) {
    if (arguments.size() < 2 || arguments[0] != "--install") return std::nullopt;
    return CommandLineInstall{arguments[1], arguments.size() > 2 && arguments[2] == "--desktop"};
}

int RunCommandLineInstall(const CommandLineInstall& request,
                          const std::function<void(const std::filesystem::path&, bool)>& install,
                          std::FILE* errors) {
    try {
        install(ValidateInstallPath(request.path), request.desktop);
        return 0;
    } catch (const InstallStepFailed& error) {
        std::fprintf(errors, "%s\n%s\n", error.what(), error.Cause().c_str());
    } catch (const std::exception& error) {
        std::fprintf(errors, "%s\n", error.what());
    }
    return 1;
}

}  // namespace lumora::setup
