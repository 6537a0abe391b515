#include <unistd.h>

#include "platform/process_identity.h"

namespace lumora::platform {

ProcessId CurrentProcessId() {
    return ::getpid();
}

}  // namespace lumora::platform
