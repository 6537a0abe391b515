#pragma once
// Common helpers: the per-user data folder, the program folder, whole-file text I/O, UTF-8 and
// UTF-16 conversion and ASCII case-insensitive comparison. Stateless and safe on any thread;
// failures raise AppError with the user-facing message.

#include <filesystem>
#include <string>
#include <string_view>

namespace lumora {

// "Lumora" inside the per-user application-data folder, created (with parents) on every call
// and private to the user (0700); when it was open to others, their rights are also taken from
// everything inside (files an earlier version left). Raises "无法确定用户数据目录" when no data
// folder is known, or the file-system error.
std::filesystem::path AppDataRoot();

// Folder of the running executable. Raises "无法确定程序目录" when the system reports no name.
std::filesystem::path ExecutableDirectory();

// The file's bytes as they are. Raises "无法读取文件：" + path when it cannot be opened.
std::string ReadTextFile(const std::filesystem::path& path);

// Replaces the file's whole content with the bytes, atomically: a crash or a failed write
// leaves the old content in place, never an empty or cut-short file. A new file is readable by
// everyone (0644); a replaced one keeps its owner and mode. The parent folder must exist.
// Raises WriteFailureMessage (for example "无法写入文件：" + path + "（磁盘空间不足）") when
// anything of the write fails, including the sync and the close.
void WriteTextFile(const std::filesystem::path& path, std::string_view text);

// WriteTextFile for the files of the data folder: the file is private to the user (0600),
// also when an earlier version left it readable by others.
void WritePrivateFile(const std::filesystem::path& path, std::string_view text);

// "无法写入文件：" + path, followed by the cause in words where the system error `error` names
// one the user can act on: a full disk, a read-only file system, an I/O error, missing rights.
std::string WriteFailureMessage(const std::filesystem::path& path, int error);

// UTF-8 to UTF-16 and back; ill-formed input becomes U+FFFD.
std::u16string Widen(std::string_view text);
std::string Narrow(std::u16string_view text);

// The text as valid UTF-8: every ill-formed sequence becomes U+FFFD. For texts that come from a
// library or the system (a JSON parser's message, a file-system error naming a path) before
// they are shown or logged.
std::string RepairUtf8(std::string_view text);

// The text without spaces, tabs, CRs and LFs at either end (no other character counts as blank).
std::string_view TrimBlanks(std::string_view text);

// True when both texts have the same length and equal bytes after mapping A-Z to a-z.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// The first-use consent flag in "settings.json" of the data root. ReadConsent never raises.
bool ReadConsent();
void SaveConsent(bool given);

}  // namespace lumora
