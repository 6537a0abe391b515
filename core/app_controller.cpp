#include "core/app_controller.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <vector>

#include "base/errors.h"
#include "base/text.h"
#include "files/app_files.h"
#include "platform/elevation.h"
#include "platform/network_state.h"
#include "platform/port_holder.h"
#include "platform/process.h"
#include "platform/process_identity.h"
#include "platform/texts.h"
#include "privileged/helper_launch.h"

namespace lumora {
namespace {

constexpr const char* kSessionFileName = "acceleration-session.json";

// Clears an atomic flag when the scope ends, on every path.
class FlagReset {
  public:
    explicit FlagReset(std::atomic<bool>& flag) : flag(flag) {}
    ~FlagReset() { flag = false; }
    FlagReset(const FlagReset&) = delete;
    FlagReset& operator=(const FlagReset&) = delete;

  private:
    std::atomic<bool>& flag;
};

void WriteSessionMarker() {
    const std::string content =
        "{\"Accelerating\":true,\"ProcessId\":" + std::to_string(platform::CurrentProcessId()) +
        "}";
    WritePrivateFile(SessionFile(), content);
}

// Deletion errors are ignored: a marker left behind only makes the next launch recover again.
void DeleteSessionMarker() noexcept {
    try {
        std::error_code ignored;
        std::filesystem::remove(SessionFile(), ignored);
    } catch (...) {
    }
}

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

// The hosts prepared before the start completes (store and community).
std::size_t EssentialHostCount(const AppConfig& config) {
    std::size_t count = 0;
    for (const auto& rule : config.Domains) {
        if (EndpointSelector::IsEssential(rule.Host)) ++count;
    }
    return count;
}

// Why neither essential host got an endpoint, and what the user can do about it: no route out at
// all, resolvers that answered nothing, or candidates that all failed their probe.
std::string NoEndpointCause(const EndpointSelector& selector) {
    const auto lookups = selector.Lookups();
    if (!platform::HasDefaultRoute()) {
        return "原因：本机没有可用的网络连接（没有默认路由）。请检查网络连接后重试。";
    }
    if (lookups.made > 0 && lookups.answered == 0) {
        return "原因：域名解析服务均无应答（系统 DNS 与 DoH 都没有返回地址），"
               "内置地址池中的线路也未通过检测。请检查网络和 DNS 设置后重试。";
    }
    return "原因：找到的候选线路均未通过 HTTPS 检测（连接被阻断或超时）。"
           "请检查网络或代理设置，稍后重试。";
}

// The cause followed by the file that holds the details of every lookup and probe.
std::string WithNetworkLog(const std::string& cause, const Logger& logger) {
    try {
        return cause + "网络日志：" + logger.FileFor(LogChannel::Network).string();
    } catch (const std::exception&) {
        return cause;
    }
}

}  // namespace

std::filesystem::path SessionFile() {
    return AppDataRoot() / kSessionFileName;
}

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

void AppController::AbortStart() noexcept {
    const bool first = !startAborted.exchange(true);
    // PrepareEssential clears an earlier stop request when it begins, so the cancel is repeated
    // by every call. The trust-store program of the certificate step (running, or the next to
    // start) is interrupted once, so that the clean-up that a cut-short addition runs, and the
    // rollback's own trust-store work, are left to finish.
    selector.Cancel();
    if (first && certificateStepRunning) privileged->InterruptPrograms();
    // A start still waiting for the user's password gives up the prompt as well.
    helperLauncher->CancelPrompt();
}

void AppController::Start() {
    if (running || transitioning) return;
    {
        const std::lock_guard lock(causeMutex);
        startFailureCause.clear();
    }
    if (!HasRights()) throw AppError("需要管理员权限才能修改 hosts");
    // A taken port would only fail the start after the certificate and route work; it is told
    // at once, with the program that holds it.
    if (const auto holder = platform::FindPortHolder(proxyPort)) {
        std::string message = "端口 " + std::to_string(proxyPort) + " 已被占用";
        if (!holder->program.empty()) {
            message += "（" + Narrow(Widen(holder->program)) + "，进程号 " +
                       std::to_string(holder->processId) + "）";
        }
        throw AppError(message);
    }
    transitioning = true;
    const auto t0 = std::chrono::steady_clock::now();
    try {
        if (startAborted) throw AppError(kStartAborted);
        StopBackgroundPreparation();
        privileged->RestoreHosts();

        std::vector<std::string> intercepted;
        for (const auto& rule : config.Domains) {
            if (rule.Intercept) intercepted.push_back(rule.Host);
        }

        // The certificate (whose trust-store refresh can take many seconds on its own) and the
        // probing of the essential hosts need nothing from each other: they run side by side,
        // and the start goes on only when both have ended.
        logger.Info("正在准备本地根证书并确认系统信任…");
        std::shared_ptr<boost::asio::ssl::context> context;
        std::exception_ptr certificateFailure;
        std::jthread certificateWork([&] {
            // Set before the abort request is looked at, so that an abort either sees the step
            // running or is seen by it.
            certificateStepRunning = true;
            FlagReset stepEnded(certificateStepRunning);
            try {
                if (startAborted) throw AppError(kStartAborted);
                const auto t1 = std::chrono::steady_clock::now();
                // A background trust of an earlier start ends first; its failure is not this
                // start's.
                certificates.AwaitRemainingTrust();
                {
                    const std::lock_guard lock(machineTrustMutex);
                    machineTrustFailure = nullptr;
                }
                context = certificates.CreateServerContext(intercepted);
                logger.Info("证书准备耗时 " + ElapsedSeconds(t1) + " 秒");
            } catch (...) {
                certificateFailure = std::current_exception();
            }
        });
        logger.Info("正在检测 " + std::to_string(EssentialHostCount(config)) +
                    " 个主要主机的线路…");
        std::exception_ptr probingFailure;
        bool abortedBefore = false;
        try {
            const auto t2 = std::chrono::steady_clock::now();
            selector.PrepareEssential();
            logger.Info("主线路准备耗时 " + ElapsedSeconds(t2) + " 秒");
        } catch (...) {
            probingFailure = std::current_exception();
            // The start is lost: the trust being added now would only be taken back again. Its
            // system program is ended like a cancelled start's, so that the failure is told
            // within moments of the probes' instead of after two refreshes of the trust store.
            abortedBefore = startAborted.exchange(true);
            if (!abortedBefore && certificateStepRunning) privileged->InterruptPrograms();
        }
        certificateWork.join();
        privileged->ClearProgramInterruption();  // an interruption that found no program to end
        if (probingFailure && !abortedBefore) {
            if (!selector.HasEndpoints(std::string(kStoreHost)) &&
                !selector.HasEndpoints(std::string(kCommunityHost))) {
                const std::string cause = NoEndpointCause(selector);
                {
                    const std::lock_guard lock(causeMutex);
                    startFailureCause = cause;
                }
                logger.Error(WithNetworkLog(cause, logger));
            }
            std::rethrow_exception(probingFailure);
        }
        if (startAborted) throw AppError(kStartAborted);
        if (certificateFailure) std::rethrow_exception(certificateFailure);

        privileged->StartProxy(proxy, context);
        // The marker goes down before the hosts file is touched: a crash during that write is
        // then noticed at the next launch even when no block made it into the file. The hosts
        // block alone still lets a later launch notice an unclean exit, so a marker that cannot
        // be written does not undo the start.
        try {
            WriteSessionMarker();
        } catch (const std::exception& error) {
            logger.Error("保存加速会话标记失败", error);
        }
        // A failure here reaches the rollback, which stops the proxy once.
        privileged->ApplyHosts(intercepted);
        // The machine-wide trust may already have failed behind the start (its trust is taken
        // back): the start is rolled back with that failure.
        if (const auto failure = MachineTrustFailure()) std::rethrow_exception(failure);
        running = true;

        backgroundChecking = true;
        backgroundThread = std::jthread([this] {
            try {
                selector.PrepareRemaining();
                backgroundChecking = false;
                selector.ProcessFailures();
            } catch (const std::exception& error) {
                logger.Error("后台线路检查失败", error);
            } catch (...) {
            }
            backgroundChecking = false;
        });

        logger.Operation("玩家操作：启动加速");
        logger.Info("原生 Steam 加速已启动，总耗时 " + ElapsedSeconds(t0) +
                    " 秒；其余资源后台检测");
        startAborted = false;
        transitioning = false;
        // A failure that came while the start was completing found it under way.
        if (MachineTrustFailure()) StopAfterMachineTrustFailure();
    } catch (...) {
        // Every rollback step runs even when an earlier one fails; the transition flag is
        // cleared on every path and the first failure goes back to the caller unchanged.
        FlagReset clearTransition(transitioning);
        FlagReset clearAbort(startAborted);
        try {
            StopBackgroundPreparation();
        } catch (...) {
        }
        try {
            privileged->RestoreHosts();
        } catch (...) {
        }
        try {
            proxy.Stop();
        } catch (...) {
        }
        // A machine-wide refresh still under way for this start is cut short.
        EndRemainingTrust();
        // A root trusted by this start and left trusted would be used by whoever refreshes the
        // store next, with nothing of ours running.
        certificates.WithdrawNewTrust();
        running = false;
        try {
            // With the block still in place the marker stays, so that the next launch recovers.
            if (!privileged->HasManagedConfiguration()) DeleteSessionMarker();
        } catch (...) {
        }
        throw;
    }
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
