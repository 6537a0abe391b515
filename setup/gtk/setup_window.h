#pragma once
// The setup window on GTK 3: undecorated, holding a WebKitGTK view of the setup page, which is
// served from the embedded files under a private secure scheme. Implements SetupWindowHost for
// the bridge; all calls on the GTK main thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "setup/setup_bridge.h"

namespace lumora::setup {

struct SetupWindowOptions {
    std::filesystem::path
        webViewData;          // the browser's data folder ("webview" in the working folder)
    bool automation = false;  // let a WebDriver session drive the view (tests)
};

class SetupWindow : public SetupWindowHost {
  public:
    explicit SetupWindow(const SetupWindowOptions& options);
    ~SetupWindow() override;
    SetupWindow(const SetupWindow&) = delete;
    SetupWindow& operator=(const SetupWindow&) = delete;

    // Connects the page to `bridge`, loads it, shows the window and runs the main loop until the
    // window is destroyed.
    void Run(SetupBridge& bridge);
    // Shows the window and brings it to the front (a second start of the setup).
    void Present();

    void PostToPage(const std::string& json) override;
    void Minimize() override;
    void Close() override;
    void BeginDrag() override;
    std::optional<std::filesystem::path> ChooseFolder() override;
    void LaunchApplication(const std::filesystem::path& installPath) override;

    // Runs `task` on the GTK main thread; any thread, any time.
    static void PostToUi(std::function<void()> task);

  private:
    void PlaceWindow();
    static gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean OnButtonPress(GtkWidget*, GdkEventButton* event, gpointer self);
    static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer self);
    static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer);
    static void OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self);

    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;
    WebKitUserContentManager* contentManager = nullptr;
    SetupBridge* bridge = nullptr;
    bool destroyed = false;
    GdkEventButton lastPress{};  // the press that a "drag" from the page belongs to
    bool pressSeen = false;
};

}  // namespace lumora::setup
