#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "platform/crash_handler.h"

namespace lumora::platform {
namespace {

// The code a Windows build reports for a C++ terminate; the Linux report uses the same value so
// that reports read alike on both systems.
constexpr std::uint64_t kTerminateCode = 0xe06d7363;
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kMaxFrames = 64;
// How long a second crashing thread waits for the first one to finish its report before it lets
// its own signal end the process.
constexpr int kWaitForReportSeconds = 10;

// Prepared at install time; read-only afterwards, so the handler can use them without locks.
char crashFolder[4096];
std::size_t crashFolderLength = 0;
long localOffsetSeconds = 0;
std::atomic<bool> reportClaimed{false};
alignas(16) char alternateStack[64 * 1024];

struct CrashDetails {
    std::uint64_t code;      // signal number, or kTerminateCode
    std::uint64_t address;   // fault address (si_addr), or the terminate caller
    std::uint64_t flags;     // si_code as an unsigned 32-bit value; 0 for a terminate
    const char* dumpReason;  // first line of the dump
};

// A fixed buffer filled with text and numbers, then written to a descriptor in one go. No
// allocation, no locale, no stdio: safe inside a signal handler.
class SignalSafeText {
  public:
    SignalSafeText& Add(const char* text) { return Add(text, std::strlen(text)); }
    SignalSafeText& Add(const char* text, std::size_t length) {
        for (std::size_t i = 0; i < length && size < sizeof buffer; ++i) buffer[size++] = text[i];
        return *this;
    }
    SignalSafeText& Decimal(std::uint64_t value, int minimumDigits = 1) {
        return Digits(value, 10, minimumDigits);
    }
    SignalSafeText& Hex(std::uint64_t value) { return Digits(value, 16, 1); }
    const char* Data() const { return buffer; }
    std::size_t Size() const { return size; }
    void WriteTo(int fd) const { WriteAll(fd, buffer, size); }

    static void WriteAll(int fd, const char* data, std::size_t length) {
        while (length > 0) {
            const ssize_t written = ::write(fd, data, length);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return;
            data += written;
            length -= static_cast<std::size_t>(written);
        }
    }

  private:
    SignalSafeText& Digits(std::uint64_t value, unsigned base, int minimumDigits) {
        char digits[32];
        int count = 0;
        do {
            digits[count++] = "0123456789abcdef"[value % base];
            value /= base;
        } while (value != 0 && count < 32);
        while (count < minimumDigits && count < 32) digits[count++] = '0';
        while (count > 0) Add(&digits[--count], 1);
        return *this;
    }

