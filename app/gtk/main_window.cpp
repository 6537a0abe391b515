#include "app/gtk/main_window.h"

#include <algorithm>

#include "app/dialog_texts.h"
#include "app/gtk/page_scheme.h"
#include "app/web_bridge.h"
#include "app/window_lifecycle.h"
#include "config/helpers.h"

namespace lumora::gtk {
namespace {

constexpr int kBaseWidth = 1120;
constexpr int kBaseHeight = 780;
constexpr int kMinimumWidth = 640;
constexpr int kMinimumHeight = 400;
constexpr guint kTimerMilliseconds = 2000;
constexpr const char* kMessageHandler = "lumora";

// Gives the page the same message channel object on every platform: postMessage sends JSON to
// the native side, "message" listeners get each native message as an already parsed object.
constexpr const char* kChannelScript = R"JS((() => {
  "use strict";
  const native = window.webkit.messageHandlers.lumora;
  const target = new EventTarget();
  const webview = Object.freeze({
    postMessage(message) { native.postMessage(JSON.stringify(message)); },
    addEventListener(type, listener, options) { target.addEventListener(type, listener, options); },
    removeEventListener(type, listener, options) {
      target.removeEventListener(type, listener, options);
    },
  });
  Object.defineProperty(window, "chrome", { value: Object.freeze({ webview }) });
  Object.defineProperty(window, "__lumoraDeliver", {
    value: (data) => target.dispatchEvent(new MessageEvent("message", { data })),
  });
})();)JS";

GtkMessageType MessageType(DialogIcon icon) {
    switch (icon) {
        case DialogIcon::Warning:
            return GTK_MESSAGE_WARNING;
        case DialogIcon::Error:
            return GTK_MESSAGE_ERROR;
        case DialogIcon::Information:
            break;
    }
    return GTK_MESSAGE_INFO;
}

}  // namespace

// Tasks handed to the UI thread from any thread. Everything the UI thread reads of a hand-over is
// published under `mutex`: the idle source gets only the address of the queue itself, which was
// created on the UI thread, so no memory written by the posting thread travels through GLib (whose
// own locks thread checkers cannot see). While a drain is scheduled the queue keeps itself alive.
struct MainWindow::TaskQueue {
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    std::shared_ptr<TaskQueue> keptAliveWhileScheduled;
    bool closed = false;

    // Runs on the UI thread (an idle source); tasks queued meanwhile run in the same pass.
    static gboolean Drain(gpointer data) {
        auto& queue = *static_cast<TaskQueue*>(data);
        for (;;) {
            std::shared_ptr<TaskQueue> release;  // outlives the lock below
            std::function<void()> task;
            {
                std::lock_guard lock(queue.mutex);
                if (queue.closed || queue.tasks.empty()) {
                    queue.tasks.clear();
                    release = std::move(queue.keptAliveWhileScheduled);
                    return G_SOURCE_REMOVE;
                }
                task = std::move(queue.tasks.front());
                queue.tasks.pop_front();
            }
            task();
        }
    }
};

GList* LoadIconList(const std::filesystem::path& folder) {
    GList* icons = nullptr;
    for (const int size : {16, 32, 48, 256}) {
        const auto file = folder / ("vantro-accelerator-" + std::to_string(size) + ".png");
        if (GdkPixbuf* icon = gdk_pixbuf_new_from_file(file.c_str(), nullptr)) {
            icons = g_list_append(icons, icon);
        }
    }
    return icons;
}

bool RunMessageDialog(GtkWindow* parent, const std::string& title, const std::string& text,
                      DialogIcon icon, bool okCancel) {
    // GTK takes UTF-8 only; a failure text passed on from a library or the system may hold
    // other bytes (a path).
    const std::string shown = RepairUtf8(text);
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        MessageType(icon), okCancel ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", shown.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog),
                            parent != nullptr ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    // Keep the dialog alive over the run: the parent's destruction may destroy it meanwhile.
    g_object_ref_sink(dialog);
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    g_object_unref(dialog);
    return response == GTK_RESPONSE_OK;
}

