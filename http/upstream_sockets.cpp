#include "http/upstream_sockets.h"

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>

namespace lumora::upstream_sockets {
namespace {

struct Filing {
    const void* owner = nullptr;
    const std::atomic<bool>* stopFlag = nullptr;
};

struct Registry {
    std::mutex mutex;
    std::unordered_map<curl_socket_t, Filing> sockets;
};

// Never destroyed: pooled libcurl handles may close their connections during exit, after
// function-local statics of other files are gone.
Registry& Shared() {
    static Registry* registry = new Registry;
    return *registry;
}

}  // namespace

curl_socket_t Open(int family, int type, int protocol, const void* owner,
                   const std::atomic<bool>* stopFlag) noexcept {
    const int socket = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (socket < 0) return CURL_SOCKET_BAD;
    Registry& registry = Shared();
    try {
        std::lock_guard lock(registry.mutex);
        registry.sockets[socket] = Filing{owner, stopFlag};
    } catch (...) {
        ::close(socket);
        return CURL_SOCKET_BAD;
    }
    return socket;
}

int Close(curl_socket_t socket) noexcept {
    Registry& registry = Shared();
    std::lock_guard lock(registry.mutex);
    registry.sockets.erase(socket);
    return ::close(socket) == 0 ? 0 : 1;
}

void Claim(curl_socket_t socket, const void* owner, const std::atomic<bool>* stopFlag) noexcept {
    Registry& registry = Shared();
    std::lock_guard lock(registry.mutex);
    const auto found = registry.sockets.find(socket);
    if (found != registry.sockets.end()) found->second = Filing{owner, stopFlag};
}

void Release(curl_socket_t socket, const void* owner) noexcept {
    Registry& registry = Shared();
    std::lock_guard lock(registry.mutex);
    const auto found = registry.sockets.find(socket);
    if (found != registry.sockets.end() && found->second.owner == owner) {
        found->second = Filing{};
    }
}

void Wake(const std::atomic<bool>& stopFlag) noexcept {
    Registry& registry = Shared();
    std::lock_guard lock(registry.mutex);
    for (const auto& [socket, filing] : registry.sockets) {
        if (filing.stopFlag == &stopFlag) ::shutdown(socket, SHUT_RDWR);
    }
}

std::size_t Count() noexcept {
    Registry& registry = Shared();
    std::lock_guard lock(registry.mutex);
    return registry.sockets.size();
}

}  // namespace lumora::upstream_sockets
