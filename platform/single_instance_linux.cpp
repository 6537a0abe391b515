#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/single_instance.h"

namespace lumora::platform {
namespace {

constexpr const char* kMachineFolder = "/run/vantro-accelerator";
constexpr std::string_view kActivate = "activate";

bool FillAddress(const std::filesystem::path& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// The lock "<name>.lock" or the socket "<name>.sock" of the instances named `name`.
std::filesystem::path FileOf(const std::filesystem::path& folder, std::string_view name,
                             std::string_view extension) {
    return folder / (std::string(name) + std::string(extension));
}

}  // namespace

std::filesystem::path InstanceFolder(const std::filesystem::path& fallback) {
    // Root instances meet in one machine-wide folder whatever their environment (sudo and
    // sudo -E differ in XDG_RUNTIME_DIR), so that a second one hands over before it touches
    // the hosts file. Only root can create or replace this folder.
    if (::geteuid() == 0) {
        struct stat info {};
        if ((::mkdir(kMachineFolder, 0700) == 0 || errno == EEXIST) &&
            ::lstat(kMachineFolder, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == 0) {
            return kMachineFolder;
        }
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0') return runtime;
    return fallback;
}

std::unique_ptr<SingleInstance> SingleInstance::Acquire(const std::filesystem::path& folder,
                                                        std::string_view name) {
    FileDescriptor lock(
        ::open(FileOf(folder, name, ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock || ::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) return nullptr;
    return std::unique_ptr<SingleInstance>(
        new SingleInstance(FileOf(folder, name, ".sock"), std::move(lock)));
}

bool SingleInstance::IsHeld(const std::filesystem::path& folder, std::string_view name) {
    const FileDescriptor lock(
        ::open(FileOf(folder, name, ".lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    return lock && ::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

bool SingleInstance::NotifyRunning(const std::filesystem::path& folder, std::string_view name) {
    sockaddr_un address;
    if (!FillAddress(FileOf(folder, name, ".sock"), address)) return false;
    const FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return socket &&
           ::connect(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
           ::send(socket.Get(), kActivate.data(), kActivate.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(kActivate.size());
}

SingleInstance::SingleInstance(std::filesystem::path socketPath, FileDescriptor lock)
    : socketPath(std::move(socketPath)), lock(std::move(lock)) {}

void SingleInstance::Listen(std::function<void()> onActivate) {
    if (listener.joinable()) return;
    sockaddr_un address;
    if (!FillAddress(socketPath, address)) return;
    FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return;
    // We hold the lock, so a socket file still there belongs to a dead instance.
    ::unlink(socketPath.c_str());
    if (::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket.Get(), 4) != 0) {
        return;
    }
    listenSocket = std::move(socket);
    listener = std::thread([fd = listenSocket.Get(), onActivate = std::move(onActivate)] {
        for (;;) {
            const FileDescriptor client(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
            if (!client) {
                if (errno == EINTR) continue;
                return;  // the socket was shut down
            }
            char buffer[16] = {};
            const auto read = ::recv(client.Get(), buffer, sizeof buffer - 1, 0);
            if (read > 0 && std::string_view(buffer, read) == kActivate && onActivate) onActivate();
        }
    });
}

SingleInstance::~SingleInstance() {
    if (listenSocket) {
        ::shutdown(listenSocket.Get(), SHUT_RDWR);  // wakes the blocked accept
        if (listener.joinable()) listener.join();
        ::unlink(socketPath.c_str());
    }
}

}  // namespace lumora::platform
