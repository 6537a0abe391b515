// Process entry of the accelerator: the window on a desktop, headless with "--headless" or
// without a display.
#include <cstdio>
#include <string>
#include <vector>

#include "app/crash_reporter.h"
#include "app/entry.h"
#include "app/gtk/desktop_frontend.h"
#include "app/headless.h"

int main(int argc, char** argv) {
    lumora::CrashReporter::Install();
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const lumora::CommandLine commandLine = lumora::ParseCommandLine(arguments);
    const std::string program = argc > 0 ? argv[0] : "VantroAccelerator";
    if (const auto exitCode = lumora::AnswerWithoutRunning(commandLine, program, stdout, stderr)) {
        return *exitCode;
    }
    if (!commandLine.headless && lumora::DesktopAvailable(argc, argv)) {
        lumora::DesktopFrontend frontend(commandLine.automation);
        return lumora::RunApplication(commandLine, frontend);
    }
    // First: blocks the stop signals before any thread starts.
    lumora::HeadlessFrontend frontend(program);
    return lumora::RunApplication(commandLine, frontend);
}
