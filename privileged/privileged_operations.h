#pragma once
// The root-only work of acceleration behind one interface: the hosts block, the proxy's
// listener on port 443 and the system's trust anchors. A process that runs as root does it
// itself; a desktop application does it through its privileged helper, started through the
// system's authentication prompt when the rights are first needed. The choice is made once, at
// construction, and the messages and log lines are the same either way.
//
// Calls come from the start worker and the UI thread, one operation at a time (the controller's
// transition flag); the helper implementation also serialises them itself.

#include <boost/asio/ssl/context.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files/logger.h"
#include "hosts/hosts_manager.h"
#include "platform/elevation.h"
#include "platform/process.h"
#include "platform/system_paths.h"
#include "platform/trust_store.h"
#include "proxy/proxy_server.h"

namespace lumora {

class PrivilegedOperations {
  public:
    virtual ~PrivilegedOperations() = default;

    // True when root-only work can be done now: the process is root, or its helper runs.
    virtual bool HasRights() = 0;

    // Makes the rights available: nothing to do as root; otherwise starts the helper and blocks
    // until the user answered the authentication prompt. Raises "用户取消管理员授权" when the
    // prompt was dismissed or refused or cannot be shown.
    virtual void AcquireRights() = 0;

    // Reads the hosts file (no rights needed): true when it holds the begin marker.
    virtual bool HasManagedConfiguration() = 0;

    // The hosts manager's Apply and Restore, with its messages and log lines. Without the
    // rights they raise "需要管理员权限才能修改 hosts".
    virtual void ApplyHosts(const std::vector<std::string>& hosts) = 0;
    virtual void RestoreHosts() = 0;
    // The hosts manager's Recover: after an unclean exit, also a cut-short hosts file is put
    // right from the backup of the session whose marker was written at `sessionStarted`.
    virtual void RecoverHosts(std::optional<std::filesystem::file_time_type> sessionStarted) = 0;

    // Starts the proxy on 127.0.0.1 at its port, the listener opened with the rights this
    // needs. Raises the proxy's or the listener's failure.
    virtual void StartProxy(ProxyServer& proxy,
                            std::shared_ptr<boost::asio::ssl::context> context) = 0;

    // Where the local root is trusted: the system anchors (changed with the rights) and the
    // user's browser databases.
    virtual std::shared_ptr<platform::TrustStore> TrustStore() = 0;

    // Ends the system programs (trust-store tools) that the trust store's work runs now, here
    // or in the helper, or else the next one to start; the call that waits for one then fails.
    // ClearProgramInterruption forgets an interruption that found nothing to end. Any thread.
    virtual void InterruptPrograms() noexcept = 0;
    virtual void ClearProgramInterruption() noexcept = 0;
};

// Root: the hosts file, the listener and the trust store are used directly.
class InProcessOperations final : public PrivilegedOperations {
  public:
    InProcessOperations(Logger& logger, std::filesystem::path hostsPath,
                        std::shared_ptr<platform::TrustStore> trustStore);

    bool HasRights() override { return true; }
    void AcquireRights() override {}
    bool HasManagedConfiguration() override;
    void ApplyHosts(const std::vector<std::string>& hosts) override;
    void RestoreHosts() override;
    void RecoverHosts(std::optional<std::filesystem::file_time_type> sessionStarted) override;
    void StartProxy(ProxyServer& proxy,
                    std::shared_ptr<boost::asio::ssl::context> context) override;
    std::shared_ptr<platform::TrustStore> TrustStore() override { return trustStore; }
    void InterruptPrograms() noexcept override { platform::InterruptPrograms(); }
    void ClearProgramInterruption() noexcept override { platform::ClearProgramInterruption(); }

  private:
    HostsManager hosts;
    std::shared_ptr<platform::TrustStore> trustStore;
};

// Starts the helper; production passes platform::StartElevatedHelper.
using HelperStarter =
    std::function<std::optional<platform::HelperProcess>(const std::filesystem::path& helper)>;

// What chooses and builds the implementation. Empty members take the production defaults.
struct PrivilegedSettings {
    std::filesystem::path hostsPath = platform::SystemHostsPath();
    // The store to use as it is (tests: a directory store). Empty: the system's anchors and the
    // user's browser databases.
    std::shared_ptr<platform::TrustStore> trustStore;
    // The helper executable; empty: "vantro-privileged-helper" in the program folder.
    std::filesystem::path helperExecutable;
    HelperStarter startHelper;
};

// The in-process implementation when the effective user is root, the helper one otherwise.
std::shared_ptr<PrivilegedOperations> MakePrivilegedOperations(Logger& logger,
                                                               PrivilegedSettings settings);

}  // namespace lumora
