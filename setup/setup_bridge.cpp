#include "setup/setup_bridge.h"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "setup/install_path.h"
#include "setup/user_folders.h"

namespace lumora::setup {
namespace {

constexpr const char* kInstallStatus = "正在解压并写入安装文件…";
constexpr const char* kUninstallStatus = "正在卸载 Vantro 加速器…";

// A page message: "type" first, then the members in the order given. Raises for a text that is
// not UTF-8 unless `repair` turns its bad bytes into U+FFFD: a path must reach the page as it
// is or not at all, while an error's text (naming a file, or a system message in the locale's
// encoding) is shown repaired rather than failing, which would end the setup from a UI task.
std::string PageMessage(std::initializer_list<std::pair<const char*, std::string>> members,
                        bool repair = false) {
    nlohmann::ordered_json message;
    for (const auto& [key, value] : members) message[key] = value;
    return message.dump(-1, ' ', false,
                        repair ? nlohmann::ordered_json::error_handler_t::replace
                               : nlohmann::ordered_json::error_handler_t::strict);
}

std::string StringMember(const nlohmann::json& message, const char* key) {
    const auto found = message.find(key);
    return found != message.end() && found->is_string() ? found->get<std::string>() : "";
}

bool TrueMember(const nlohmann::json& message, const char* key) {
    const auto found = message.find(key);
    return found != message.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace

std::filesystem::path DefaultInstallPath() {
    try {
        return DataHome() / "Programs" / kProgramFolder;
    } catch (const std::exception&) {
        return {};
    }
}

SetupBridge::SetupBridge(SetupWindowHost& host, UiPoster postToUi, InstallFunction install,
                         std::string version, std::filesystem::path defaultPath,
                         UninstallFunction uninstall, RecordedInstallFunction recordedInstall)
    : host(host),
      postToUi(std::move(postToUi)),
      install(std::move(install)),
      version(std::move(version)),
      defaultPath(std::move(defaultPath)),
      uninstall(std::move(uninstall)),
      recordedInstall(std::move(recordedInstall)),
      self(std::make_shared<SetupBridge*>(this)) {}

void SetupBridge::HandleMessage(const std::string& text) {
    // Parsed as JSON, not searched by patterns: a path may hold any character.
    const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_object()) return;
    const std::string action = StringMember(message, "action");
    try {
        if (action == "ready") {
            // "installedPath": the recorded installation, which the page offers to uninstall.
            std::optional<std::filesystem::path> recorded;
            if (recordedInstall) recorded = recordedInstall();
            host.PostToPage(PageMessage({{"type", "ready"},
                                         {"version", version},
                                         {"path", defaultPath.string()},
                                         {"installedPath", recorded ? recorded->string() : ""}}));
        } else if (action == "browse") {
            if (const auto folder = host.ChooseFolder()) {
                host.PostToPage(
                    PageMessage({{"type", "path"}, {"path", WithProgramFolder(*folder).string()}}));
            }
        } else if (action == "minimize") {
            host.Minimize();
        } else if (action == "close") {
            if (!installing) host.Close();
        } else if (action == "drag") {
            host.BeginDrag();
        } else if (action == "install") {
            if (!installing)
                StartInstall(StringMember(message, "path"), TrueMember(message, "desktop"));
        } else if (action == "uninstall") {
            if (!installing && uninstall) StartUninstall(TrueMember(message, "removeCertificate"));
        } else if (action == "finish") {
            if (TrueMember(message, "launch") && !installedPath.empty()) {
                host.LaunchApplication(installedPath);
            }
            host.Close();
        }
    } catch (const std::exception& error) {
        installing = false;
        PostError(error.what());
    }
}

void SetupBridge::StartInstall(const std::string& path, bool desktop) {
    const std::filesystem::path target = ValidateInstallPath(path);
    RunJob(kInstallStatus, [install = install, target, desktop] {
        const InstallReport report = install(target, desktop);
        std::string notice;
        if (report.replaced) notice = "已移除此前在另一位置的安装：" + report.replaced->string();
        if (!report.notice.empty()) notice += (notice.empty() ? "" : "\n") + report.notice;
        return JobResult{
            true,
            PageMessage({{"type", "installed"}, {"path", target.string()}, {"notice", notice}}),
            target};
    });
}

void SetupBridge::StartUninstall(bool removeCertificate) {
    RunJob(kUninstallStatus, [uninstall = uninstall, removeCertificate] {
        const UninstallResult result = uninstall(removeCertificate);
        return JobResult{true,
                         PageMessage({{"type", "uninstalled"},
                                      {"path", result.path.string()},
                                      {"notice", result.notice}}),
                         {}};
    });
}

void SetupBridge::RunJob(const char* status, std::function<JobResult()> job) {
    installing = true;
    host.PostToPage(PageMessage({{"type", "status"}, {"message", status}}));
    // The worker owns copies of everything it uses; its result reaches the bridge through the
    // UI thread, and only while the bridge exists.
    std::weak_ptr<SetupBridge*> bridge = self;
    std::thread([job = std::move(job), post = postToUi, bridge] {
        JobResult result;
        try {
            result = job();
        } catch (const std::exception& error) {
            result = {false, error.what(), {}};
        }
        post([bridge, result] {
            if (auto alive = bridge.lock()) (*alive)->FinishJob(result);
        });
    }).detach();
}

void SetupBridge::FinishJob(const JobResult& result) {
    installing = false;
    if (!result.succeeded) {
        PostError(result.message);
        return;
    }
    if (!result.installed.empty()) installedPath = result.installed;
    host.PostToPage(result.message);
}

void SetupBridge::PostError(const std::string& message) {
    host.PostToPage(PageMessage({{"type", "error"}, {"message", message}}, true));
}

}  // namespace lumora::setup
