#pragma once
// Starting the privileged helper for a desktop application that does not run as root: where the
// helper may be run from, and what the user is told when the authentication did not give it.
//
// The helper runs as root, so it is started only from a place that no one but root can change:
// beside the program when the program folder is such a place (the Debian package's), else the
// location the setup program's administrator step installs it to. A helper in a folder the user
// can write is never started; the start is refused before the authentication prompt.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/elevation.h"
#include "platform/output_relay.h"

namespace lumora {

// Where the setup program's administrator step installs the helper (with its polkit action).
inline constexpr const char* kInstalledHelperPath =
    "/usr/local/libexec/vantro-accelerator/vantro-privileged-helper";

inline constexpr const char* kHelperNeedsAdminInstall =
    "加速需要先完成管理员安装步骤：程序所在的文件夹当前用户可以修改，特权辅助程序不能从这里以管理员"
    "身份运行。请重新运行安装程序并完成管理员安装步骤，或改用 Debian 软件包安装。";
inline constexpr const char* kNoElevationProgram =
    "找不到 pkexec，无法请求管理员授权。请安装 pkexec 软件包（sudo apt install pkexec）后重试。";
inline constexpr const char* kNoAuthenticationAgent =
    "没有运行中的身份验证代理，无法显示管理员密码对话框。请安装并在桌面会话中运行一个 polkit "
    "身份验证代理（例如 policykit-1-gnome 或 lxpolkit 软件包），然后重试。";
inline constexpr const char* kAuthorisationRefused =
    "系统拒绝了管理员授权：密码未通过验证，或当前账户无权管理本机。";
inline constexpr const char* kHelperFailedPrefix = "特权辅助程序未能启动：";

// The helper to run: `besideProgram` when root alone controls it, else `installed` when root
// alone controls that; empty when neither may be run as root.
std::optional<std::filesystem::path> ChooseHelperExecutable(
    const std::filesystem::path& besideProgram,
    const std::filesystem::path& installed = kInstalledHelperPath);

// The cause of an authentication that gave no helper, from what the elevation program and the
// helper printed: the missing agent, a refusal, the helper's own last line; empty when nothing
// names a cause (the prompt was dismissed).
std::string ExplainElevationOutput(const std::string& output);

class HelperLauncher {
  public:
    explicit HelperLauncher(std::filesystem::path installed = kInstalledHelperPath);

    // Starts the helper chosen by ChooseHelperExecutable through the elevation program. Raises
    // kHelperNeedsAdminInstall or kNoElevationProgram before any prompt; empty when the
    // elevation program cannot be started. Start worker or UI thread.
    std::optional<platform::HelperProcess> Start(const std::filesystem::path& besideProgram);

    // After an authentication that gave no helper: the message naming its cause, or `fallback`
    // when nothing does.
    std::string ExplainFailure(const std::string& fallback);

    // Ends the authentication prompt of the last Start while it still waits for the user (a
    // helper that already runs as root cannot be signalled and is not affected). Any thread.
    void CancelPrompt() noexcept;

  private:
    std::filesystem::path installed;
    std::mutex mutex;
    platform::FileDescriptor prompt;
    std::shared_ptr<platform::OutputRelay> relay;
};

}  // namespace lumora
