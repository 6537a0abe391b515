// The endpoint cache of a selector: retention, the cache file as it is read and written.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "endpoints/endpoint_selector.h"
#include "tests/endpoints/endpoint_testbed.h"
#include "tests/support/namespaces.h"
#include "tests/support/test_helpers.h"
#include "tests/support/write_faults.h"

namespace lumora::test {
namespace {

using List = std::vector<std::string>;
constexpr long long kNow = 1800000000;
constexpr long long kDay = 86400;

EndpointSelector::Timing FixedWallClock(long long seconds) {
    EndpointSelector::Timing timing;
    timing.UnixSeconds = [seconds] { return seconds; };
    return timing;
}

TEST(CachedAddresses, OffersEntriesNoOlderThanTheRetentionToTheSecond) {
    Testbed bed;
    bed.WriteCacheFile(CacheDocument({{kPageHost,
                                       {{"10.0.0.1", 5, kNow - 30 * kDay},
                                        {"10.0.0.2", 5, kNow - 30 * kDay - 1},
                                        {"10.0.0.3", 5, kNow},
                                        {"10.0.0.4", 5, kNow + kDay},
                                        {"10.0.0.5", 5, 0}}}})
                           .dump());
    struct Case {
        int days;
        List offered;
    };
    const Case cases[] = {
        {30, {"10.0.0.1", "10.0.0.3", "10.0.0.4"}},
        {29, {"10.0.0.3", "10.0.0.4"}},
        {0, {"10.0.0.3", "10.0.0.4"}},
        {-1, {"10.0.0.4"}},
        // Days times 86400 exceeds 32 bits: the cutoff reaches back before 1970.
        {2147483647, {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.days);
        bed.Network["CacheRetentionDays"] = c.days;
        const AppConfig& config = bed.Load();
        const EndpointSelector selector(config, bed.Log, FixedWallClock(kNow));
        EXPECT_EQ(selector.CachedAddresses(kPageHost), c.offered);
        EXPECT_EQ(selector.CachedAddresses(kOtherPageHost), List{});
    }

    // Expired entries stay in memory and are written back.
    const AppConfig& config = bed.Load();
    EndpointSelector selector(config, bed.Log, FixedWallClock(kNow));
    selector.SaveCache();
    EXPECT_EQ(nlohmann::json::parse(bed.ReadCacheFile()).at(kPageHost).size(), 5u);
}

TEST(SaveCache, WritesTheExactLayoutAfterUpdates) {
    Testbed bed;
    // An old entry of another host survives; a replaced host loses its previous addresses.
    bed.WriteCacheFile(R"({"c.test":[{"Address":"10.0.0.8","Latency":3,"LastSuccess":5}],)"
                       R"("b.test":[{"Address":"10.0.0.7","Latency":1,"LastSuccess":1}]})");
    const AppConfig& config = bed.Load();
    long long now = kNow;
    EndpointSelector::Timing timing;
    timing.UnixSeconds = [&now] { return now; };
    EndpointSelector selector(config, bed.Log, timing);

    selector.UpdateCache("b.test", {{"10.0.0.2", 30}, {"10.0.0.1", 45}});
    now = kNow + 7;
    selector.UpdateCache("a.test", {{"10.0.0.9", 5}});
    selector.UpdateCache("b.test", {{"10.0.0.3", 12}});
    EXPECT_EQ(selector.CachedAddresses("b.test"), List{"10.0.0.3"});
    selector.SaveCache();

    EXPECT_EQ(bed.ReadCacheFile(),
              "{\n"
              "  \"a.test\": [\n"
              "    {\n"
              "      \"Address\": \"10.0.0.9\",\n"
              "      \"LastSuccess\": 1800000007,\n"
              "      \"Latency\": 5\n"
              "    }\n"
              "  ],\n"
              "  \"b.test\": [\n"
              "    {\n"
              "      \"Address\": \"10.0.0.3\",\n"
              "      \"LastSuccess\": 1800000007,\n"
              "      \"Latency\": 12\n"
              "    }\n"
              "  ],\n"
              "  \"c.test\": [\n"
              "    {\n"
              "      \"Address\": \"10.0.0.8\",\n"
              "      \"LastSuccess\": 5,\n"
              "      \"Latency\": 3\n"
              "    }\n"
              "  ]\n"
              "}");
}

TEST(LoadCache, ToleratesOddFilesAndWritesThemBack) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // nullopt: no file at all
        const char* saved;
    };
    const Case cases[] = {
        {"no file", std::nullopt, "{}"},
        {"not JSON", "\x01garbage", "{}"},
        {"empty file (a save cut short)", "", "{}"},
        {"root array, stopped at its second element",
         R"([{"x":{"Address":"10.0.0.1","Latency":7.9}},"oops",[{"Address":"10.0.0.2"}]])",
         "{\n"
         "  \"0\": [\n"
         "    {\n"
         "      \"Address\": \"10.0.0.1\",\n"
         "      \"LastSuccess\": 0,\n"
         "      \"Latency\": 7\n"
         "    }\n"
         "  ],\n"
         "  \"1\": []\n"
         "}"},
        {"entry without address", R"({"a.test":[{"Latency":1,"LastSuccess":2}]})",
         "{\n"
         "  \"a.test\": [\n"
         "    {\n"
         "      \"Address\": \"\",\n"
         "      \"LastSuccess\": 2,\n"
         "      \"Latency\": 1\n"
         "    }\n"
         "  ]\n"
         "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Testbed bed;
        if (c.file) bed.WriteCacheFile(*c.file);
        const AppConfig& config = bed.Load();
        EndpointSelector selector(config, bed.Log);
        selector.SaveCache();
        EXPECT_EQ(bed.ReadCacheFile(), c.saved);
        EXPECT_TRUE(bed.Messages(LogChannel::App).empty());
    }
}

TEST(SaveCache, FailuresRaiseAndLeaveTheFileAlone) {
    Testbed bed;
    const AppConfig& config = bed.Load();
    EndpointSelector selector(config, bed.Log);
    selector.UpdateCache("a.test", {{"10.0.0.1", 1}});
    selector.SaveCache();
    const std::string before = bed.ReadCacheFile();

    // Text that is not UTF-8 cannot be serialised; nothing is written.
    selector.UpdateCache("bad\xFF.test", {{"10.0.0.2", 1}});
    EXPECT_ANY_THROW(selector.SaveCache());
    EXPECT_EQ(bed.ReadCacheFile(), before);

    // A file that cannot be opened for writing.
    Testbed other;
    std::filesystem::create_directories(other.CacheFile());
    const AppConfig& otherConfig = other.Load();
    EndpointSelector blocked(otherConfig, other.Log);
    try {
        blocked.SaveCache();
        ADD_FAILURE() << "SaveCache did not raise";
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()), "无法写入文件：" + other.CacheFile().string());
    }
}


