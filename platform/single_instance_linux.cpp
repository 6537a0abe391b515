#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/single_instance.h"

namespace lumora::platform {
namespace {

constexpr const char* kLockName = "vantro-accelerator.lock";
constexpr const char* kSocketName = "vantro-accelerator.sock";
constexpr std::string_view kActivate = "activate";

bool FillAddress(const std::filesystem::path& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

}  // namespace

std::filesystem::path InstanceFolder(const std::filesystem::path& fallback) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0') return runtime;
    return fallback;
}

std::unique_ptr<SingleInstance> SingleInstance::Acquire(const std::filesystem::path& folder) {
    const int fd = ::open((folder / kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<SingleInstance>(new SingleInstance(folder, fd));
}

bool SingleInstance::NotifyRunning(const std::filesystem::path& folder) {
    sockaddr_un address;
    if (!FillAddress(folder / kSocketName, address)) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool delivered = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::send(fd, kActivate.data(), kActivate.size(), MSG_NOSIGNAL) ==
                         static_cast<ssize_t>(kActivate.size());
    ::close(fd);
    return delivered;
}

SingleInstance::SingleInstance(std::filesystem::path folder, int lockFd)
    : folder(std::move(folder)), lockFd(lockFd) {}

void SingleInstance::Listen(std::function<void()> onActivate) {
    if (listener.joinable()) return;
    sockaddr_un address;
    const auto socketPath = folder / kSocketName;
    if (!FillAddress(socketPath, address)) return;
    listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0) return;
    // We hold the lock, so a socket file still there belongs to a dead instance.
    ::unlink(socketPath.c_str());
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd, 4) != 0) {
        ::close(listenFd);
        listenFd = -1;
        return;
    }
    listener = std::thread([fd = listenFd, onActivate = std::move(onActivate)] {
        for (;;) {
            const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (errno == EINTR) continue;
                return;  // the socket was shut down
            }
            char buffer[16] = {};
            const auto read = ::recv(client, buffer, sizeof buffer - 1, 0);
            ::close(client);
            if (read > 0 && std::string_view(buffer, read) == kActivate && onActivate) onActivate();
        }
    });
}

SingleInstance::~SingleInstance() {
    if (listenFd >= 0) {
        ::shutdown(listenFd, SHUT_RDWR);  // wakes the blocked accept
        if (listener.joinable()) listener.join();
        ::close(listenFd);
        ::unlink((folder / kSocketName).c_str());
    }
    if (lockFd >= 0) ::close(lockFd);
}

}  // namespace lumora::platform
