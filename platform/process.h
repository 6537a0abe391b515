#pragma once
// Running external programs (certificate tools, the elevation prompt) with an argument vector,
// never through a shell. Safe to call from any thread; each call blocks until the program has
// exited.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::platform {

// Absolute path of the program `name` found in the fixed system folders /usr/local/sbin,
// /usr/local/bin, /usr/sbin, /usr/bin, /sbin and /bin (in that order; the caller's PATH is not
// consulted). A name containing '/' is taken as a path as it is. Empty when there is no
// executable file of that name.
std::optional<std::filesystem::path> FindProgram(std::string_view name);

// Runs argv[0] (looked up with FindProgram) with the arguments argv[1...] and waits for it.
// The program gets /dev/null as standard input, no other open descriptor of this process, and
// a small fixed environment: PATH of the fixed system folders, LC_ALL=C, and HOME when set
// here. With `output`, its standard output and standard error are captured there (in arrival
// order, interleaved); otherwise both are discarded.
// Returns the exit status (0-255), 128 + the signal number when a signal ended it, or -1 when
// the program cannot be found or started. Never raises except std::bad_alloc.
// The program runs in a process group of its own and starts with no signal blocked.
int RunProgram(std::vector<std::string> argv, std::string* output = nullptr);

// Ends (SIGTERM to its whole process group) every program that a RunProgram call is waiting for
// at this moment; those calls then return 128 + 15. When none is running, the next program to
// start is ended the same way as it starts, unless ClearProgramInterruption comes first; later
// programs are not affected. Safe to call from any thread.
void InterruptPrograms() noexcept;
void ClearProgramInterruption() noexcept;

// What RunProgramCapturing saw.
struct CapturedRun {
    bool started = false;  // false: the program could not be started at all
    int status = -1;       // exit status (0-255), or 128 + the signal number
    std::string output;    // standard output and error together, trailing line ends removed
};

// Runs argv[0] (a path, not looked up) with the arguments argv[1...] and waits for it. Unlike
// RunProgram it keeps this process's environment, standard input and process group (what a
// program that asks the user, such as the elevation prompt, needs); its standard output and
// error go together into a temporary file, and no other descriptor of this process reaches it.
// InterruptPrograms does not reach it.
CapturedRun RunProgramCapturing(const std::vector<std::string>& argv);

}  // namespace lumora::platform
