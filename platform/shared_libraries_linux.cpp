#include <dlfcn.h>

#include "platform/shared_libraries.h"

namespace lumora::platform {

bool CanLoadSharedLibrary(const std::string& soname) {
    // Lazy binding keeps the loader from resolving more than it needs to answer.
    void* handle = dlopen(soname.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

}  // namespace lumora::platform
