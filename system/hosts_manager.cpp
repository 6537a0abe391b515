#include "system/hosts_manager.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "config/errors.h"
#include "config/helpers.h"
#include "platform/file_attributes.h"
#include "platform/file_writing.h"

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

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The user's content without the blank lines at its start and end. Lines with text keep every
// byte: a leading tab of the first line and trailing blanks of the last one stay; only the last
// line's own line end goes (the block's separator replaces it).
std::string_view TrimBlankLines(std::string_view text) {
    std::size_t first = 0;
    while (first < text.size() && IsBlank(text[first])) ++first;
    if (first == text.size()) return {};
    const std::size_t lineStart = text.rfind('\n', first);
    const std::size_t begin = lineStart == std::string_view::npos ? 0 : lineStart + 1;
    std::size_t end = text.size();
    while (IsBlank(text[end - 1])) --end;
    while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
    return text.substr(begin, end - begin);
}

// What Apply writes in front of the block for this clean content.
std::string UserPart(std::string_view cleanContent) {
    std::string content(TrimBlankLines(cleanContent));
    if (!content.empty()) content += "\n\n";
    return content;
}

// The user's content, trimmed of blank lines, then one empty line and the block.
std::string ComposeContent(std::string_view cleanContent, std::vector<std::string> hosts) {
    std::sort(hosts.begin(), hosts.end());
    hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());

    std::string content = UserPart(cleanContent);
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

std::filesystem::path BackupPath() {
    try {
        return AppDataRoot() / kBackupName;
    } catch (const std::filesystem::filesystem_error& error) {
        // The data folder cannot be made (a file in its place, no rights): to the user this is
        // the backup that cannot be written. The error names the folder it was asked to make.
        throw AppError("无法写入文件：" + PathText(error.path1() / kBackupName));
    }
}

// True when `whole` starts with `text` and is longer.
bool IsProperPrefix(std::string_view text, std::string_view whole) {
    return text.size() < whole.size() && whole.substr(0, text.size()) == text;
}

// True when `content` is what an Apply over `backup` began to write and did not finish: the
// user part and the block cut short anywhere before the end marker (an emptied file is the
// shortest such cut). The block's lines are our own address lines.
bool IsCutShortApply(std::string_view content, std::string_view backup) {
    const std::string head = UserPart(backup) + std::string(kBeginMarker) + "\n";
    if (IsProperPrefix(content, head)) return true;
    if (content.substr(0, head.size()) != head) return false;
    std::string_view rest = content.substr(head.size());
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        if (end == std::string_view::npos) {
            // A last piece without its LF: part of an address line or of the end marker.
            return IsProperPrefix(line, kEndMarker) || line.rfind("127.0.0.1 ", 0) == 0 ||
                   IsProperPrefix(line, "127.0.0.1 ");
        }
        if (line.rfind("127.0.0.1 ", 0) != 0) return false;
        rest.remove_prefix(end + 1);
    }
    return true;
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
    // The backup is complete and synced before the hosts file is touched, so that a write of
    // the hosts file cut short can be repaired from it.
    WritePrivateFile(BackupPath(), clean);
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
    const bool blockPresent = ContainsBeginMarker(original);
    if (backup && (blockPresent || sessionStarted) && original != *backup &&
        IsCutShortApply(original, *backup)) {
        WriteHosts(*backup);
        logger.Info(
            "已恢复 Vantro 加速器 hosts 配置（hosts 文件不完整，已从 hosts.backup 找回用户内容）");
        return;
    }
    Restore();
}

std::string HostsManager::RemoveManagedBlock(std::string text) {
    if (!ContainsBeginMarker(text)) return text;

    std::string output;
    output.reserve(text.size());
    std::vector<std::string_view> lines;
    const std::string_view all(text);
    for (std::size_t start = 0; start < all.size();) {
        const std::size_t end = all.find('\n', start);
        const std::size_t next = end == std::string_view::npos ? all.size() : end + 1;
        std::string_view line = all.substr(start, next - start);
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = next;
    }
    // A begin marker opens a block only when the next marker line after it is an end marker; a
    // stray one (its block lost) is dropped alone, and the user's lines after it stay.
    const auto markerAt = [&](std::size_t i) -> int {
        const std::string_view trimmed = TrimBlanks(lines[i]);
        return trimmed == kBeginMarker ? 1 : trimmed == kEndMarker ? 2 : 0;
    };
    std::vector<int> nextMarker(lines.size() + 1, 0);
    for (std::size_t i = lines.size(); i-- > 0;) {
        const int marker = markerAt(i);
        nextMarker[i] = marker != 0 ? marker : nextMarker[i + 1];
    }
    bool inside = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const int marker = markerAt(i);
        if (marker == 1) {
            inside = nextMarker[i + 1] == 2;
        } else if (marker == 2) {
            inside = false;
        } else if (!inside) {
            output += lines[i];
            output += '\n';
        }
    }
    return output;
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
