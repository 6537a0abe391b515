#pragma once
// The accelerator's command line: each argument is matched whole against the options below, so
// "--start=no" or "--starter" is an unknown option, not a start request.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace lumora {

struct CommandLine {
    bool start = false;              // "--start": start acceleration at once
    bool headless = false;           // "--headless": no window, log lines on standard output
    bool removeCertificate = false;  // "--remove-certificate": remove the local root, then exit
    bool automation = false;         // "--automation": lets a WebDriver session drive the page
    bool help = false;               // "--help" or "-h"
    bool version = false;            // "--version"
    // Why the command line is refused (an unknown option, a stray argument, a contradictory
    // pair); empty when it is accepted.
    std::string error;
};

CommandLine ParseCommandLine(const std::vector<std::string>& arguments);

// The usage text printed by "--help" and after a refused command line; `program` is the name the
// program was started as.
std::string UsageText(const std::string& program);

// The program's version, "0.4.0".
const char* ProgramVersion();

// Answers "--help", "--version" and a refused command line by printing to `out` (help, version)
// or `error` (the reason and the usage), and returns the exit code: 0 for help and version, 2
// for a refused command line. Empty when the program should go on.
std::optional<int> AnswerWithoutRunning(const CommandLine& commandLine, const std::string& program,
                                        std::FILE* out, std::FILE* error);

}  // namespace lumora
