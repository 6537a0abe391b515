#include <unistd.h>

#include "platform/file_descriptor.h"

namespace lumora::platform {

void CloseDescriptor(int fd) noexcept {
    ::close(fd);
}

}  // namespace lumora::platform
