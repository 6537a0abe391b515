#pragma once
// The setup program's window mode.

namespace lumora::setup {

// Runs the setup window until it closes; answers the exit code (1 after an error shown to the
// user or printed when no window can be opened).
int RunSetupApp(int argc, char** argv);

}  // namespace lumora::setup
