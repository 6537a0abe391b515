#include "app/headless.h"

#include <csignal>
#include <cstdio>

#include "config/helpers.h"

namespace lumora {

namespace {

sigset_t StopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    return signals;
}

void PrintError(const std::string& title, const std::string& message) {
    if (title.empty()) {
        std::fprintf(stderr, "%s\n", message.c_str());
    } else {
        std::fprintf(stderr, "%s\n%s\n", title.c_str(), message.c_str());
    }
    std::fflush(stderr);
}

}  // namespace

HeadlessFrontend::HeadlessFrontend() {
    const sigset_t signals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void HeadlessFrontend::HandedOver() {
    std::printf("Vantro 加速器已在运行\n");
    std::fflush(stdout);
}

void HeadlessFrontend::ReportInitFailure(const std::string& message) {
    PrintError("Vantro 加速器初始化失败", message);
}

bool HeadlessFrontend::RecoveryNeedsElevation(AppController&, int& exitCode) {
    // Without a window nobody can answer an elevation prompt: ask for a run as root instead.
    PrintError("异常退出恢复需要管理员权限", "需要管理员权限才能修改 hosts");
    exitCode = 1;
    return true;
}

void HeadlessFrontend::ReportRecoveryFailure(const std::string& message) {
    PrintError("异常退出恢复需要管理员权限", message);
}

void HeadlessFrontend::AttachLogger(Logger& logger) {
    logger.SetHandler([](std::string message) {
        std::fwrite(message.data(), 1, message.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    });
}

int HeadlessFrontend::Run(AppController& controller, const CommandLine& commandLine) {
    if (!commandLine.start) return 0;

    // "--start" on the command line is the user's explicit request, so the notice is shown
    // once and taken as accepted.
    if (!ReadConsent()) {
        std::printf("%s\n%s\n", kConsentTitle, kConsentText);
        std::fflush(stdout);
        try {
            SaveConsent(true);
        } catch (const std::exception& error) {
            PrintError("", error.what());
            return 1;
        }
    }
    try {
        controller.Start();
    } catch (const std::exception& error) {
        PrintError("", error.what());
        return 1;
    }

    const sigset_t signals = StopSignals();
    int signal = 0;
    while (sigwait(&signals, &signal) != 0) {
    }
    try {
        if (signal == SIGHUP) {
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

}  // namespace lumora
