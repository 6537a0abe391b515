#pragma once
// Whether the system's dynamic loader can load a shared library, asked the way a program's
// start asks it.

#include <string>

namespace lumora::platform {

// True when the dynamic loader finds and loads the library `soname` ("libcurl.so.4") with its
// own dependencies. A loaded library stays loaded: some start threads of their own when loaded,
// which would crash if their code were unloaded under them. Safe on any thread.
bool CanLoadSharedLibrary(const std::string& soname);

}  // namespace lumora::platform
