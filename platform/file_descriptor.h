#pragma once
// Owner of one POSIX file descriptor, for the Linux implementations of the platform layer:
// the descriptor is closed when the owner lets it go.

#include <utility>

namespace lumora::platform {

// Closes `fd` (the system's close; an interrupted close is not retried, as the descriptor is
// gone either way).
void CloseDescriptor(int fd) noexcept;

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd = -1) noexcept : fd(fd) {}
    ~FileDescriptor() { Reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) Reset(std::exchange(other.fd, -1));
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int Get() const noexcept { return fd; }
    explicit operator bool() const noexcept { return fd >= 0; }

    // Gives up ownership without closing; answers the descriptor.
    int Release() noexcept { return std::exchange(fd, -1); }

    // Closes the current descriptor (if any) and owns `next` instead.
    void Reset(int next = -1) noexcept {
        if (fd >= 0) CloseDescriptor(fd);
        fd = next;
    }

  private:
    int fd;
};

}  // namespace lumora::platform
