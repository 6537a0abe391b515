#include "app/headless.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/text.h"
#include "config/settings.h"
#include "platform/stop_signals.h"

namespace lumora {

namespace {

void PrintError(const std::string& title, const std::string& rawMessage) {
    // Messages can carry paths and system texts with bytes that are not UTF-8; the terminal
    // gets the same repaired text the log and the window get.
    const std::string message = RepairUtf8(rawMessage);
    if (title.empty()) {
        std::fprintf(stderr, "%s\n", message.c_str());
    } else {
        std::fprintf(stderr, "%s\n%s\n", title.c_str(), message.c_str());
    }
    std::fflush(stderr);
}

void PrintLine(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

bool FileExists(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

// Root, or the privileged helper started through the authentication prompt (which pkexec
// also shows on a terminal).
bool GainRights(AppController& controller) {
    try {
        controller.AcquireRights();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

HeadlessFrontend::HeadlessFrontend(std::string program) : program(std::move(program)) {
    // Libraries linked into the program (the web view's script engine) start threads of their
    // own before main runs; a stop signal must reach this thread, not end the process without
    // restoring the hosts file.
    platform::TakeStopSignalsOnThisThread();
}

void HeadlessFrontend::HandedOver() {
    PrintLine("Vantro 加速器已在运行");
}

void HeadlessFrontend::ReportRefusal(const std::string& message) {
    PrintError("", message);
}

void HeadlessFrontend::ReportInitFailure(const std::string& message) {
    PrintError(kInitFailedTitle, message);
}

bool HeadlessFrontend::RecoveryNeedsElevation(AppController& controller, int& exitCode) {
    // The privileged helper's authentication prompt also works on a terminal; when it cannot
    // be answered, a run as root is the way out.
    try {
        controller.AcquireRights();
    } catch (const std::exception&) {
        PrintError(kRecoveryRightsTitle, "需要管理员权限才能修改 hosts");
        PrintRightsHint("--headless");
        exitCode = 1;
        return true;
    }
    controller.RecoverIfNeeded();
    return false;
}

void HeadlessFrontend::ReportRecoveryFailure(const std::string& message) {
    PrintError(kRecoveryRightsTitle, message);
}

void HeadlessFrontend::AttachLogger(Logger& logger) {
    logger.SetHandler([](std::string message) {
        std::fwrite(message.data(), 1, message.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    });
}

void HeadlessFrontend::PrintRightsHint(const std::string& arguments) const {
    PrintError("", "请以 root 身份运行，例如：sudo " + program + " " + arguments);
}

int HeadlessFrontend::Run(AppController& controller, const CommandLine& commandLine) {
    if (commandLine.removeCertificate) return RemoveCertificate(controller);
    if (!commandLine.start) {
        PrintLine("未指定 --start：已检查上次异常退出的 hosts 配置，未开始加速（--help 查看用法）");
        return 0;
    }
    return StartAndWait(controller);
}

int HeadlessFrontend::StartAndWait(AppController& controller) {
    // The rights come first: a start that cannot go on neither shows the notice nor records
    // the consent.
    if (!GainRights(controller)) {
        PrintError("", "需要管理员权限才能修改 hosts");
        PrintRightsHint("--headless --start");
        return 1;
    }
    // "--start" on the command line is the user's explicit request, so the notice is shown
    // once and taken as accepted.
    if (!ReadConsent()) {
        std::printf("%s\n%s\n\n%s\n", kConsentTitle, platform::kConsentNotice,
                    kConsentByStartSwitch);
        std::fflush(stdout);
        try {
            SaveConsent(true);
        } catch (const std::exception& error) {
            PrintError("", error.what());
            return 1;
        }
    }
    // The start runs on a worker so that a stop signal can cut it short: the signal makes
    // the start roll back, and the program then ends as after a stop.
    std::atomic<bool> startEnded{false};
    std::exception_ptr startFailure;
    std::thread worker([&] {
        try {
            controller.Start();
        } catch (...) {
            startFailure = std::current_exception();
        }
        startEnded = true;
    });
    std::optional<platform::StopSignal> signal;
    while (!startEnded) {
        const auto taken = platform::TakeStopSignal(std::chrono::milliseconds(100));
        if (taken && !signal) {
            signal = taken;
            PrintLine("收到停止信号，正在取消启动并撤销更改…");
        }
        // Repeated until the start has ended: a stop request that reaches the route selection
        // before it begins would otherwise be forgotten.
        if (signal) controller.AbortStart();
    }
    worker.join();
    if (startFailure) {
        if (signal) {
            PrintLine("已取消启动，所有更改已撤销");
            return 0;
        }
        try {
            std::rethrow_exception(startFailure);
        } catch (const std::exception& error) {
            PrintError("", error.what());
        } catch (...) {
        }
        return 1;
    }

    if (!signal) signal = platform::WaitForStopSignal();
    try {
        if (*signal == platform::StopSignal::SessionEnd) {
            controller.PrepareForShutdown();
        } else {
            controller.Stop();
        }
    } catch (const std::exception& error) {
        PrintError("", error.what());
        return 1;
    }
    return 0;
}

int HeadlessFrontend::RemoveCertificate(AppController& controller) {
    // The system anchor folder needs root; removing only the files would leave a root trusted
    // whose key is gone.
    if (!GainRights(controller)) {
        PrintError("", "需要管理员权限才能从系统信任中移除证书");
        PrintRightsHint("--remove-certificate");
        return 1;
    }
    const auto& certificatePath = controller.Certificates().RootCertificatePath();
    const auto& keyPath = controller.Certificates().RootKeyPath();
    const bool hadCertificate = FileExists(certificatePath);
    const bool hadKey = FileExists(keyPath);
    try {
        controller.RemoveCertificates();
    } catch (const std::exception& error) {
        PrintError("", error.what());
        return 1;
    }
    PrintLine("已从系统信任锚点和浏览器证书库中移除 Vantro 本地根证书（如有）");
    if (hadCertificate) PrintLine("已删除根证书文件：" + certificatePath.string());
    if (hadKey) PrintLine("已删除根私钥文件：" + keyPath.string());
    if (!hadCertificate && !hadKey) PrintLine("没有找到本地根证书文件");
    PrintLine("已清除首次使用确认");
    return 0;
}

}  // namespace lumora
