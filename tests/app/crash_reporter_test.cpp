// The crash reporter in child processes that really crash: a fault on a worker thread, a
// terminate, two threads faulting at once, and a process without a usable data folder.
#include "app/crash_reporter.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <ctime>
#include <functional>
#include <regex>
#include <thread>
#include <vector>

#include "files/app_files.h"
#include "tests/support/test_folders.h"

namespace lumora {
namespace {

// In a sanitizer build the sanitizer's runtime takes memory faults before the reporter does.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerTakesFaults = true;
#else
constexpr bool kSanitizerTakesFaults = false;
#endif

void FaultNow() {
    volatile int* volatile address = nullptr;
    *address = 1;
}

// An exception escaping a function that must not throw ends in the terminate handler.
void Throw() {
    throw std::runtime_error("escapes a function that must not throw");
}
void NoThrow() noexcept {
    Throw();
}

struct ChildEnd {
    pid_t pid = -1;
    int signal = 0;  // the signal that ended the child, 0 when it exited
};

// Runs `crash` in a forked child after installing the reporter; the child must not survive it.
ChildEnd RunCrashingChild(const std::function<void()>& prepareEnvironment,
                          const std::function<void()>& crash) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const rlimit noCore{0, 0};  // the crashes are expected; leave no core files behind
        ::setrlimit(RLIMIT_CORE, &noCore);
        prepareEnvironment();
        CrashReporter::Install();
        crash();
        ::_exit(99);  // not reached when the crash ends the process
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {pid, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

std::vector<std::filesystem::path> FilesIn(const std::filesystem::path& folder,
                                           const std::string& extension) {
    std::vector<std::filesystem::path> files;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ignored)) {
        if (entry.path().extension() == extension) files.push_back(entry.path());
    }
    return files;
}

// The report's lines for a crash, with the thread id and the time captured for checking.
struct Report {
    std::string time;
    long threadId = 0;
    std::string details;  // from "ExceptionCode" to the end
};

Report ParseReport(const std::string& text) {
    static const std::regex layout(
        "Vantro 加速器未处理异常\r\nTime: (\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d)\r\n"
        "ThreadId: (\\d+)\r\n(ExceptionCode: [\\s\\S]*)");
    std::smatch match;
    if (!std::regex_match(text, match, layout)) return {};
    return {match[1], std::stol(match[2]), match[3]};
}

std::string LocalTimeText(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

class CrashReporterTest : public ::testing::Test {
  protected:
    std::filesystem::path CrashFolder() const { return folders.DataRoot() / "Logs" / "Crashes"; }

    test::TestFolders folders;
};

TEST_F(CrashReporterTest, FaultOnWorkerThreadWritesReportAndDump) {
    if (kSanitizerTakesFaults) GTEST_SKIP() << "the sanitizer handles faults in this build";
    const std::time_t before = std::time(nullptr);
    const ChildEnd child = RunCrashingChild([] {}, [] { std::thread(FaultNow).join(); });
    const std::time_t after = std::time(nullptr);
    // The signal's default action still ends the process, so core-dump handling sees it.
    EXPECT_EQ(child.signal, SIGSEGV);

    const auto reports = FilesIn(CrashFolder(), ".log");
    const auto dumps = FilesIn(CrashFolder(), ".dmp");
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_TRUE(
        std::regex_match(reports[0].filename().string(), std::regex(R"(\d{8}-\d{6}-\d{3}\.log)")))
        << reports[0];

    const Report report = ParseReport(ReadTextFile(reports[0]));
    ASSERT_FALSE(report.details.empty()) << ReadTextFile(reports[0]);
    EXPECT_TRUE(report.time >= LocalTimeText(before) && report.time <= LocalTimeText(after))
        << report.time;
    EXPECT_NE(report.threadId, child.pid) << "the worker crashed, not the main thread";
    EXPECT_EQ(report.details,
              "ExceptionCode: 0xb\r\nExceptionAddress: 0x0\r\nExceptionFlags: 0x1\r\n"
              "NumberParameters: 0\r\nDumpFile: " +
                  dumps[0].string() + "\r\n");

    const std::string dump = ReadTextFile(dumps[0]);
    EXPECT_EQ(dump.rfind("Fatal signal\nSignal: 11\nFaultAddress: 0x0\nBacktrace:\n", 0), 0u)
        << dump.substr(0, 200);
    const auto maps = dump.find("\nMaps:\n");
    ASSERT_NE(maps, std::string::npos);
    EXPECT_GT(maps, dump.find("Backtrace:\n") + 20) << "the backtrace has frames";
    EXPECT_NE(dump.find("[stack]", maps), std::string::npos) << "the memory map follows";
}

TEST_F(CrashReporterTest, TerminateIsReportedWithTheRuntimeCode) {
    const ChildEnd child = RunCrashingChild([] {}, [] { NoThrow(); });
    EXPECT_EQ(child.signal, SIGABRT);
    const auto reports = FilesIn(CrashFolder(), ".log");
    ASSERT_EQ(reports.size(), 1u);
    const Report report = ParseReport(ReadTextFile(reports[0]));
    EXPECT_EQ(report.threadId, child.pid);
    EXPECT_TRUE(std::regex_match(report.details, std::regex("ExceptionCode: 0xe06d7363\r\n"
                                                            "ExceptionAddress: 0x[0-9a-f]+\r\n"
                                                            "ExceptionFlags: 0x0\r\n"
                                                            "NumberParameters: 0\r\n"
                                                            "DumpFile: .*\\.dmp\r\n")))
        << report.details;
    EXPECT_EQ(FilesIn(CrashFolder(), ".dmp").size(), 1u);
}

TEST_F(CrashReporterTest, TwoThreadsFaultingAtOnceGiveOneReport) {
    if (kSanitizerTakesFaults) GTEST_SKIP() << "the sanitizer handles faults in this build";
    const ChildEnd child = RunCrashingChild([] {},
                                            [] {
                                                std::barrier meet(2);
                                                auto crasher = [&meet] {
                                                    meet.arrive_and_wait();
                                                    FaultNow();
                                                };
                                                std::thread first(crasher), second(crasher);
                                                first.join();
                                                second.join();
                                            });
    EXPECT_EQ(child.signal, SIGSEGV);
    EXPECT_EQ(FilesIn(CrashFolder(), ".log").size(), 1u);
    EXPECT_EQ(FilesIn(CrashFolder(), ".dmp").size(), 1u);
}

TEST_F(CrashReporterTest, WithoutUsableDataFolderNothingIsWritten) {
    const auto blocker = folders.Root() / "not-a-folder";
    WriteTextFile(blocker, "a file where the data folder would be");
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"no data folder known",
         [] {
             ::unsetenv("LOCALAPPDATA");
             ::unsetenv("XDG_DATA_HOME");
             ::unsetenv("HOME");
         }},
        {"data folder under a file", [blocker] { ::setenv("LOCALAPPDATA", blocker.c_str(), 1); }},
    };
    for (const auto& [name, prepare] : cases) {
        const ChildEnd child = RunCrashingChild(prepare, FaultNow);
        EXPECT_EQ(child.signal, SIGSEGV) << name;
        EXPECT_TRUE(FilesIn(folders.Root(), ".log").empty()) << name;
        EXPECT_TRUE(FilesIn(folders.Root(), ".dmp").empty()) << name;
    }
}

}  // namespace
}  // namespace lumora
