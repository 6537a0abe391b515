#pragma once
// The privileged operations of a desktop application that does not run as root: each one is a
// request to the privileged helper, which this object starts through the system's
// authentication prompt on AcquireRights and keeps until it is destroyed. Reading the hosts
// file needs no rights and happens here.
//
// Thread safety: every request holds one lock from sending to the answer.

#include <mutex>
#include <optional>

#include "core/privileged_operations.h"
#include "helper/privileged_protocol.h"
#include "platform/privileged_channel.h"

namespace lumora {

class HelperOperations final : public PrivilegedOperations {
  public:
    // `browserStore` holds the user's own trust (browser databases), changed in this process;
    // null when there is none. `startHelper` starts `helperExecutable` as root.
    HelperOperations(Logger& logger, std::filesystem::path hostsPath,
                     std::filesystem::path helperExecutable, HelperStarter startHelper,
                     std::shared_ptr<platform::TrustStore> browserStore);
    // Closes the helper's channel (a block still applied is then restored by the helper) and
    // waits a short time for it to end.
    ~HelperOperations() override;

    bool HasRights() override;
    void AcquireRights() override;
    bool HasManagedConfiguration() override;
    void ApplyHosts(const std::vector<std::string>& hosts) override;
    void RestoreHosts() override;
    void RecoverHosts(std::optional<std::filesystem::file_time_type> sessionStarted) override;
    void StartProxy(ProxyServer& proxy,
                    std::shared_ptr<boost::asio::ssl::context> context) override;
    std::shared_ptr<platform::TrustStore> TrustStore() override { return trustStore; }

    // Sends one request line and waits for its answer. The answer's log lines go to the logger.
    // Raises AppError with the helper's failure text, or "需要管理员权限才能修改 hosts" when no
    // helper runs (also when it has just gone away). `descriptor` receives a descriptor sent
    // with the answer.
    void Request(const std::string& line, platform::FileDescriptor* descriptor = nullptr);

  private:
    void StopHelper() noexcept;

    Logger& logger;
    HostsManager hosts;
    std::filesystem::path helperExecutable;
    HelperStarter startHelper;
    std::shared_ptr<platform::TrustStore> trustStore;
    std::mutex mutex;
    std::optional<platform::LineChannel> channel;
    pid_t helperPid = -1;
};

}  // namespace lumora
