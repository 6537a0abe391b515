#pragma once
// The program's own files: the per-user data folder, the program folder, whole-file text I/O.
// Stateless and safe on any thread; failures raise AppError with the user-facing message.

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

}  // namespace lumora
