#include "system/hosts_manager.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <system_error>

#include "config/errors.h"
#include "config/helpers.h"
#include "platform/file_attributes.h"

namespace lumora {
namespace {

constexpr std::string_view kBeginMarker = "# --- BEGIN LUMORA MANAGED BLOCK ---";
constexpr std::string_view kEndMarker = "# --- END LUMORA MANAGED BLOCK ---";
constexpr std::string_view kBackupName = "hosts.backup";

bool ContainsBeginMarker(std::string_view text) {
    return text.find(kBeginMarker) != std::string_view::npos;
}

std::string PathText(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Missing answers false; any other doubt answers true so that the read reports the problem.
bool MayExist(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::status(path, error).type() != std::filesystem::file_type::not_found;
}

// The user's content, trimmed, then one empty line and the block.
std::string ComposeContent(std::string_view cleanContent, std::vector<std::string> hosts) {
    std::sort(hosts.begin(), hosts.end());
    hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());

    std::string content(TrimBlanks(cleanContent));
    if (!content.empty()) content += "\n\n";
    content += kBeginMarker;
    content += '\n';
    for (const auto& host : hosts) {
        content += "127.0.0.1 ";
        content += host;
        content += '\n';
    }
    content += kEndMarker;
    content += '\n';
    return content;
}

void WriteBackup(std::string_view cleanContent) {
    std::filesystem::path root;
    try {
        root = AppDataRoot();
    } catch (const std::filesystem::filesystem_error& error) {
        // The data folder cannot be made (a file in its place, no rights): to the user this is
        // the backup that cannot be written. The error names the folder it was asked to make.
        throw AppError("无法写入文件：" + PathText(error.path1() / kBackupName));
    }
    WriteTextFile(root / kBackupName, cleanContent);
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
    return ContainsBeginMarker(ReadTextFile(hostsPath));
}

void HostsManager::Apply(const std::vector<std::string>& hosts) {
    for (const auto& host : hosts) {
        if (host.find_first_of("\r\n") != std::string::npos) {
            throw AppError("无效的主机名：" + host);
        }
    }
    const std::string original = MayExist(hostsPath) ? ReadTextFile(hostsPath) : std::string();
    const std::string clean = RemoveManagedBlock(original);
    WriteBackup(clean);
    WriteHosts(ComposeContent(clean, hosts));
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

std::string HostsManager::RemoveManagedBlock(std::string text) {
    if (!ContainsBeginMarker(text)) return text;

    std::string output;
    output.reserve(text.size());
    const std::string_view all(text);
    bool inside = false;
    std::size_t start = 0;
    while (start < all.size()) {
        const std::size_t end = all.find('\n', start);
        const std::size_t next = end == std::string_view::npos ? all.size() : end + 1;
        std::string_view line = all.substr(start, next - start);
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        start = next;

        const std::string_view trimmed = TrimBlanks(line);
        if (trimmed == kBeginMarker) {
            inside = true;
        } else if (trimmed == kEndMarker) {
            inside = false;
        } else if (!inside) {
            output += line;
            output += '\n';
        }
    }
    return output;
}

void HostsManager::WriteHosts(std::string_view content) {
    const ProtectionGuard protection(hostsPath);
    std::ofstream output(hostsPath, std::ios::binary | std::ios::trunc);
    if (!output.is_open()) throw AppError("无法写入文件：" + HostsPath());
    output.write(content.data(), static_cast<std::streamsize>(content.size()));
    output.close();
    // A full disk or an I/O error after the truncation would otherwise pass as success.
    if (output.fail()) throw AppError("无法写入文件：" + HostsPath());
}

}  // namespace lumora
