#include "setup/gtk/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace lumora::setup {
namespace {

// $XDG_RUNTIME_DIR is private to the user; without it, a folder of our own in /tmp that only
// this user may enter.
std::filesystem::path RuntimeFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime == '/') return runtime;
    const std::filesystem::path folder =
        std::filesystem::path("/tmp") / ("vantro-accelerator-setup-" + std::to_string(getuid()));
    ::mkdir(folder.c_str(), 0700);
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid() ||
        (info.st_mode & 077) != 0) {
        return {};
    }
    return folder;
}

sockaddr_un SocketAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    return address;
}

gboolean OnConnection(gint, GIOCondition, gpointer instance) {
    static_cast<SetupSingleInstance*>(instance)->AcceptActivation();
    return G_SOURCE_CONTINUE;
}

}  // namespace

SetupSingleInstance::SetupSingleInstance() {
    const std::filesystem::path folder = RuntimeFolder();
    if (folder.empty()) {
        first = true;  // no private place for a lock: run without the check
        return;
    }
    const std::string lockPath = folder / "vantro-accelerator-setup.lock";
    socketPath = folder / "vantro-accelerator-setup.socket";
    lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0) {
        first = true;
        return;
    }
    if (::flock(lockFd, LOCK_EX | LOCK_NB) == 0) {
        first = true;
        return;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = SocketAddress(socketPath);
    if (fd >= 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        static constexpr char kActivate[] = "activate\n";
        [[maybe_unused]] const auto sent = ::write(fd, kActivate, sizeof(kActivate) - 1);
    }
    if (fd >= 0) ::close(fd);
}

SetupSingleInstance::~SetupSingleInstance() {
    if (watch != 0) g_source_remove(watch);
    if (listenFd >= 0) {
        ::close(listenFd);
        ::unlink(socketPath.c_str());
    }
    if (lockFd >= 0) ::close(lockFd);
}

void SetupSingleInstance::ListenForActivation(std::function<void()> callback) {
    if (!first || socketPath.empty() || lockFd < 0) return;
    activate = std::move(callback);
    // The lock is ours, so a socket file left by a killed setup is stale.
    ::unlink(socketPath.c_str());
    listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_un address = SocketAddress(socketPath);
    if (listenFd < 0 ||
        ::bind(listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listenFd, 4) != 0) {
        if (listenFd >= 0) ::close(listenFd);
        listenFd = -1;
        return;
    }
    watch = g_unix_fd_add(listenFd, G_IO_IN, OnConnection, this);
}

void SetupSingleInstance::AcceptActivation() {
    const int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    // Any connection is a request to come forward; its content does not matter.
    ::close(client);
    if (activate) activate();
}

}  // namespace lumora::setup
