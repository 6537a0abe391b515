#include "http/upstream_sockets.h"

#include <mutex>
#include <unordered_map>

#include "platform/socket_control.h"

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

namespace {

// Files a socket just made; closes it when it cannot be filed.
curl_socket_t File(platform::SocketNumber made, const void* owner,
                   const std::atomic<bool>* stopFlag) noexcept {
    if (made == platform::kNoSocket) return CURL_SOCKET_BAD;
    const auto socket = static_cast<curl_socket_t>(made);
    Registry& registry = Shared();
    try {
        std::lock_guard lock(registry.mutex);
        registry.sockets[socket] = Filing{owner, stopFlag};
    } catch (...) {
        platform::CloseSocket(made);
        return CURL_SOCKET_BAD;
    }
    return socket;
}

}  // namespace

curl_socket_t Open(int family, int type, int protocol, const void* owner,
                   const std::atomic<bool>* stopFlag) noexcept {
    return File(platform::OpenSocket(family, type, protocol), owner, stopFlag);
}

curl_socket_t OpenTcp(bool ipv6, const void* owner, const std::atomic<bool>* stopFlag) noexcept {
    return File(platform::OpenTcpSocket(ipv6), owner, stopFlag);
}

int Close(curl_socket_t socket) noexcept {
    Registry& registry = Shared();
    std::lock_guard lock(registry.mutex);
    registry.sockets.erase(socket);
    return platform::CloseSocket(socket) ? 0 : 1;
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
        if (filing.stopFlag == &stopFlag) platform::InterruptSocket(socket);
    }
}

std::size_t Count() noexcept {
    Registry& registry = Shared();
    std::lock_guard lock(registry.mutex);
    return registry.sockets.size();
}

}  // namespace lumora::upstream_sockets
