#pragma once
// The setup page's messages and the decisions behind them, in plain C++: the window is reached
// through SetupWindowHost, the installation runs through an injected function on a detached
// worker thread. Everything here runs on the UI thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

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
using InstallFunction = std::function<void(const std::filesystem::path&, bool)>;

class SetupBridge {
  public:
    SetupBridge(SetupWindowHost& host, UiPoster postToUi, InstallFunction install,
                std::string version, std::filesystem::path defaultPath);
    SetupBridge(const SetupBridge&) = delete;
    SetupBridge& operator=(const SetupBridge&) = delete;

    // One message of the page (JSON text). Unknown actions and malformed messages are ignored.
    void HandleMessage(const std::string& text);
    // The window's own close request (title bar, keyboard): refused while installing.
    bool CloseAllowed() const { return !installing; }
    bool Installing() const { return installing; }

  private:
    void StartInstall(const std::string& path, bool desktop);
    void FinishInstall(bool succeeded, const std::string& result,
                       const std::filesystem::path& target);
    void PostError(const std::string& message);

    SetupWindowHost& host;
    UiPoster postToUi;
    InstallFunction install;
    std::string version;
    std::filesystem::path defaultPath;
    bool installing = false;
    std::filesystem::path installedPath;  // set when an installation succeeded
    // Shared with the worker's result task, which only touches the bridge while it exists.
    std::shared_ptr<SetupBridge*> self;
};

// The default install location: DataHome() + "Programs" + "VantroAccelerator"; empty when the
// user's folders cannot be found.
std::filesystem::path DefaultInstallPath();

}  // namespace lumora::setup
