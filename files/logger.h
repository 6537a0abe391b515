#pragma once
// Daily log files per channel in "Logs" of the data root, plus one optional callback that
// receives App-channel messages. One instance per process, shared by reference by every thread.

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lumora {

enum class LogChannel : int { App = 0, Operations = 1, Network = 2 };

class Logger {
  public:
    using Handler = std::function<void(std::string)>;
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Creates the data root and its "Logs" folder. Raises "无法确定用户数据目录" or the
    // file-system error. `clock` answers the current time (injectable for tests).
    explicit Logger(Clock clock = [] { return std::chrono::system_clock::now(); });

    // Replaces the callback under the lock; an empty callable removes it. The callback runs on
    // the logging thread with the lock held: it must return quickly and must not log.
    void SetHandler(Handler handler);

    // Today's file for the channel; creates the data root (not "Logs") when missing.
    std::filesystem::path FileFor(LogChannel channel) const;

    // Appends one line; a file that cannot be opened loses the line silently. The day's file
    // stays open between lines; it is opened again when the date changes or the file was
    // removed (a removed "Logs" folder then loses lines until it exists again).
    void Write(LogChannel channel, std::string_view level, std::string_view message);

    void Info(std::string_view message);
    void Error(std::string_view message);
    void Error(std::string_view message, const std::exception& error);
    void Operation(std::string_view message);
    void Network(std::string_view message);

  private:
    struct FileClose {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    // One channel's open file, the path and local day it was opened for, and when it was last
    // seen to exist.
    struct OpenFile {
        std::filesystem::path path;
        std::unique_ptr<std::FILE, FileClose> file;
        int day = -1;
        std::chrono::steady_clock::time_point checked{};
    };

    std::filesystem::path FileFor(LogChannel channel,
                                  std::chrono::system_clock::time_point now) const;

    std::mutex mutex;
    Handler handler;
    Clock clock;
    std::array<OpenFile, 3> files;  // by file prefix: app, operations, network
};

}  // namespace lumora
