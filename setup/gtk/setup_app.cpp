#include "setup/gtk/setup_app.h"

#include <cstdio>

namespace lumora::setup {

int RunSetupApp(int, char**) {
    std::fprintf(stderr, "usage: VantroAcceleratorSetup --install PATH [--desktop]\n");
    return 1;
}

}  // namespace lumora::setup
