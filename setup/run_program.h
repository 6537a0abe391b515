#pragma once
// Running another program from the setup and keeping what it printed.

#include <string>
#include <vector>

namespace lumora::setup {

struct ProgramResult {
    bool started = false;  // false: the program could not be started at all
    int status = -1;       // exit code, or 128 + the signal number
    std::string output;    // standard output and error together, trailing line ends removed
};

// Runs `argv` (argv[0] an absolute path) with this process's environment and waits for it; no
// descriptor of this process but the output file reaches it.
ProgramResult RunAndCapture(const std::vector<std::string>& argv);

}  // namespace lumora::setup
