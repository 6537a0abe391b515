#include "app/entry.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <thread>

#include "base/text.h"
#include "files/app_files.h"
#include "platform/paths.h"
#include "platform/single_instance.h"

namespace lumora {
namespace {

// libcurl's global state lives exactly as long as the entry, on every path.
class CurlGlobal {
  public:
    CurlGlobal() { curl_global_init(CURL_GLOBAL_ALL); }
    ~CurlGlobal() { curl_global_cleanup(); }
    CurlGlobal(const CurlGlobal&) = delete;
    CurlGlobal& operator=(const CurlGlobal&) = delete;
};

// An instance started elevated with "--start" may come up while the instance that launched it
// still holds the lock for a moment; it waits briefly instead of handing over to a closing one.
std::unique_ptr<platform::SingleInstance> AcquireInstance(const std::filesystem::path& folder,
                                                          bool patient) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(patient ? 5 : 0);
    for (;;) {
        if (auto instance = platform::SingleInstance::Acquire(folder)) return instance;
        if (std::chrono::steady_clock::now() >= deadline) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

bool SessionMarkerExists() noexcept {
    try {
        std::error_code ignored;
        return std::filesystem::exists(SessionFile(), ignored);
    } catch (...) {
        return false;
    }
}

}  // namespace

int RunApplication(const CommandLine& commandLine, EntryFrontend& frontend) {
    std::filesystem::path instanceFolder;
    try {
        instanceFolder = platform::InstanceFolder(AppDataRoot());
    } catch (const std::exception& error) {
        frontend.ReportInitFailure(RepairUtf8(error.what()));
        return 1;
    }
    auto instance = AcquireInstance(instanceFolder, commandLine.start);
    if (!instance) {
        if (commandLine.removeCertificate) {
            // The running instance may start acceleration at any moment: the root it serves
            // with stays until that instance has ended.
            frontend.ReportRefusal(SessionMarkerExists()
                                       ? "请先停止加速，再移除证书"
                                       : "Vantro 加速器正在运行：请先退出，再移除证书");
            return 1;
        }
        platform::SingleInstance::NotifyRunning(instanceFolder);
        frontend.HandedOver();
        return 0;
    }
    instance->Listen([&frontend] { frontend.Activate(); });

    CurlGlobal curl;
    std::unique_ptr<Logger> logger;
    std::unique_ptr<AppController> controller;
    try {
        logger = std::make_unique<Logger>();
        controller = std::make_unique<AppController>(*logger);
    } catch (const std::exception& error) {
        frontend.ReportInitFailure(RepairUtf8(error.what()));
        return 1;
    }
    frontend.AttachLogger(*logger);

    int exitCode = 0;
    bool endNow = false;
    try {
        if (controller->NeedsRecovery()) {
            if (!controller->RecoveryNeedsRights()) {
                controller->RecoverIfNeeded();
            } else {
                endNow = frontend.RecoveryNeedsElevation(*controller, exitCode);
            }
        }
    } catch (const std::exception& error) {
        frontend.ReportRecoveryFailure(RepairUtf8(error.what()));
    }
    if (!endNow) exitCode = frontend.Run(*controller, commandLine);

    logger->SetHandler({});
    controller.reset();
    return exitCode;
}

}  // namespace lumora
