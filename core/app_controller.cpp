#include "core/app_controller.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <vector>

#include "base/errors.h"
#include "base/text.h"
#include "core/flag_reset.h"
#include "files/app_files.h"
#include "platform/elevation.h"
#include "platform/process.h"
#include "platform/texts.h"
#include "privileged/helper_launch.h"

namespace lumora {
namespace {

// Loads the configuration; when it cannot be loaded, a block or marker left by an unclean
// exit is still cleaned up first (it needs no configuration), so that the user's Steam is not
// left pointing at a proxy that cannot start. Then the configuration error goes on.
AppConfig LoadConfigurationAfterRecovery(Logger& logger, const ControllerEnvironment& environment) {
    try {
        return AppConfig::Load();
    } catch (...) {
        try {
            const bool administrator = environment.isAdministrator ? environment.isAdministrator()
                                                                   : platform::IsAdministrator();
            HostsManager hosts(logger, environment.hostsPath);
            const bool markerExists = std::filesystem::exists(SessionFile());
            if (administrator && (markerExists || hosts.HasManagedConfiguration())) {
                logger.Info("检测到上次异常退出或遗留配置，自动恢复 hosts");
                std::optional<std::filesystem::file_time_type> started;
                if (markerExists) started = std::filesystem::last_write_time(SessionFile());
                hosts.Recover(started);
                DeleteSessionMarker();
                logger.Info("原生 Steam 加速已停止");
            }
        } catch (const std::exception& error) {
            logger.Error("自动恢复 hosts 失败", error);
        }
        throw;
    }
}

PrivilegedSettings Settings(const ControllerEnvironment& environment,
                            const std::shared_ptr<HelperLauncher>& launcher) {
    PrivilegedSettings settings;
    settings.hostsPath = environment.hostsPath;
    settings.trustStore = environment.trustStore;
    // The helper is run only from a place no one but root can change; the launcher refuses
    // before the prompt otherwise.
    settings.startHelper = [launcher](const std::filesystem::path& besideProgram) {
        return launcher->Start(besideProgram);
    };
    return settings;
}

}  // namespace

std::string ElapsedSeconds(std::chrono::steady_clock::time_point start) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(millis) / 1000.0);
    return text;
}

AppController::AppController(Logger& logger, ControllerEnvironment environment)
    : logger(logger),
      config(LoadConfigurationAfterRecovery(logger, environment)),
      helperLauncher(std::make_shared<HelperLauncher>()),
      privileged(environment.privileged
                     ? environment.privileged
                     : MakePrivilegedOperations(logger, Settings(environment, helperLauncher))),
      certificates(logger, privileged->TrustStore()),
      selector(config, logger),
      proxy(config, selector, logger, environment.proxyPort),
      administratorCheck(std::move(environment.isAdministrator)),
      proxyPort(environment.proxyPort) {
    // The start completes once the browsers trust the root; the system anchors and their
    // refresh (the machine's hooks, often many seconds) finish behind it.
    certificates.TrustMachineInBackground(
        [this](std::exception_ptr failure) { OnMachineTrustEnded(std::move(failure)); });
}

AppController::~AppController() {
    // The process is about to end, and the refresh calls back into this object.
    EndRemainingTrust();
    StopBackgroundPreparation();
}

void AppController::EndRemainingTrust() noexcept {
    // Cut short, the refresh takes back the trust it added (the next start trusts again); an
    // interruption that found no program is not left for the next one.
    privileged->InterruptPrograms();
    certificates.AwaitRemainingTrust();
    privileged->ClearProgramInterruption();
}

void AppController::OnMachineTrustEnded(std::exception_ptr failure) {
    if (!failure) return;
    {
        const std::lock_guard lock(machineTrustMutex);
        machineTrustFailure = failure;
    }
    StopAfterMachineTrustFailure();
}

std::exception_ptr AppController::MachineTrustFailure() const {
    const std::lock_guard lock(machineTrustMutex);
    return machineTrustFailure;
}

void AppController::StopAfterMachineTrustFailure() {
    const std::lock_guard lock(trustStopMutex);
    if (!running || transitioning) return;
    try {
        StopInternal(false);
        logger.Info("系统证书目录未能信任本地根证书，已停止加速");
    } catch (const std::exception& error) {
        logger.Error("停止加速失败", error);
    }
}

bool AppController::IsAdministrator() {
    return platform::IsAdministrator();
}

void AppController::RestartElevated() {
    const auto executable = ExecutableDirectory() / "VantroAccelerator";
    if (!platform::LaunchElevated(executable, {"--start"})) throw AppError("用户取消管理员授权");
}

