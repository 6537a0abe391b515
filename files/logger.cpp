#include "files/logger.h"

#include <cstdio>
#include <ctime>
#include <memory>

#include "base/text.h"
#include "files/app_files.h"
#include "platform/file_writing.h"
#include "platform/paths.h"

namespace lumora {
namespace {

std::tm LocalTime(std::chrono::system_clock::time_point now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    return local;
}

std::string Timestamp(std::chrono::system_clock::time_point now) {
    const std::tm local = LocalTime(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u",
                  static_cast<unsigned>(local.tm_year + 1900),
                  static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday),
                  static_cast<unsigned>(local.tm_hour), static_cast<unsigned>(local.tm_min),
                  static_cast<unsigned>(local.tm_sec), static_cast<unsigned>(millis.count()));
    return text;
}

// Index of the channel's file: 0 "app" (also for values outside the enumeration),
// 1 "operations", 2 "network".
std::size_t FileIndex(LogChannel channel) {
    const int value = static_cast<int>(channel);
    return value == 1 || value == 2 ? static_cast<std::size_t>(value) : 0;
}

const char* PrefixFor(LogChannel channel) {
    constexpr const char* kPrefixes[] = {"app", "operations", "network"};
    return kPrefixes[FileIndex(channel)];
}

}  // namespace

Logger::Logger(Clock clock) : clock(std::move(clock)) {
    const auto logs = AppDataRoot() / "Logs";
    std::filesystem::create_directories(logs);
    std::error_code ignored;
    std::filesystem::permissions(logs, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ignored);
}

void Logger::SetHandler(Handler newHandler) {
    std::lock_guard lock(mutex);
    handler = std::move(newHandler);
}

std::filesystem::path Logger::FileFor(LogChannel channel) const {
    return FileFor(channel, clock());
}

std::filesystem::path Logger::FileFor(LogChannel channel,
                                      std::chrono::system_clock::time_point now) const {
    const std::tm local = LocalTime(now);
    char date[16];
    std::strftime(date, sizeof date, "%Y%m%d", &local);
    return AppDataRoot() / "Logs" / (std::string(PrefixFor(channel)) + "-" + date + ".log");
}

void Logger::Write(LogChannel channel, std::string_view level, std::string_view rawMessage) {
    // Failure texts of libraries and the system (paths among them) may hold bytes that are no
    // UTF-8; the log files and the window get them repaired.
    const std::string message = RepairUtf8(rawMessage);
    const auto now = clock();
    std::string line = Timestamp(now);
    line += " [";
    line += level;
    line += "] [T";
    // Asked once per thread: it is a system call.
    thread_local const std::uint64_t threadId = platform::CurrentThreadId();
    line += std::to_string(threadId);
    line += "] ";
    line += message;
    line += '\n';
    const std::tm local = LocalTime(now);
    const int day = (local.tm_year + 1900) * 1000 + local.tm_yday;
    const auto checked = std::chrono::steady_clock::now();

    std::lock_guard lock(mutex);
    OpenFile& open = files[FileIndex(channel)];
    // A new day, or the file removed since it was opened (looked for at most once a second: the
    // lookup of the path is the costliest part of a line): open (and create) the day's file
    // again. Where that fails (e.g. the "Logs" folder is gone) the line is lost. A new file is
    // private to the user: the network log holds every proxied path.
    bool reopen = !open.file || open.day != day;
    if (!reopen && checked - open.checked >= std::chrono::seconds(1)) {
        std::error_code ignored;
        reopen = !std::filesystem::exists(open.path, ignored);
        open.checked = checked;
    }
    if (reopen) {
        open.path = FileFor(channel, now);
        open.file.reset(platform::OpenForAppending(open.path));
        open.day = day;
        open.checked = checked;
    }
    if (open.file) {
        std::fwrite(line.data(), 1, line.size(), open.file.get());
        std::fflush(open.file.get());
    }
    if (channel == LogChannel::App && handler) handler(message);
}

void Logger::Info(std::string_view message) {
    Write(LogChannel::App, "INFO", message);
}

void Logger::Error(std::string_view message) {
    Write(LogChannel::App, "ERROR", message);
}

void Logger::Error(std::string_view message, const std::exception& error) {
    std::string text(message);
    text += " | ";
    text += error.what();
    Write(LogChannel::App, "ERROR", text);
}

void Logger::Operation(std::string_view message) {
    Write(LogChannel::Operations, "ACTION", message);
}

void Logger::Network(std::string_view message) {
    Write(LogChannel::Network, "DETAIL", message);
}

}  // namespace lumora
