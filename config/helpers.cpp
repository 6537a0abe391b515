#include "config/helpers.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "config/errors.h"
#include "platform/file_writing.h"
#include "platform/paths.h"

namespace lumora {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileClose>;

// Decodes one UTF-8 sequence starting at `i`; returns the code point, or -1 for an ill-formed
// sequence, and advances `i` past the maximal ill-formed subpart so that each one becomes a
// single replacement character.
long DecodeUtf8(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i++);
    if (lead < 0x80) return lead;
    int length = 0;
    long value = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 2;
        value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // UTF-16 surrogates are not characters
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 3;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return -1;
    }
    for (int k = 0; k < length; ++k) {
        if (i >= text.size()) return -1;
        const unsigned char next = byte(i);
        if (next < low || next > high) return -1;
        low = 0x80;
        high = 0xBF;
        value = (value << 6) | (next & 0x3F);
        ++i;
    }
    return value;
}

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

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

std::u16string Widen(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const long cp = DecodeUtf8(text, i);
        if (cp < 0) {
            out.push_back(kReplacement);
        } else if (cp >= 0x10000) {
            const long v = cp - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string Narrow(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            AppendUtf8(out, kReplacement);
        } else {
            AppendUtf8(out, unit);
        }
    }
    return out;
}

std::string RepairUtf8(std::string_view text) {
    // Most texts are whole already: they are copied after one check, without converting.
    for (std::size_t i = 0; i < text.size();) {
        if (DecodeUtf8(text, i) < 0) return Narrow(Widen(text));
    }
    return std::string(text);
}

std::string_view TrimBlanks(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n";
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    const auto lower = [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace lumora