bool AppController::HasRights() const {
    return administratorCheck ? administratorCheck() : privileged->HasRights();
}

bool AppController::RecoveryNeedsRights() const {
    return !HasRights() && privileged->HasManagedConfiguration();
}

void AppController::AcquireRights() {
    if (HasRights()) return;
    try {
        privileged->AcquireRights();
    } catch (const AppError& error) {
        // "Cancelled" is all the helper's owner can say; what the elevation program printed
        // tells a missing authentication agent, a refusal or the helper's own failure apart.
        if (std::string_view(error.what()) != kRightsCancelled) throw;
        throw AppError(helperLauncher->ExplainFailure(kRightsCancelled));
    }
}

std::string AppController::StartFailureCause() const {
    const std::lock_guard lock(causeMutex);
    return startFailureCause;
}

void AppController::StopBackgroundPreparation() {
    selector.Stop();
    if (backgroundThread.joinable()) backgroundThread.join();
    backgroundChecking = false;
}

void AppController::StopInternal(bool userAction, bool recovering) {
    const std::lock_guard serialised(stopMutex);
    if (transitioning) return;
    const bool wasRunning = running;
    const bool markerExisted = std::filesystem::exists(SessionFile());
    std::optional<std::filesystem::file_time_type> sessionStarted;
    if (recovering && markerExisted) {
        std::error_code error;
        const auto written = std::filesystem::last_write_time(SessionFile(), error);
        if (!error) sessionStarted = written;
    }
    bool blockPresent = false;
    try {
        blockPresent = privileged->HasManagedConfiguration();
    } catch (...) {
    }

    std::exception_ptr restoreFailure;
    {
        transitioning = true;
        FlagReset clearTransition(transitioning);
        StopBackgroundPreparation();
        try {
            // After an unclean exit the hosts file may hold a write cut short: it is checked
            // against the backup that the interrupted session wrote.
            if (recovering) {
                privileged->RecoverHosts(sessionStarted);
            } else {
                privileged->RestoreHosts();
            }
        } catch (...) {
            restoreFailure = std::current_exception();
        }
        proxy.Stop();
        running = false;
        if (!restoreFailure) DeleteSessionMarker();
    }
    if (restoreFailure) std::rethrow_exception(restoreFailure);

    if (wasRunning && userAction) {
        logger.Operation("玩家操作：停止加速");
        logger.Info("原生 Steam 加速已停止");
    } else if (wasRunning || markerExisted || blockPresent) {
        logger.Info("原生 Steam 加速已停止");
    }
}

void AppController::Stop() {
    StopInternal(true);
}

void AppController::PrepareForShutdown() {
    logger.Info(platform::kSessionEndStopping);
    StopInternal(false);
}

bool AppController::NeedsRecovery() const {
    return std::filesystem::exists(SessionFile()) || privileged->HasManagedConfiguration();
}

void AppController::RecoverIfNeeded() {
    if (!NeedsRecovery()) return;
    logger.Info("检测到上次异常退出或遗留配置，自动恢复 hosts");
    StopInternal(false, true);
}

std::map<ServiceGroup, std::string> AppController::Health() const {
    std::map<ServiceGroup, std::string> health;
    for (const auto& rule : config.Domains) {
        if (!rule.Intercept || health.contains(rule.Group)) continue;
        if (!running) {
            health[rule.Group] = "等待启动";
        } else if (!selector.GetEndpoints(rule.Host).empty()) {
            health[rule.Group] = "加速成功";
        } else if (backgroundChecking) {
            health[rule.Group] = "后台检测中";
        } else {
            health[rule.Group] = "连接失败";
        }
    }
    return health;
}

void AppController::SetUseSteamChinaCm(bool enabled) {
    config.SetUseSteamChinaCm(enabled);
    proxy.SetSteamChinaEnabled(enabled);
    logger.Operation(enabled ? "玩家操作：启用 Steam China 客户端登录/好友线路"
                             : "玩家操作：停用 Steam China 客户端登录/好友线路");
}

void AppController::RemoveCertificates() {
    if (running || transitioning) throw AppError("请先停止加速，再移除证书");
    // Taking the root out of the system anchors needs the rights; they are asked for only when
    // there is a root to take out.
    if (!HasRights() && std::filesystem::exists(certificates.RootCertificatePath())) {
        AcquireRights();
    }
    logger.Operation("玩家操作：移除本地根证书");
    certificates.RemoveCertificates();
}

}  // namespace lumora