MainWindow::MainWindow(const MainWindowOptions& options)
    : pageFolder(options.pageFolder), tasks(std::make_shared<TaskQueue>()) {
    window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window, kAppTitle);
    gtk_window_set_decorated(window, FALSE);
    if (GList* icons = LoadIconList(options.iconFolder)) {
        gtk_window_set_icon_list(window, icons);
        gtk_window_set_default_icon_list(icons);
        g_list_free_full(icons, g_object_unref);
    }
    GObjectRef<GtkCssProvider> css(gtk_css_provider_new());
    gtk_css_provider_load_from_data(css.get(), "window { background-color: #f4f5f7; }", -1,
                                    nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)),
                                   GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    PlaceWindow();
    BuildView(options);
    g_signal_connect(window, "delete-event", G_CALLBACK(OnDeleteEvent), this);
}

MainWindow::~MainWindow() {
    {
        std::lock_guard lock(tasks->mutex);
        tasks->closed = true;
    }
    if (timer != 0) g_source_remove(timer);
    if (window != nullptr) gtk_widget_destroy(GTK_WIDGET(window));
}

// 1120 by 780 (logical pixels: GDK applies the monitor's scale factor), at most 92 % by 90 %
// of the primary monitor's work area, centred in it.
void MainWindow::PlaceWindow() {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
        monitor = gdk_display_get_monitor(display, 0);
    }
    GdkRectangle area{0, 0, kBaseWidth, kBaseHeight};
    if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &area);
    const int width = std::min(kBaseWidth, area.width * 92 / 100);
    const int height = std::min(kBaseHeight, area.height * 90 / 100);
    gtk_window_set_default_size(window, width, height);
    gtk_window_move(window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
    GdkGeometry limits{};
    limits.min_width = kMinimumWidth;
    limits.min_height = kMinimumHeight;
    gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
}

void MainWindow::BuildView(const MainWindowOptions& options) {
    const std::string data = options.webViewData.string();
    const std::string cache = (options.webViewData / "cache").string();
    GObjectRef<WebKitWebsiteDataManager> dataManager(webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    context.reset(webkit_web_context_new_with_website_data_manager(dataManager.get()));
    RegisterPageScheme(context.get(), pageFolder);
    if (options.automation) {
        webkit_web_context_set_automation_allowed(context.get(), TRUE);
        g_signal_connect(context.get(), "automation-started", G_CALLBACK(OnAutomationStarted),
                         this);
    }

    contentManager.reset(webkit_user_content_manager_new());
    WebKitUserScript* script =
        webkit_user_script_new(kChannelScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(contentManager.get(), script);
    webkit_user_script_unref(script);
    g_signal_connect(contentManager.get(), "script-message-received::lumora",
                     G_CALLBACK(OnScriptMessage), this);
    webkit_user_content_manager_register_script_message_handler(contentManager.get(),
                                                                kMessageHandler);

    GObjectRef<WebKitSettings> settings(webkit_settings_new());
    webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
    webkit_settings_set_enable_javascript(settings.get(), TRUE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), FALSE);
    // The page draws well in software, and where GL is missing or broken (virtual machines,
    // remote and virtual displays) an accelerated view would stay blank.
    webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                        "user-content-manager", contentManager.get(), "settings",
                                        settings.get(), "is-controlled-by-automation",
                                        options.automation ? TRUE : FALSE, nullptr));
    const GdkRGBA background{0xf4 / 255.0, 0xf5 / 255.0, 0xf7 / 255.0, 1.0};
    webkit_web_view_set_background_color(view, &background);
    // No browser context menu and no zoom: the page is the application's surface.
    g_signal_connect(view, "context-menu", G_CALLBACK(+[] { return TRUE; }), nullptr);
    g_signal_connect(view, "notify::zoom-level",
                     G_CALLBACK(+[](WebKitWebView* zoomed, GParamSpec*) {
                         if (webkit_web_view_get_zoom_level(zoomed) != 1.0) {
                             webkit_web_view_set_zoom_level(zoomed, 1.0);
                         }
                     }),
                     nullptr);
    g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), this);
    g_signal_connect(view, "button-press-event", G_CALLBACK(OnButtonPress), this);
    g_signal_connect(view, "button-release-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventButton*, gpointer self) {
                         static_cast<MainWindow*>(self)->pressSeen = false;
                         return FALSE;
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
}

void MainWindow::Attach(WebBridge& pageBridge, WindowLifecycle& windowLifecycle) {
    bridge = &pageBridge;
    lifecycle = &windowLifecycle;
    webkit_web_view_load_uri(view, kPageUri);
    bridge->PostState();
    timer = g_timeout_add(kTimerMilliseconds, OnTimer, this);
}

