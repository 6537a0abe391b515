#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <system_error>

#include "platform/loopback_listener.h"
#include "platform/port_holder.h"

namespace lumora::platform {
namespace {

// Bound as the proxy binds: a port whose old connections wait out their close counts as free.
bool PortTaken(unsigned short port) {
    try {
        BindLoopback(port);
        return false;
    } catch (const std::system_error& error) {
        return error.code() == std::errc::address_in_use;
    }
}

// An address as the kernel's tables print it: each 32-bit word of the address in network
// order, read as a number of this machine and written as eight hex digits.
std::string TableAddress(std::initializer_list<std::uint32_t> networkWords) {
    std::string text;
    for (const std::uint32_t word : networkWords) {
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(word));
        text += hex;
    }
    return text;
}

// The local addresses of a listener that keeps us from binding 127.0.0.1: that address
// itself, the IPv4 wildcard, and in the IPv6 table the wildcard and the mapped 127.0.0.1.
// Listeners on other addresses with the same port (127.0.0.53:443, say) do not count.
bool BlocksLoopback(const std::string& address) {
    const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
    static const std::string blocking[] = {
        TableAddress({loopback}),
        TableAddress({0}),
        TableAddress({0, 0, 0, 0}),
        TableAddress({0, 0, htonl(0xFFFF), loopback}),
    };
    for (const auto& candidate : blocking) {
        if (address == candidate) return true;
    }
    return false;
}

// The socket inode of a listener on 127.0.0.1:`port` (or a wildcard address) in /proc/net/tcp
// or tcp6; 0 when none is seen.
unsigned long ListenerInode(unsigned short port) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream input(table);
        std::string line;
        std::getline(input, line);  // header
        while (std::getline(input, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            const auto colon = local.rfind(':');
            if (colon == std::string::npos || state != "0A") continue;  // 0A: listening
            if (std::stoul(local.substr(colon + 1), nullptr, 16) == port &&
                BlocksLoopback(local.substr(0, colon))) {
                return inode;
            }
        }
    }
    return 0;
}

}  // namespace

std::optional<PortHolder> FindPortHolder(unsigned short port) {
    if (!PortTaken(port)) return std::nullopt;
    PortHolder holder;
    const unsigned long inode = ListenerInode(port);
    if (inode == 0) return holder;
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    std::error_code error;
    for (std::filesystem::directory_iterator process("/proc", error), end; !error && process != end;
         process.increment(error)) {
        const std::string name = process->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code fdError;
        for (std::filesystem::directory_iterator fd(process->path() / "fd", fdError), fdEnd;
             !fdError && fd != fdEnd; fd.increment(fdError)) {
            std::error_code linkError;
            if (std::filesystem::read_symlink(fd->path(), linkError).string() != wanted) continue;
            holder.processId = std::stol(name);
            std::ifstream comm(process->path() / "comm");
            std::getline(comm, holder.program);
            return holder;
        }
    }
    return holder;
}

}  // namespace lumora::platform
