#pragma once
// The setup page's messages and the decisions behind them, in plain C++: the window is reached
// through SetupWindowHost, the installation runs through an injected function on a detached
// worker thread. Everything here runs on the UI thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "setup/perform_install.h"
#include "setup/uninstall.h"

namespace lumora::setup {

class SetupWindowHost {
  public:
    virtual ~SetupWindowHost() = default;
    // Delivers one JSON message to the page; dropped when there is no page.
    virtual void PostToPage(const std::string& json) = 0;
    virtual void Minimize() = 0;
    // Destroys the window, which ends the setup.
    virtual void Close() = 0;
    // Starts moving the window with the mouse button that is held on the page's top bar.
    virtual void BeginDrag() = 0;
    // The folder picker; nothing when cancelled.
    virtual std::optional<std::filesystem::path> ChooseFolder() = 0;
    // Starts the installed application as the current user, detached from the setup.
    virtual void LaunchApplication(const std::filesystem::path& installPath) = 0;
};

// Runs a task on the UI thread; callable from any thread at any time, so it holds no reference
// to the window (the task itself checks what it touches).
using UiPoster = std::function<void(std::function<void()>)>;

// Installs the application into a validated path, with the desktop launcher or not; raises.
using InstallFunction = std::function<InstallReport(const std::filesystem::path&, bool)>;
// Uninstalls the recorded installation, removing the local root first or not; raises.
using UninstallFunction = std::function<UninstallResult(bool)>;
// The recorded installation's folder, if there is one.
using RecordedInstallFunction = std::function<std::optional<std::filesystem::path>()>;

class SetupBridge {
  public:
    SetupBridge(SetupWindowHost& host, UiPoster postToUi, InstallFunction install,
                std::string version, std::filesystem::path defaultPath,
                UninstallFunction uninstall = {}, RecordedInstallFunction recordedInstall = {});
    SetupBridge(const SetupBridge&) = delete;
    SetupBridge& operator=(const SetupBridge&) = delete;

    // One message of the page (JSON text). Unknown actions and malformed messages are ignored.
    void HandleMessage(const std::string& text);
    // The window's own close request (title bar, keyboard): refused while installing.
    bool CloseAllowed() const { return !installing; }
    bool Installing() const { return installing; }

  private:
    // The outcome of a worker's job, handed to the UI thread.
    struct JobResult {
        bool succeeded = false;
        std::string message;              // the page message on success, the error text otherwise
        std::filesystem::path installed;  // set by a successful installation
    };
    void StartInstall(const std::string& path, bool desktop);
    void StartUninstall(bool removeCertificate);
    // Runs `job` on a detached worker; its result reaches FinishJob on the UI thread.
    void RunJob(const char* status, std::function<JobResult()> job);
    void FinishJob(const JobResult& result);
    void PostError(const std::string& message);

    SetupWindowHost& host;
    UiPoster postToUi;
    InstallFunction install;
    std::string version;
    std::filesystem::path defaultPath;
    UninstallFunction uninstall;
    RecordedInstallFunction recordedInstall;
    bool installing = false;              // an installation or an uninstall runs
    std::filesystem::path installedPath;  // set when an installation succeeded
    // Shared with the worker's result task, which only touches the bridge while it exists.
    std::shared_ptr<SetupBridge*> self;
};

// The default install location: DataHome() + "Programs" + "VantroAccelerator"; empty when the
// user's folders cannot be found.
std::filesystem::path DefaultInstallPath();

}  // namespace lumora::setup
