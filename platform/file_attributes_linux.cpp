#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/file_attributes.h"
#include "platform/file_descriptor.h"

namespace lumora::platform {
namespace {

// The flag ioctls work on a descriptor opened for reading, even for an immutable file.
FileDescriptor OpenForFlags(const std::filesystem::path& path) noexcept {
    return FileDescriptor(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

// The kernel reads and writes an int here, whatever the ioctl's declared argument type says.
bool SetFlags(const std::filesystem::path& path, FileFlags flags) noexcept {
    const FileDescriptor fd = OpenForFlags(path);
    if (!fd) return false;
    int value = static_cast<int>(flags);
    return ::ioctl(fd.Get(), FS_IOC_SETFLAGS, &value) == 0;
}

}  // namespace

std::optional<FileFlags> ReadFileFlags(const std::filesystem::path& path) noexcept {
    const FileDescriptor fd = OpenForFlags(path);
    if (!fd) return std::nullopt;
    int value = 0;
    // ENOTTY, EOPNOTSUPP or EINVAL: the file system keeps no inode flags.
    if (::ioctl(fd.Get(), FS_IOC_GETFLAGS, &value) != 0) return std::nullopt;
    return static_cast<FileFlags>(value);
}

bool IsImmutable(FileFlags flags) noexcept {
    return (flags & FS_IMMUTABLE_FL) != 0;
}

bool ClearImmutable(const std::filesystem::path& path, FileFlags flags) noexcept {
    return SetFlags(path, flags & ~static_cast<FileFlags>(FS_IMMUTABLE_FL));
}

bool RestoreFlags(const std::filesystem::path& path, FileFlags flags) noexcept {
    return SetFlags(path, flags);
}

}  // namespace lumora::platform
