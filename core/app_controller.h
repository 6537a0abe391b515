#pragma once
// The single owner of every service: turns acceleration on and off as one transaction with
// rollback, answers health questions, and recovers after an unclean exit.
//
// Threads: Start runs on a start worker (or the headless entry's main thread); Stop, Health,
// SetUseSteamChinaCm and RemoveCertificates on the UI thread. The three flags are atomic; the
// transition flag turns a second start or a stop during a start into a silent no-op.

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "certificates/certificate_manager.h"
#include "config/app_config.h"
#include "core/session_marker.h"
#include "endpoints/endpoint_selector.h"
#include "files/logger.h"
#include "platform/system_paths.h"
#include "platform/trust_store.h"
#include "privileged/helper_launch.h"
#include "privileged/privileged_operations.h"
#include "proxy/proxy_server.h"

namespace lumora {

// What the controller reaches outside the process. Production uses the defaults; tests point
// them at temporary files, a directory trust store and another port.
struct ControllerEnvironment {
    std::filesystem::path hostsPath = platform::SystemHostsPath();
    // Empty: the system's anchors and the user's browser databases.
    std::shared_ptr<platform::TrustStore> trustStore;
    unsigned short proxyPort = 443;
    std::function<bool()> isAdministrator;  // empty: the real rights test
    // Empty: root-only work in-process as root, through the privileged helper otherwise.
    std::shared_ptr<PrivilegedOperations> privileged;
};

// The failure of a start given up through AbortStart.
inline constexpr const char* kStartAborted = "已取消启动";
// The authentication prompt was dismissed or refused and nothing names another cause.
inline constexpr const char* kRightsCancelled = "用户取消管理员授权";

// Time elapsed since `start`, truncated to milliseconds, as seconds with two decimals.
std::string ElapsedSeconds(std::chrono::steady_clock::time_point start);

class AppController {
  public:
    // Loads the configuration and builds the services; configuration errors propagate.
    explicit AppController(Logger& logger, ControllerEnvironment environment = {});
    // Stops background preparation; does not stop the proxy or touch the hosts file.
    ~AppController();
    AppController(const AppController&) = delete;
    AppController& operator=(const AppController&) = delete;

    // Blocks until acceleration runs or the start was rolled back (the failure is raised).
    void Start();
    // Makes a start in progress give up as soon as it can: the probes in flight and the
    // trust-store programs running now are interrupted, the start rolls back and raises
    // kStartAborted. A start that has already passed its last step completes (IsRunning then
    // answers true). May be called from any thread, also repeatedly; the request ends with
    // the start it reached (a call with no start under way affects the next start).
    void AbortStart() noexcept;
    // Why the last start failed and what the user can do, when the start could name it (no
    // endpoint for the main hosts: no network, no answering resolver, blocked lines); empty
    // otherwise. Any thread, after Start returned.
    std::string StartFailureCause() const;
    void Stop();
    void PrepareForShutdown();
    bool NeedsRecovery() const;
    void RecoverIfNeeded();
    std::map<ServiceGroup, std::string> Health() const;
    void SetUseSteamChinaCm(bool enabled);
    void RemoveCertificates();

    bool IsRunning() const { return running.load(); }
    bool UseSteamChinaCm() const { return config.UseSteamChinaCm; }
    const CertificateManager& Certificates() const { return certificates; }

    // The rights acceleration needs: the process is root, or its privileged helper runs.
    bool HasRights() const;
    // Makes the rights available: starts the privileged helper through the system's
    // authentication prompt when the process is not root, and blocks until the user answered.
    // Raises "用户取消管理员授权" when it was dismissed, or the message that names why no helper
    // runs: the helper may not be run from where it is installed (refused before any prompt),
    // pkexec or an authentication agent is missing, the system refused, or the helper failed.
    // AbortStart ends a prompt still open. Start worker or UI thread.
    void AcquireRights();
    // True when a recovery would have to change the hosts file without the rights to do so (a
    // leftover marker alone is cleaned up without them). Raises when the file cannot be read.
    bool RecoveryNeedsRights() const;