    char buffer[8192];
    std::size_t size = 0;
};

struct LocalTime {
    std::uint64_t year, month, day, hour, minute, second, millisecond;
};

// Local wall-clock time from the realtime clock and the offset taken at install time
// (localtime_r may take locks and read files, so it cannot run here).
LocalTime NowLocal() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t seconds = static_cast<std::int64_t>(now.tv_sec) + localOffsetSeconds;
    std::int64_t days = seconds / 86400;
    std::int64_t secondOfDay = seconds % 86400;
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    const std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    const std::int64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    const std::int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    return {static_cast<std::uint64_t>(year),
            static_cast<std::uint64_t>(month),
            static_cast<std::uint64_t>(day),
            static_cast<std::uint64_t>(secondOfDay / 3600),
            static_cast<std::uint64_t>(secondOfDay / 60 % 60),
            static_cast<std::uint64_t>(secondOfDay % 60),
            static_cast<std::uint64_t>(now.tv_nsec / 1000000)};
}

// Creates the crash folder and each missing parent. False when it is still no folder.
bool MakeCrashFolder() {
    char path[sizeof crashFolder];
    std::memcpy(path, crashFolder, crashFolderLength);
    path[crashFolderLength] = '\0';
    for (std::size_t i = 1; i <= crashFolderLength; ++i) {
        if (i < crashFolderLength && path[i] != '/') continue;
        path[i] = '\0';
        ::mkdir(path, 0700);
        if (i < crashFolderLength) path[i] = '/';
    }
    struct stat status {};
    return ::stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

// "<folder>/YYYYMMDD-HHMMSS-mmm<extension>", stamped with the clock at this moment.
SignalSafeText TimestampedFile(const char* extension) {
    const LocalTime time = NowLocal();
    SignalSafeText path;
    path.Add(crashFolder, crashFolderLength).Add("/");
    path.Decimal(time.year, 4).Decimal(time.month, 2).Decimal(time.day, 2).Add("-");
    path.Decimal(time.hour, 2).Decimal(time.minute, 2).Decimal(time.second, 2).Add("-");
    path.Decimal(time.millisecond, 3).Add(extension).Add("\0", 1);
    return path;
}

int CreateFile(const SignalSafeText& path) {
    return ::open(path.Data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

void WriteReport(int fd, const CrashDetails& details, const SignalSafeText& dumpPath) {
    const LocalTime time = NowLocal();
    SignalSafeText report;
    report.Add("Vantro 加速器未处理异常\r\n");
    report.Add("Time: ").Decimal(time.year, 4).Add("-").Decimal(time.month, 2).Add("-");
    report.Decimal(time.day, 2).Add(" ").Decimal(time.hour, 2).Add(":");
    report.Decimal(time.minute, 2).Add(":").Decimal(time.second, 2).Add("\r\n");
    report.Add("ThreadId: ").Decimal(static_cast<std::uint64_t>(::syscall(SYS_gettid)));
    report.Add("\r\n");
    report.Add("ExceptionCode: 0x").Hex(details.code).Add("\r\n");
    report.Add("ExceptionAddress: 0x").Hex(details.address).Add("\r\n");
    report.Add("ExceptionFlags: 0x").Hex(details.flags).Add("\r\n");
    report.Add("NumberParameters: 0\r\n");
    report.Add("DumpFile: ").Add(dumpPath.Data(), dumpPath.Size() - 1).Add("\r\n");
    report.WriteTo(fd);
}

void CopyMemoryMap(int fd) {
    const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0) return;
    char buffer[4096];
    for (;;) {
        const ssize_t read = ::read(maps, buffer, sizeof buffer);
        if (read < 0 && errno == EINTR) continue;
        if (read <= 0) break;
        SignalSafeText::WriteAll(fd, buffer, static_cast<std::size_t>(read));
    }
    ::close(maps);
}

void WriteDump(int fd, const CrashDetails& details) {
    SignalSafeText header;
    header.Add(details.dumpReason).Add("\n");
    header.Add("Signal: ").Decimal(details.code == kTerminateCode ? 0 : details.code).Add("\n");
    header.Add("FaultAddress: 0x").Hex(details.address).Add("\n");
    header.Add("Backtrace:\n");
    header.WriteTo(fd);
    void* frames[kMaxFrames];
    const int count = backtrace(frames, kMaxFrames);
    backtrace_symbols_fd(frames, count, fd);
    SignalSafeText mapsHeader;
    mapsHeader.Add("Maps:\n").WriteTo(fd);
    CopyMemoryMap(fd);
}

// Writes the report and then the dump; every failure is swallowed (the process ends anyway).
void WriteCrashFiles(const CrashDetails& details) {
    if (crashFolderLength == 0 || !MakeCrashFolder()) return;
    const SignalSafeText reportPath = TimestampedFile(".log");
    const SignalSafeText dumpPath = TimestampedFile(".dmp");
    const int report = CreateFile(reportPath);
    if (report >= 0) WriteReport(report, details, dumpPath);
    const int dump = CreateFile(dumpPath);
    if (dump >= 0) {
        WriteDump(dump, details);
        ::close(dump);
    }
    if (report >= 0) ::close(report);
}

// Only the first crash writes. A thread that crashes while another one writes waits for it;
// the writer ends the whole process, and the wait is bounded in case the writer is stuck.
void ReportOnce(const CrashDetails& details) {
    if (!reportClaimed.exchange(true)) {
        WriteCrashFiles(details);
        return;
    }
    timespec remaining{kWaitForReportSeconds, 0};
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

void RestoreDefaultAction(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
}

void OnFatalSignal(int signal, siginfo_t* info, void*) {
    const int savedErrno = errno;
    ReportOnce({static_cast<std::uint64_t>(signal),
                reinterpret_cast<std::uint64_t>(info != nullptr ? info->si_addr : nullptr),
                static_cast<std::uint32_t>(info != nullptr ? info->si_code : 0), "Fatal signal"});
    // The signal stays blocked until this handler returns; then the default action ends the
    // process (a fault would also recur when the instruction runs again).
    RestoreDefaultAction(signal);
    ::raise(signal);
    errno = savedErrno;
}

[[noreturn]] void OnTerminate() {
    ReportOnce({kTerminateCode, reinterpret_cast<std::uint64_t>(__builtin_return_address(0)), 0,
                "Terminate"});
    RestoreDefaultAction(SIGABRT);
    sigset_t abortOnly;
    sigemptyset(&abortOnly);
    sigaddset(&abortOnly, SIGABRT);
    ::pthread_sigmask(SIG_UNBLOCK, &abortOnly, nullptr);
    std::abort();
}

}  // namespace

void InstallCrashHandler(const std::filesystem::path& folder) {
    const std::string& text = folder.native();
    crashFolderLength = text.size() < sizeof crashFolder ? text.size() : 0;
    std::memcpy(crashFolder, text.data(), crashFolderLength);

    const time_t now = ::time(nullptr);
    struct tm local {};
    if (::localtime_r(&now, &local) != nullptr) localOffsetSeconds = local.tm_gmtoff;

    // The first backtrace loads the unwinder library; doing it here keeps dlopen and malloc out
    // of the signal handler.
    void* frames[1];
    backtrace(frames, 1);

    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    ::sigaltstack(&stack, nullptr);

    struct sigaction action {};
    action.sa_sigaction = OnFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (const int signal : kFatalSignals) ::sigaction(signal, &action, nullptr);

    std::set_terminate(OnTerminate);
}

}  // namespace lumora::platform
