#include "files/app_files.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/errors.h"
#include "platform/file_writing.h"
#include "platform/paths.h"

namespace lumora {
namespace {

struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileClose>;

// Takes group and other rights away from the data folder and what lies in it. Errors are
// ignored: a file that cannot be changed is still behind the private folder.
void MakePrivate(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    constexpr auto others = fs::perms::group_all | fs::perms::others_all;
    std::error_code error;
    fs::permissions(root, others, fs::perm_options::remove, error);
    for (fs::recursive_directory_iterator it(root, fs::directory_options::none, error), end;
         !error && it != end; it.increment(error)) {
        std::error_code ignored;
        if (!it->is_symlink(ignored))
            fs::permissions(it->path(), others, fs::perm_options::remove, ignored);
    }
}

}  // namespace

std::filesystem::path AppDataRoot() {
    const auto base = platform::LocalAppDataBase();
    if (!base) throw AppError("无法确定用户数据目录");
    auto root = *base / "Lumora";
    std::filesystem::create_directories(root);
    // The logs hold every proxied path, the backup the user's hosts entries: no one else reads
    // them. A folder still open to others (new, or left by an earlier version) is closed, and
    // what an earlier version left inside with it.
    std::error_code error;
    const auto status = std::filesystem::status(root, error);
    if (!error && (status.permissions() &
                   (std::filesystem::perms::group_all | std::filesystem::perms::others_all)) !=
                      std::filesystem::perms::none) {
        MakePrivate(root);
    }
    return root;
}

std::filesystem::path ExecutableDirectory() {
    const auto executable = platform::ExecutablePath();
    if (!executable) throw AppError("无法确定程序目录");
    return executable->parent_path();
}

std::string ReadTextFile(const std::filesystem::path& path) {
    FileHandle file(std::fopen(path.c_str(), "rb"));
    // A folder opens on this platform but is no readable file.
    std::error_code ignored;
    if (!file || std::filesystem::is_directory(path, ignored)) {
        throw AppError("无法读取文件：" + path.string());
    }
    std::string content;
    char buffer[65536];
    for (std::size_t read; (read = std::fread(buffer, 1, sizeof buffer, file.get())) > 0;) {
        content.append(buffer, read);
    }
    return content;
}

std::string WriteFailureMessage(const std::filesystem::path& path, int error) {
    std::string message = "无法写入文件：" + path.string();
    switch (error) {
        case ENOSPC:
        case EDQUOT:
            return message + "（磁盘空间不足）";
        case EROFS:
            return message + "（文件系统为只读）";
        case EIO:
            return message + "（磁盘读写错误）";
        case EACCES:
        case EPERM:
            return message + "（没有写入权限）";
        default:
            return message;
    }
}

namespace {

void WriteFile(const std::filesystem::path& path, std::string_view text,
               const platform::FileWriteOptions& options) {
    try {
        platform::ReplaceFileContent(path, text, options);
    } catch (const std::system_error& error) {
        throw AppError(WriteFailureMessage(path, error.code().value()));
    }
}

}  // namespace

void WriteTextFile(const std::filesystem::path& path, std::string_view text) {
    platform::FileWriteOptions options;
    options.newFileMode = 0644;
    WriteFile(path, text, options);
}

void WritePrivateFile(const std::filesystem::path& path, std::string_view text) {
    platform::FileWriteOptions options;
    options.newFileMode = 0600;
    options.privateMode = true;
    WriteFile(path, text, options);
}

}  // namespace lumora
