#pragma once
// The desktop shell of our pages on GTK 3 and WebKitGTK 4.1: an undecorated window holding one
// web view that shows a page of our own and nothing else. The page is served under a private
// secure scheme and gets the same message channel object as on every platform
// (`window.chrome.webview`: postMessage sends JSON to the native side, "message" listeners get
// each native message as an already parsed object). Each window (the application's, the
// setup's) adds only its page and its actions. Main thread only, except RunOnUiThread and
// UiPoster.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "desktop/gtk/gobject_holders.h"
#include "desktop/gtk/page_scheme.h"
#include "desktop/gtk/ui_task_queue.h"

namespace lumora::gtk {

// The window's size in logical pixels (GDK applies the monitor's scale factor): the base size,
// at most the given share of the primary monitor's work area, centred in it; never smaller than
// the minimum.
struct WindowSize {
    int width = 0;
    int height = 0;
    int widthPercent = 90;
    int heightPercent = 90;
    int minimumWidth = 0;
    int minimumHeight = 0;
};

// Where a window of `size` goes in the work area `area`.
GdkRectangle PlaceInWorkArea(const WindowSize& size, const GdkRectangle& area);

// The application icon sizes, smallest first.
inline constexpr int kIconSizes[] = {16, 32, 48, 256};

// One icon per size that `load` finds (sizes it answers null for are left out).
std::vector<GObjectRef<GdkPixbuf>> LoadIcons(
    const std::function<GObjectRef<GdkPixbuf>(int size)>& load);
// An icon from a PNG file, or from PNG bytes; null when there is none or it cannot be read.
GObjectRef<GdkPixbuf> IconFromFile(const std::filesystem::path& file);
GObjectRef<GdkPixbuf> IconFromPng(std::span<const unsigned char> bytes);

// The script that gives the page its message channel, taking the native side's messages from
// `window.webkit.messageHandlers.<handler>`; `handler` must be a JavaScript identifier.
std::string ChannelScript(const std::string& handler);
// The statement that hands one JSON message (an object literal) to the page's listeners.
std::string DeliveryScript(const std::string& handler, const std::string& json);

struct WebViewWindowOptions {
    std::string title;
    PageAddress page;     // its index.html is the first document
    PageFiles files;      // what the page's scheme serves
    std::string handler;  // the name of the message channel (see ChannelScript)
    WindowSize size;
    std::string background;  // behind the page, a CSS colour ("#f4f5f7")
    std::vector<GObjectRef<GdkPixbuf>> icons;
    std::filesystem::path webViewData;  // the browser engine's own data and cache
    bool automation = false;            // let a WebDriver session drive the view (tests)
    std::string automationName;         // the application name that session sees
};

// What the shell reports to its window; called on the main thread.
class WebViewEvents {
  public:
    // One message (JSON text) posted by the page's own document.
    virtual void OnPageMessage(const std::string& text) = 0;
    // The page finished loading.
    virtual void OnPageLoaded() {}
    // The user asked to close (window manager, keyboard); the window stays until Destroy.
    virtual void OnCloseRequested() = 0;

  protected:
    ~WebViewEvents() = default;
};

class WebViewWindow {
  public:
    // Builds the window and the view (not yet shown). `events` must outlive the window.
    WebViewWindow(WebViewWindowOptions options, WebViewEvents& events);
    ~WebViewWindow();
    WebViewWindow(const WebViewWindow&) = delete;
    WebViewWindow& operator=(const WebViewWindow&) = delete;

    // Starts loading the page.
    void Load();
    // Shows the window and runs the main loop until Destroy.
    void Run();
    // Shows the window and brings it to the front, also when minimised.
    void Present();
    void Minimize();
    void ToggleMaximize();
    // Asks to close as the user's close does (OnCloseRequested).
    void RequestClose();
    // Starts moving the window with the mouse button last pressed on the view (the page reports
    // a press on its title bar after the fact).
    void BeginDrag();
    // Delivers one JSON message to the page; dropped once the window is destroyed.
    void PostToPage(const std::string& json);
    // Destroys the window, drops the tasks still queued and ends the main loop.
    void Destroy();

    bool Destroyed() const { return destroyed; }
    // Null once destroyed; for the parent of dialogs.
    GtkWindow* Window() const { return window; }

    // Runs `task` on the main thread; any thread, any time (dropped after Destroy).
    void RunOnUiThread(std::function<void()> task) { tasks->Post(std::move(task)); }
    // The same as a function that holds the queue but not the window, for workers that may
    // outlive it.
    std::function<void(std::function<void()>)> UiPoster() const;

  private:
    void BuildView();
    static gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean OnButtonPress(GtkWidget*, GdkEventButton* event, gpointer self);
    static gboolean OnButtonRelease(GtkWidget*, GdkEventButton*, gpointer self);
    static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer self);
    static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
    static void OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self);

    WebViewWindowOptions options;
    WebViewEvents& events;
    GtkWindow* window = nullptr;  // owned by GTK's toplevel list until destroyed
    WebKitWebView* view = nullptr;
    GObjectRef<WebKitWebContext> context;
    GObjectRef<WebKitUserContentManager> contentManager;
    std::shared_ptr<UiTaskQueue> tasks;
    bool destroyed = false;
    GdkEventButton lastPress{};  // the press that a "drag" from the page belongs to
    bool pressSeen = false;
};

}  // namespace lumora::gtk
