#include "hosts/hosts_manager.h"

#include <optional>
#include <system_error>

#include "base/errors.h"
#include "files/app_files.h"
#include "hosts/hosts_block.h"
#include "platform/file_attributes.h"
#include "platform/file_writing.h"

namespace lumora {
namespace {

constexpr std::string_view kBackupName = "hosts.backup";

std::string PathText(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Missing answers false; any other doubt answers true so that the read reports the problem.
bool MayExist(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::status(path, error).type() != std::filesystem::file_type::not_found;
}

std::filesystem::path BackupPath() {
    try {
        return AppDataRoot() / kBackupName;
    } catch (const std::filesystem::filesystem_error& error) {
        // The data folder cannot be made (a file in its place, no rights): to the user this is
        // the backup that cannot be written. The error names the folder it was asked to make.
        throw AppError("无法写入文件：" + PathText(error.path1() / kBackupName));
    }
}

// Puts the file's write protection back when the write is over, whether it succeeded or not.
class ProtectionGuard {
  public:
    explicit ProtectionGuard(const std::filesystem::path& path) : path(path) {
        const auto flags = platform::ReadFileFlags(path);
        if (flags && platform::IsImmutable(*flags) && platform::ClearImmutable(path, *flags)) {
            original = flags;
        }
    }
    ~ProtectionGuard() {
        // Best effort: the content is already decided; a file left writable is the lesser harm.
        if (original) platform::RestoreFlags(path, *original);
    }
    ProtectionGuard(const ProtectionGuard&) = delete;
    ProtectionGuard& operator=(const ProtectionGuard&) = delete;

  private:
    const std::filesystem::path& path;
    std::optional<platform::FileFlags> original;
};

}  // namespace

HostsManager::HostsManager(Logger& logger, std::filesystem::path hostsPath)
    : logger(logger), hostsPath(std::move(hostsPath)) {}

std::string HostsManager::HostsPath() const {
    return PathText(hostsPath);
}

bool HostsManager::HasManagedConfiguration() const {
    if (!MayExist(hostsPath)) return false;
    return ContainsHostsBeginMarker(ReadTextFile(hostsPath));
}

void HostsManager::Apply(const std::vector<std::string>& hosts) {
    for (const auto& host : hosts) {
        if (host.find_first_of("\r\n") != std::string::npos) {
            throw AppError("无效的主机名：" + host);
        }
    }
    const std::string original = MayExist(hostsPath) ? ReadTextFile(hostsPath) : std::string();
    const std::string clean = RemoveManagedBlock(original);
    // The backup is complete and synced before the hosts file is touched, so that a write of
    // the hosts file cut short can be repaired from it.
    WritePrivateFile(BackupPath(), clean);
    WriteHosts(ComposeHostsContent(clean, hosts));
    logger.Info("已添加 Vantro 加速器 hosts 配置");
}

void HostsManager::Restore() {
    if (!MayExist(hostsPath)) return;
    const std::string original = ReadTextFile(hostsPath);
    std::string restored = RemoveManagedBlock(original);
    if (restored == original) return;
    WriteHosts(restored);
    logger.Info("已恢复 Vantro 加速器 hosts 配置");
}

void HostsManager::Recover(std::optional<std::filesystem::file_time_type> sessionStarted) {
    std::optional<std::string> backup;
    try {
        const auto path = BackupPath();
        std::error_code error;
        const auto written = std::filesystem::last_write_time(path, error);
        if (!error) backup = ReadTextFile(path);
        // Without a block the backup speaks for this session only when this session wrote it.
        if (backup && sessionStarted && written < *sessionStarted) backup.reset();
    } catch (const std::exception&) {
        backup.reset();
    }
    const std::string original = MayExist(hostsPath) ? ReadTextFile(hostsPath) : std::string();
    const bool blockPresent = ContainsHostsBeginMarker(original);
    if (backup && (blockPresent || sessionStarted) && original != *backup &&
        IsCutShortHostsWrite(original, *backup)) {
        WriteHosts(*backup);
        logger.Info(
            "已恢复 Vantro 加速器 hosts 配置（hosts 文件不完整，已从 hosts.backup 找回用户内容）");
        return;
    }
    Restore();
}

std::string HostsManager::RemoveManagedBlock(std::string text) {
    return RemoveHostsBlock(std::move(text));
}

void HostsManager::WriteHosts(std::string_view content) {
    const ProtectionGuard protection(hostsPath);
    // Where a container bind-mounts the file, no rename can replace it: it is written in place
    // then, which is safe only because the backup was synced first.
    platform::FileWriteOptions options;
    options.newFileMode = 0644;
    options.allowInPlace = true;
    try {
        platform::ReplaceFileContent(hostsPath, content, options);
    } catch (const std::system_error& error) {
        throw AppError(WriteFailureMessage(hostsPath, error.code().value()));
    }
}

}  // namespace lumora
