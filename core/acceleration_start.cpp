// AppController::Start, step by step: the rights and the port checked, the root's certificate
// and the essential hosts' routes prepared side by side, the proxy, marker and hosts block put
// in place, the remaining hosts probed in the background; and the rollback of a start that
// failed or was aborted.

#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/text.h"
#include "core/app_controller.h"
#include "core/flag_reset.h"
#include "core/session_marker.h"
#include "platform/network_state.h"
#include "platform/port_holder.h"

namespace lumora {
namespace {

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
    CheckStartConditions();
    transitioning = true;
    const auto t0 = std::chrono::steady_clock::now();
    try {
        if (startAborted) throw AppError(kStartAborted);
        StopBackgroundPreparation();
        privileged->RestoreHosts();
        const std::vector<std::string> intercepted = InterceptedHosts();
        const auto context = PrepareCertificateAndRoutes(intercepted);
        GoLive(context, intercepted);
        StartBackgroundChecks();

        logger.Operation("玩家操作：启动加速");
        logger.Info("原生 Steam 加速已启动，总耗时 " + ElapsedSeconds(t0) +
                    " 秒；其余资源后台检测");
        startAborted = false;
        transitioning = false;
        // A failure that came while the start was completing found it under way.
        if (MachineTrustFailure()) StopAfterMachineTrustFailure();
    } catch (...) {
        // The first failure goes back to the caller unchanged.
        RollBackStart();
        throw;
    }
}

void AppController::CheckStartConditions() const {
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
}

std::vector<std::string> AppController::InterceptedHosts() const {
    std::vector<std::string> intercepted;
    for (const auto& rule : config.Domains) {
        if (rule.Intercept) intercepted.push_back(rule.Host);
    }
    return intercepted;
}

std::shared_ptr<boost::asio::ssl::context> AppController::PrepareCertificateAndRoutes(
    const std::vector<std::string>& intercepted) {
    // The certificate (whose trust-store refresh can take many seconds on its own) and the
    // probing of the essential hosts need nothing from each other: they run side by side, and
    // the start goes on only when both have ended.
    logger.Info("正在准备本地根证书并确认系统信任…");
    std::shared_ptr<boost::asio::ssl::context> context;
    std::exception_ptr certificateFailure;
    std::jthread certificateWork([&] {
        // Set before the abort request is looked at, so that an abort either sees the step
        // running or is seen by it.
        certificateStepRunning = true;
        FlagReset stepEnded(certificateStepRunning);
        try {
            context = PrepareCertificate(intercepted);
        } catch (...) {
            certificateFailure = std::current_exception();
        }
    });
    const ProbingOutcome probing = ProbeEssentialHosts();
    certificateWork.join();
    privileged->ClearProgramInterruption();  // an interruption that found no program to end
    if (probing.failure && !probing.abortedBefore) {
        ExplainMissingEndpoints();
        std::rethrow_exception(probing.failure);
    }
    if (startAborted) throw AppError(kStartAborted);
    if (certificateFailure) std::rethrow_exception(certificateFailure);
    return context;
}

std::shared_ptr<boost::asio::ssl::context> AppController::PrepareCertificate(
    const std::vector<std::string>& intercepted) {
    if (startAborted) throw AppError(kStartAborted);
    const auto t1 = std::chrono::steady_clock::now();
    // A background trust of an earlier start ends first; its failure is not this start's.
    certificates.AwaitRemainingTrust();
    {
        const std::lock_guard lock(machineTrustMutex);
        machineTrustFailure = nullptr;
    }
    auto context = certificates.CreateServerContext(intercepted);
    logger.Info("证书准备耗时 " + ElapsedSeconds(t1) + " 秒");
    return context;
}

AppController::ProbingOutcome AppController::ProbeEssentialHosts() {
    logger.Info("正在检测 " + std::to_string(EssentialHostCount(config)) + " 个主要主机的线路…");
    ProbingOutcome outcome;
    try {
        const auto t2 = std::chrono::steady_clock::now();
        selector.PrepareEssential();
        logger.Info("主线路准备耗时 " + ElapsedSeconds(t2) + " 秒");
    } catch (...) {
        outcome.failure = std::current_exception();
        // The start is lost: the trust being added now would only be taken back again. Its
        // system program is ended like a cancelled start's, so that the failure is told within
        // moments of the probes' instead of after two refreshes of the trust store.
        outcome.abortedBefore = startAborted.exchange(true);
        if (!outcome.abortedBefore && certificateStepRunning) privileged->InterruptPrograms();
    }
    return outcome;
}

void AppController::ExplainMissingEndpoints() {
    if (selector.HasEndpoints(std::string(kStoreHost)) ||
        selector.HasEndpoints(std::string(kCommunityHost))) {
        return;
    }
    const std::string cause = NoEndpointCause(selector);
    {
        const std::lock_guard lock(causeMutex);
        startFailureCause = cause;
    }
    logger.Error(WithNetworkLog(cause, logger));
}

void AppController::GoLive(const std::shared_ptr<boost::asio::ssl::context>& context,
                           const std::vector<std::string>& intercepted) {
    privileged->StartProxy(proxy, context);
    // The marker goes down before the hosts file is touched: a crash during that write is then
    // noticed at the next launch even when no block made it into the file. The hosts block
    // alone still lets a later launch notice an unclean exit, so a marker that cannot be
    // written does not undo the start.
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
}

void AppController::StartBackgroundChecks() {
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
}

void AppController::RollBackStart() {
    // The transition and abort flags are cleared on every path, once the steps below ran.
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
}

}  // namespace lumora