int MainWindow::Run() {
    gtk_widget_show_all(GTK_WIDGET(window));
    gtk_window_present(window);
    gtk_main();
    return exitCode;
}

void MainWindow::Present() {
    if (destroyed) return;
    gtk_window_deiconify(window);
    gtk_window_present(window);
}

void MainWindow::PostToPage(const std::string& json) {
    if (destroyed) return;
    // The JSON text is a JavaScript object literal; the channel script dispatches it.
    const std::string script = "window.__lumoraDeliver && window.__lumoraDeliver(" + json + ");";
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

void MainWindow::ShowMessage(const std::string& title, const std::string& text, DialogIcon icon) {
    if (!destroyed) RunMessageDialog(window, title, text, icon, false);
}

bool MainWindow::AskOkCancel(const std::string& title, const std::string& text, DialogIcon icon) {
    return !destroyed && RunMessageDialog(window, title, text, icon, true);
}

void MainWindow::Minimize() {
    if (!destroyed) gtk_window_iconify(window);
}

void MainWindow::ToggleMaximize() {
    if (destroyed) return;
    if (gtk_window_is_maximized(window)) {
        gtk_window_unmaximize(window);
    } else {
        gtk_window_maximize(window);
    }
}

void MainWindow::RequestClose() {
    if (!destroyed) gtk_window_close(window);
}

// The page reports a press on its title bar after the fact; the move starts from that press.
void MainWindow::BeginDrag() {
    if (destroyed || !pressSeen) return;
    gtk_window_begin_move_drag(window, static_cast<gint>(lastPress.button),
                               static_cast<gint>(lastPress.x_root),
                               static_cast<gint>(lastPress.y_root), lastPress.time);
}

void MainWindow::OpenUri(const std::string& uri) {
    g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr);
}

void MainWindow::Destroy(int code) {
    if (destroyed) return;
    destroyed = true;
    exitCode = code;
    {
        std::lock_guard lock(tasks->mutex);
        tasks->closed = true;
    }
    if (timer != 0) g_source_remove(timer);
    timer = 0;
    gtk_widget_destroy(GTK_WIDGET(window));
    window = nullptr;
    view = nullptr;
    gtk_main_quit();
}

void MainWindow::RunOnUiThread(std::function<void()> task) {
    std::lock_guard lock(tasks->mutex);
    if (tasks->closed) return;
    tasks->tasks.push_back(std::move(task));
    if (tasks->keptAliveWhileScheduled) return;  // a drain is already scheduled
    tasks->keptAliveWhileScheduled = tasks;
    g_idle_add(TaskQueue::Drain, tasks.get());
}

gboolean MainWindow::OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
    auto& main = *static_cast<MainWindow*>(self);
    if (main.lifecycle != nullptr) main.lifecycle->OnCloseRequested();
    return TRUE;  // the lifecycle destroys the window itself when the close goes ahead
}

gboolean MainWindow::OnButtonPress(GtkWidget*, GdkEventButton* event, gpointer self) {
    auto& main = *static_cast<MainWindow*>(self);
    if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
        main.lastPress = *event;
        main.pressSeen = true;
    }
    return FALSE;
}

void MainWindow::OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                 gpointer self) {
    auto& main = *static_cast<MainWindow*>(self);
    // Only the application's own page talks to the native side.
    if (main.destroyed || main.bridge == nullptr || !IsPageUri(webkit_web_view_get_uri(main.view)))
        return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    GText text(jsc_value_to_string(value));
    main.bridge->HandleMessage(text.get());
}

// The state published when the navigation starts reaches no page yet; the loaded page gets it
// again so that it never shows stale defaults (after "--start", for example).
void MainWindow::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto& main = *static_cast<MainWindow*>(self);
    if (event == WEBKIT_LOAD_FINISHED && main.bridge != nullptr && !main.destroyed) {
        main.bridge->PostState();
    }
}

// The view shows the application's page and nothing else; it opens no other windows.
gboolean MainWindow::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (IsPageUri(uri)) return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean MainWindow::OnTimer(gpointer self) {
    auto& main = *static_cast<MainWindow*>(self);
    if (main.lifecycle != nullptr) main.lifecycle->OnTimer();
    return G_SOURCE_CONTINUE;
}

// A WebDriver session (tests) drives the one view of the window.
void MainWindow::OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                     gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "VantroAccelerator");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) {
                         return static_cast<MainWindow*>(data)->view;
                     }),
                     self);
}

}  // namespace lumora::gtk