    // Effective administrator rights (root on Linux).
    static bool IsAdministrator();
    // Relaunches the program elevated with "--start"; raises "用户取消管理员授权" when the
    // elevation prompt cannot be launched. Does not end this process.
    static void RestartElevated();

  private:
    // The steps of Start (acceleration_start.cpp), in their order. Each raises what ends the
    // start; Start then rolls back what the earlier ones did.
    // The rights and a free proxy port, checked before anything changes.
    void CheckStartConditions() const;
    // The hosts whose requests the proxy takes over.
    std::vector<std::string> InterceptedHosts() const;
    // The root's server context and the essential hosts' endpoints, side by side; raises the
    // probing failure first (having recorded its cause), then an abort, then the certificate
    // failure.
    std::shared_ptr<boost::asio::ssl::context> PrepareCertificateAndRoutes(
        const std::vector<std::string>& intercepted);
    // On the certificate worker: the server context for `intercepted`, once the machine-wide
    // trust of an earlier start has ended.
    std::shared_ptr<boost::asio::ssl::context> PrepareCertificate(
        const std::vector<std::string>& intercepted);
    // Probes the essential hosts; a failure comes back, with whether an abort came before it.
    struct ProbingOutcome {
        std::exception_ptr failure;
        bool abortedBefore = false;
    };
    ProbingOutcome ProbeEssentialHosts();
    // When neither essential host has an endpoint: records why (StartFailureCause) and logs it.
    void ExplainMissingEndpoints();
    // The proxy listening, the session marker, the hosts block; running from here on.
    void GoLive(const std::shared_ptr<boost::asio::ssl::context>& context,
                const std::vector<std::string>& intercepted);
    // Probes the remaining hosts on the background thread.
    void StartBackgroundChecks();
    // Undoes a failed start; every step runs even when an earlier one fails. Never raises
    // except from taking the new trust back.
    void RollBackStart();

    // `recovering`: the stop ends a session that exited uncleanly (the hosts file is checked
    // against its backup).
    void StopInternal(bool userAction, bool recovering = false);
    void StopBackgroundPreparation();
    // Called on the certificate manager's thread when the machine-wide part of the root's trust
    // ended; a failure (the manager has taken the trust back) stops a running acceleration.
    void OnMachineTrustEnded(std::exception_ptr failure);
    // Stops acceleration after the machine-wide trust failed, once, unless a start or stop is
    // under way (a start looks at the failure itself before it completes).
    void StopAfterMachineTrustFailure();
    std::exception_ptr MachineTrustFailure() const;
    // Ends a machine-wide refresh still under way, cutting it short, and waits for it.
    void EndRemainingTrust() noexcept;

    Logger& logger;
    AppConfig config;
    // Starts the privileged helper and explains an authentication that gave none.
    std::shared_ptr<HelperLauncher> helperLauncher;
    // The hosts block, the listener on port 443 and the system trust anchors.
    std::shared_ptr<PrivilegedOperations> privileged;
    CertificateManager certificates;
    EndpointSelector selector;
    ProxyServer proxy;
    std::jthread backgroundThread;
    std::atomic<bool> backgroundChecking{false};
    std::atomic<bool> running{false};
    std::atomic<bool> transitioning{false};
    std::atomic<bool> startAborted{false};
    std::atomic<bool> certificateStepRunning{false};
    std::function<bool()> administratorCheck;
    unsigned short proxyPort;
    mutable std::mutex causeMutex;
    std::string startFailureCause;
    // A stop from the UI thread and one after a failed background trust never overlap.
    std::mutex stopMutex;
    std::mutex trustStopMutex;  // one stop for one failure of the machine-wide trust
    mutable std::mutex machineTrustMutex;
    std::exception_ptr machineTrustFailure;
};

}  // namespace lumora
