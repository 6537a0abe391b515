#pragma once
// The main window on GTK 3: an undecorated window holding a WebKitGTK web view that shows the
// page, implementing WindowHost for the bridge. The only code besides the tray and the
// session watcher that talks to GTK.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "app/gtk/gobject_holders.h"
#include "app/window_host.h"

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

// Loads the application icon sizes that exist in `folder` (none when the files are missing).
GList* LoadIconList(const std::filesystem::path& folder);

// Modal message box; `parent` may be null. Answers true for OK (or Yes).
bool RunMessageDialog(GtkWindow* parent, const std::string& title, const std::string& text,
                      DialogIcon icon, bool okCancel);

class MainWindow : public WindowHost {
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
    void Present();
    GtkWindow* Window() const { return window; }

    void PostToPage(const std::string& json) override;
    void ShowMessage(const std::string& title, const std::string& text, DialogIcon icon) override;
    bool AskOkCancel(const std::string& title, const std::string& text, DialogIcon icon) override;
    void Minimize() override;
    void ToggleMaximize() override;
    void RequestClose() override;
    void BeginDrag() override;
    void OpenUri(const std::string& uri) override;
    void Destroy(int exitCode) override;
    void RunOnUiThread(std::function<void()> task) override;

  private:
    struct TaskQueue;

    void BuildView(const MainWindowOptions& options);
    void PlaceWindow();
    static gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean OnButtonPress(GtkWidget*, GdkEventButton* event, gpointer self);
    static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer self);
    static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer);
    static gboolean OnTimer(gpointer self);
    static void OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self);

    GtkWindow* window = nullptr;  // owned by GTK's toplevel list until destroyed
    WebKitWebView* view = nullptr;
    GObjectRef<WebKitWebContext> context;
    GObjectRef<WebKitUserContentManager> contentManager;
    std::filesystem::path pageFolder;
    std::shared_ptr<TaskQueue> tasks;
    WebBridge* bridge = nullptr;
    WindowLifecycle* lifecycle = nullptr;
    guint timer = 0;
    int exitCode = 0;
    bool destroyed = false;
    GdkEventButton lastPress{};  // the press that a "drag" from the page belongs to
    bool pressSeen = false;
};

}  // namespace lumora::gtk
