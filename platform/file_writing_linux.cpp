#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "platform/file_descriptor.h"
#include "platform/file_writing.h"

namespace lumora::platform {
namespace {

constexpr const char* kSecurityContext = "security.selinux";

FileWriteFaultHook& FaultHook() {
    static FileWriteFaultHook hook;
    return hook;
}

[[noreturn]] void Fail(int error, const std::filesystem::path& path) {
    throw std::system_error(error, std::generic_category(), path.string());
}

// Runs the test seam for `stage`; raises the errno it answers.
void Checkpoint(std::string_view stage, const std::filesystem::path& target) {
    if (!FaultHook()) return;
    if (const int error = FaultHook()(stage, target); error != 0) Fail(error, target);
}

// The errno of a failed call, or EIO when the call failed without setting one (a short write).
int LastError() {
    return errno != 0 ? errno : EIO;
}

void WriteAll(int fd, std::string_view content, const std::filesystem::path& target) {
    std::size_t done = 0;
    while (done < content.size()) {
        errno = 0;
        const ssize_t count = ::write(fd, content.data() + done, content.size() - done);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) Fail(LastError(), target);
        done += static_cast<std::size_t>(count);
    }
}

// What a replaced file had, so that its replacement has it too.
struct Attributes {
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
    std::optional<std::string> securityContext;
};

std::optional<Attributes> ReadAttributes(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    Attributes attributes{info.st_uid, info.st_gid, static_cast<mode_t>(info.st_mode & 07777), {}};
    char context[1024];
    const ssize_t size = ::getxattr(path.c_str(), kSecurityContext, context, sizeof context);
    if (size > 0) attributes.securityContext.emplace(context, static_cast<std::size_t>(size));
    return attributes;
}

void ApplyAttributes(int fd, const Attributes& attributes, const std::filesystem::path& target) {
    struct stat own {};
    if (::fstat(fd, &own) != 0) Fail(LastError(), target);
    // Only root can hand a file to someone else; an ordinary user replaces own files only.
    if ((own.st_uid != attributes.owner || own.st_gid != attributes.group) &&
        ::fchown(fd, attributes.owner, attributes.group) != 0 && ::geteuid() == 0) {
        Fail(LastError(), target);
    }
    if (::fchmod(fd, attributes.mode) != 0) Fail(LastError(), target);
    if (attributes.securityContext &&
        ::fsetxattr(fd, kSecurityContext, attributes.securityContext->data(),
                    attributes.securityContext->size(), 0) != 0 &&
        errno != ENOTSUP) {
        Fail(LastError(), target);
    }
}

// Makes the rename itself durable. A file system that cannot sync folders (EINVAL) has
// nothing to sync.
void SyncFolder(const std::filesystem::path& folder) {
    const FileDescriptor fd(
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd && ::fsync(fd.Get()) != 0 && errno != EINVAL) Fail(LastError(), folder);
}

void WriteInPlace(const std::filesystem::path& target, std::string_view content) {
    const FileDescriptor fd(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd || ::ftruncate(fd.Get(), 0) != 0) Fail(LastError(), target);
    Checkpoint("emptied", target);
    WriteAll(fd.Get(), content, target);
    Checkpoint("written", target);
    if (::fsync(fd.Get()) != 0) Fail(LastError(), target);
}

// Removes the temporary file unless it was renamed into place.
class TemporaryFile {
  public:
    explicit TemporaryFile(const std::filesystem::path& target)
        : path((target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string()),
          fd(::mkostemp(path.data(), O_CLOEXEC)) {
        if (fd < 0) Fail(LastError(), target);
    }
    ~TemporaryFile() {
        if (fd >= 0) ::close(fd);
        if (!renamed) ::unlink(path.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    int Get() const { return fd; }
    const std::string& Path() const { return path; }
    // Closes the descriptor once; answers close's result.
    int Close() {
        const int result = ::close(fd);
        fd = -1;
        return result;
    }
    void MarkRenamed() { renamed = true; }

  private:
    std::string path;
    int fd;
    bool renamed = false;
};

}  // namespace

void ReplaceFileContent(const std::filesystem::path& path, std::string_view content,
                        const FileWriteOptions& options) {
    // A link stays a link: the file it names gets the new content.
    std::error_code error;
    std::filesystem::path target = path;
    if (std::filesystem::is_symlink(path, error)) {
        target = std::filesystem::weakly_canonical(path, error);
        if (error) Fail(error.value(), path);
    }
    const auto existing = ReadAttributes(target);

    TemporaryFile temporary(target);
    if (existing) {
        Attributes attributes = *existing;
        if (options.privateMode) attributes.mode = options.newFileMode;
        ApplyAttributes(temporary.Get(), attributes, target);
    } else if (::fchmod(temporary.Get(), options.newFileMode) != 0) {
        Fail(LastError(), target);
    }
    WriteAll(temporary.Get(), content, target);
    Checkpoint("written", target);
    if (::fsync(temporary.Get()) != 0) Fail(LastError(), target);
    // A close error can be the first report of a failed write-back.
    if (temporary.Close() != 0) Fail(LastError(), target);
    Checkpoint("synced", target);

    if (::rename(temporary.Path().c_str(), target.c_str()) != 0) {
        const int renameError = LastError();
        if (!(options.allowInPlace && existing && (renameError == EBUSY || renameError == EXDEV))) {
            Fail(renameError, target);
        }
        WriteInPlace(target, content);
        return;
    }
    temporary.MarkRenamed();
    SyncFolder(target.parent_path());
}

std::FILE* OpenForAppending(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, "ab");
    if (file == nullptr) ::close(fd);
    return file;
}

void SetFileWriteFaultHookForTesting(FileWriteFaultHook hook) {
    FaultHook() = std::move(hook);
}

}  // namespace lumora::platform
