#include "files/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <regex>
#include <thread>

#include "files/app_files.h"
#include "tests/support/test_folders.h"

namespace lumora {
namespace {

using test::TestFolders;
using Clock = std::chrono::system_clock;

Clock::time_point LocalInstant(int year, int month, int day, int hour, int minute, int second,
                               int millis) {
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    return Clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(millis);
}

std::string ReadLog(const TestFolders& folders, const std::string& name) {
    return ReadTextFile(folders.DataRoot() / "Logs" / name);
}

TEST(Logger, WritesTheLineFormat) {
    TestFolders folders;
    Logger logger([] { return LocalInstant(2025, 3, 14, 9, 5, 7, 42); });
    logger.Info("消息 one");
    const std::string text = ReadLog(folders, "app-20250314.log");
    const std::regex line(R"(2025-03-14 09:05:07\.042 \[INFO\] \[T[0-9]+\] 消息 one\n)");
    EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST(Logger, ChannelsLevelsAndCallback) {
    TestFolders folders;
    Logger logger([] { return LocalInstant(2025, 3, 14, 12, 0, 0, 0); });
    std::vector<std::string> received;
    logger.SetHandler([&](std::string message) { received.push_back(std::move(message)); });

    logger.Info("info");
    logger.Error("error");
    logger.Error("failed", std::runtime_error("because"));
    logger.Operation("玩家操作：启动加速");
    logger.Network("network detail");
    logger.Write(static_cast<LogChannel>(7), "INFO", "odd channel");
    logger.Info("two\nlines");

    EXPECT_EQ(received,
              (std::vector<std::string>{"info", "error", "failed | because", "two\nlines"}));

    const std::string app = ReadLog(folders, "app-20250314.log");
    EXPECT_NE(app.find("[INFO] [T"), std::string::npos);
    EXPECT_NE(app.find("[ERROR] [T"), std::string::npos);
    EXPECT_NE(app.find("] failed | because\n"), std::string::npos);
    EXPECT_NE(app.find("] odd channel\n"), std::string::npos);
    EXPECT_NE(app.find("] two\nlines\n"), std::string::npos);  // second line has no timestamp
    EXPECT_NE(ReadLog(folders, "operations-20250314.log").find("[ACTION] [T"), std::string::npos);
    EXPECT_NE(ReadLog(folders, "network-20250314.log").find("[DETAIL] [T"), std::string::npos);
    EXPECT_EQ(ReadLog(folders, "network-20250314.log").find("info"), std::string::npos);

    logger.SetHandler({});
    logger.Info("after removal");
    EXPECT_EQ(received.size(), 4u);
}

// A failure text of the system (a path with bytes that are no UTF-8) reaches the log file and
// the window as valid UTF-8, each broken sequence shown as U+FFFD.
TEST(Logger, BrokenUtf8IsRepairedInFilesAndCallback) {
    TestFolders folders;
    Logger logger([] { return LocalInstant(2025, 3, 14, 12, 0, 0, 0); });
    std::vector<std::string> received;
    logger.SetHandler([&](std::string message) { received.push_back(std::move(message)); });
    logger.Error("保存线路缓存失败",
                 std::runtime_error("无法写入文件：/home/\xFF\xE5\x8A/cache.json"));
    logger.Network("路径 /a\xC0\xAF" "b");

    const std::string repaired = "保存线路缓存失败 | 无法写入文件：/home/\uFFFD\uFFFD/cache.json";
    EXPECT_EQ(received, std::vector<std::string>{repaired});
    EXPECT_NE(ReadLog(folders, "app-20250314.log").find("] " + repaired + "\n"),
              std::string::npos);
    EXPECT_NE(ReadLog(folders, "network-20250314.log").find("] 路径 /a\uFFFD\uFFFDb\n"),
              std::string::npos);
    logger.SetHandler({});
}

TEST(Logger, MidnightStartsANewFile) {
    TestFolders folders;
    Clock::time_point now = LocalInstant(2025, 12, 31, 23, 59, 59, 999);
    Logger logger([&] { return now; });
    logger.Network("before");
    now = LocalInstant(2026, 1, 1, 0, 0, 0, 0);
    logger.Network("after");
    EXPECT_NE(ReadLog(folders, "network-20251231.log").find("] before\n"), std::string::npos);
    EXPECT_NE(ReadLog(folders, "network-20260101.log").find("] after\n"), std::string::npos);
    EXPECT_EQ(ReadLog(folders, "network-20260101.log").find("before"), std::string::npos);
}

TEST(Logger, LinesAreLostSilentlyWithoutTheLogsFolder) {
    TestFolders folders;
    Logger logger;
    std::vector<std::string> received;
    logger.SetHandler([&](std::string message) { received.push_back(std::move(message)); });
    std::filesystem::remove_all(folders.DataRoot() / "Logs");
    EXPECT_NO_THROW(logger.Info("lost"));
    EXPECT_FALSE(std::filesystem::exists(folders.DataRoot() / "Logs"));
    EXPECT_EQ(received, std::vector<std::string>{"lost"});
}

TEST(Logger, ConstructionNeedsADataFolder) {
    TestFolders folders;
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::unsetenv("LOCALAPPDATA");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    try {
        Logger logger;
        ADD_FAILURE() << "no error";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "无法确定用户数据目录");
    }
    ::setenv("HOME", home.c_str(), 1);
}

TEST(Logger, ConcurrentLinesNeverInterleave) {
    TestFolders folders;
    // Computed once: the clock runs on every logging thread.
    const auto noon = LocalInstant(2025, 3, 14, 12, 0, 0, 0);
    Logger logger([noon] { return noon; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < 200; ++i) logger.Network("thread " + std::to_string(t) + " line");
        });
    }
    for (auto& thread : threads) thread.join();
    const std::string text = ReadLog(folders, "network-20250314.log");
    const std::regex line(R"(2025-03-14 12:00:00\.000 \[DETAIL\] \[T[0-9]+\] thread [0-3] line)");
    std::size_t count = 0, start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        ASSERT_TRUE(std::regex_match(text.substr(start, end - start), line))
            << text.substr(start, end - start);
        ++count;
    }
    EXPECT_EQ(count, 800u);
}

}  // namespace
}  // namespace lumora
