// Process entry of the accelerator. Until the windowed front end exists every run is headless.
#include <string>
#include <vector>

#include "app/crash_reporter.h"
#include "app/entry.h"
#include "app/headless.h"

int main(int argc, char** argv) {
    lumora::CrashReporter::Install();
    lumora::HeadlessFrontend frontend;  // first: blocks the stop signals before any thread starts
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    return lumora::RunApplication(lumora::ParseCommandLine(arguments), frontend);
}
