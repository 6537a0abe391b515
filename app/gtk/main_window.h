#pragma once
// The main window: the application's page in the shared desktop shell, implementing WindowHost
// for the bridge. Its own parts are the page folder, the timer of the window lifecycle, the
// dialogs and the opening of links.

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <string>

#include "app/window_host.h"
#include "desktop/gtk/web_view_window.h"

namespace lumora {
class WebBridge;
class WindowLifecycle;
}  // namespace lumora

namespace lumora::gtk {

struct MainWindowOptions {
    std::filesystem::path pageFolder;   // "ui" beside the executable
    std::filesystem::path iconFolder;   // holds vantro-accelerator-<size>.png
    std::filesystem::path webViewData;  // the browser's own data ("webview" in the data root)
    bool automation = false;            // let a WebDriver session drive the view
};

// Modal message box; `parent` may be null. Answers true for OK (or Yes).
bool RunMessageDialog(GtkWindow* parent, const std::string& title, const std::string& text,
                      DialogIcon icon, bool okCancel);

class MainWindow : public WindowHost, private WebViewEvents {
  public:
    // Builds the window and the view (not yet shown). Raises for a missing data folder.
    explicit MainWindow(const MainWindowOptions& options);
    ~MainWindow() override;
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Connects the page and the window's events, loads the page and publishes the first state.
    void Attach(WebBridge& bridge, WindowLifecycle& lifecycle);
    // Shows the window and runs the message loop until Destroy; answers its exit code.
    int Run();
    // Shows the window and brings it to the front, also when minimised.
    void Present() { shell.Present(); }

    void PostToPage(const std::string& json) override { shell.PostToPage(json); }
    void ShowMessage(const std::string& title, const std::string& text, DialogIcon icon) override;
    bool AskOkCancel(const std::string& title, const std::string& text, DialogIcon icon) override;
    void Minimize() override { shell.Minimize(); }
    void ToggleMaximize() override { shell.ToggleMaximize(); }
    void RequestClose() override { shell.RequestClose(); }
    void BeginDrag() override { shell.BeginDrag(); }
    void OpenUri(const std::string& uri) override;
    void Destroy(int exitCode) override;
    void RunOnUiThread(std::function<void()> task) override {
        shell.RunOnUiThread(std::move(task));
    }

  private:
    void OnPageMessage(const std::string& text) override;
    void OnPageLoaded() override;
    void OnCloseRequested() override;
    static gboolean OnTimer(gpointer self);

    WebBridge* bridge = nullptr;
    WindowLifecycle* lifecycle = nullptr;
    guint timer = 0;
    int exitCode = 0;
    WebViewWindow shell;  // last: destroyed first, while the rest is still there
};

}  // namespace lumora::gtk
