// Process entry of the accelerator: the window on a desktop, headless with "--headless" or
// without a display.
#include <algorithm>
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
    if (!commandLine.headless && lumora::DesktopAvailable(argc, argv)) {
        // "--automation" lets a WebDriver session drive the page (end-to-end tests).
        const bool automation =
            std::find(arguments.begin(), arguments.end(), "--automation") != arguments.end();
        lumora::DesktopFrontend frontend(automation);
        return lumora::RunApplication(commandLine, frontend);
    }
    lumora::HeadlessFrontend frontend;  // first: blocks the stop signals before any thread starts
    return lumora::RunApplication(commandLine, frontend);
}
