#pragma once
// The setup window: the setup page, served from the embedded files, in the shared desktop shell.
// Implements SetupWindowHost for the bridge; its own parts are the folder picker and the start of
// the installed application. All calls on the GTK main thread.

#include <filesystem>
#include <optional>
#include <string>

#include "desktop/gtk/web_view_window.h"
#include "setup/setup_bridge.h"

namespace lumora::setup {

struct SetupWindowOptions {
    std::filesystem::path
        webViewData;          // the browser's data folder ("webview" in the working folder)
    bool automation = false;  // let a WebDriver session drive the view (tests)
};

class SetupWindow : public SetupWindowHost, private gtk::WebViewEvents {
  public:
    explicit SetupWindow(const SetupWindowOptions& options);
    SetupWindow(const SetupWindow&) = delete;
    SetupWindow& operator=(const SetupWindow&) = delete;

    // Connects the page to `bridge`, loads it, shows the window and runs the main loop until the
    // window is destroyed.
    void Run(SetupBridge& bridge);
    // Shows the window and brings it to the front (a second start of the setup).
    void Present() { shell.Present(); }
    // Runs tasks on the GTK main thread; any thread, any time, holding no reference to the window.
    UiPoster PostToUi() const { return shell.UiPoster(); }

    void PostToPage(const std::string& json) override { shell.PostToPage(json); }
    void Minimize() override { shell.Minimize(); }
    void Close() override { shell.Destroy(); }
    void BeginDrag() override { shell.BeginDrag(); }
    std::optional<std::filesystem::path> ChooseFolder() override;
    void LaunchApplication(const std::filesystem::path& installPath) override;

  private:
    void OnPageMessage(const std::string& text) override;
    void OnCloseRequested() override;

    SetupBridge* bridge = nullptr;
    gtk::WebViewWindow shell;
};

}  // namespace lumora::setup