// The application lines a logger hands on, also those it cannot write to a full disk.
class AppLines {
  public:
    explicit AppLines(Logger& logger) : logger(logger) {
        logger.SetHandler([this](const std::string& line) {
            const std::lock_guard lock(mutex);
            lines.push_back(line);
            changed.notify_all();
        });
    }
    ~AppLines() { logger.SetHandler({}); }
    AppLines(const AppLines&) = delete;
    AppLines& operator=(const AppLines&) = delete;

    bool WaitFor(const std::string& line) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return Contains(line); });
    }
    bool HasLineStartingWith(const std::string& start) {
        const std::lock_guard lock(mutex);
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.rfind(start, 0) == 0; });
    }

  private:
    bool Contains(const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    Logger& logger;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
};

// The cache file through the selector's own writer, on a full data disk and with a failing
// write: the old file stays byte for byte; SaveCache raises the write failure with its cause,
// the background pass raises it without reporting completion, and the failure loop logs
// "保存线路缓存失败" with it and goes on. Once the disk has room again the cache is saved.
TEST(SaveCache, FaultsKeepTheOldFileAndAreToldAsFailures) {
    LUMORA_REQUIRE_NAMESPACES();
    Testbed bed;
    const SmallDisk disk(bed.Folders.Root() / "data", 256 * 1024);
    ASSERT_TRUE(disk.Mounted());
    std::filesystem::create_directories(bed.Folders.DataRoot() / "Logs");
    const AppConfig& config = bed.Load();
    {
        EndpointSelector first(config, bed.Log);
        first.UpdateCache("a.test", {{"10.0.0.1", 12}});
        first.SaveCache();
    }
    const std::string old = bed.ReadCacheFile();
    const std::string path = bed.CacheFile().string();

    for (const auto& c : kWriteFailures) {
        SCOPED_TRACE(c.name);
        EndpointSelector::Timing timing;
        timing.FailureWakeup = std::chrono::milliseconds(20);
        EndpointSelector selector(config, bed.Log, timing);
        selector.UpdateCache("b.test", {{"10.0.0.2", 7}});
        AppLines lines(bed.Log);
        const InjectedFailure failing(c, disk, bed.CacheFile());
        const std::string failure = "无法写入文件：" + path + c.cause;

        EXPECT_EQ(ErrorOf([&] { selector.SaveCache(); }), failure);
        EXPECT_EQ(ErrorOf([&] { selector.PrepareRemaining(); }), failure);
        EXPECT_FALSE(lines.HasLineStartingWith("线路检查完成"));
        {
            std::jthread loop([&] { selector.ProcessFailures(); });
            EXPECT_TRUE(lines.WaitFor("保存线路缓存失败 | " + failure));
            selector.Stop();
        }
        EXPECT_EQ(bed.ReadCacheFile(), old);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(bed.Folders.DataRoot()),
                                std::filesystem::directory_iterator()),
                  2)
            << "no temporary file left (cache and Logs)";
    }
    EndpointSelector selector(config, bed.Log);
    selector.UpdateCache("b.test", {{"10.0.0.2", 7}});
    selector.SaveCache();
    EXPECT_EQ(nlohmann::json::parse(bed.ReadCacheFile()).size(), 2u) << "the next save works";
}

}  // namespace
}  // namespace lumora::test
