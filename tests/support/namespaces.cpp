#include "tests/support/namespaces.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace lumora::test {
namespace {
bool entered = false;

bool BringLoopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        request.ifr_flags |= IFF_UP | IFF_RUNNING;
        ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(fd);
    return ok;
}
}  // namespace

bool EnterPrivateNamespaces() {
    if (entered) return true;
    if (::geteuid() != 0) return false;
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return false;
    // Mounts made by the tests stay inside this namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    entered = BringLoopbackUp();
    return entered;
}

bool InPrivateNamespaces() {
    return entered;
}

}  // namespace lumora::test
