#include "setup/gtk/setup_window.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "setup/embedded/embedded_files.h"

namespace lumora::setup {
namespace {

constexpr int kBaseWidth = 760;
constexpr int kBaseHeight = 540;
constexpr int kMinimumWidth = 480;
constexpr int kMinimumHeight = 360;
constexpr const char* kTitle = "Vantro 加速器安装向导";
constexpr const char* kPickerTitle = "选择 Vantro 加速器安装位置";
constexpr const char* kScheme = "vantro-setup";
constexpr const char* kOrigin = "vantro-setup://setup.local";
constexpr const char* kPageUri = "vantro-setup://setup.local/index.html";
constexpr const char* kHandler = "vantroSetup";

// The page's message channel, the same object on every platform: postMessage sends JSON to the
// native side, "message" listeners receive each native message as an already parsed object.
constexpr const char* kChannelScript = R"JS((() => {
  "use strict";
  const native = window.webkit.messageHandlers.vantroSetup;
  const target = new EventTarget();
  const webview = Object.freeze({
    postMessage(message) { native.postMessage(JSON.stringify(message)); },
    addEventListener(type, listener, options) { target.addEventListener(type, listener, options); },
    removeEventListener(type, listener, options) {
      target.removeEventListener(type, listener, options);
    },
  });
  Object.defineProperty(window, "chrome", { value: Object.freeze({ webview }) });
  Object.defineProperty(window, "__vantroSetupDeliver", {
    value: (data) => target.dispatchEvent(new MessageEvent("message", { data })),
  });
})();)JS";

bool IsPageUri(const char* uri) {
    const std::size_t length = std::strlen(kOrigin);
    return uri != nullptr && std::strncmp(uri, kOrigin, length) == 0 && uri[length] == '/';
}

const char* MimeType(std::string_view name) {
    static const std::map<std::string_view, const char*> types = {{".html", "text/html"},
                                                                  {".js", "text/javascript"},
                                                                  {".css", "text/css"},
                                                                  {".svg", "image/svg+xml"}};
    const auto dot = name.rfind('.');
    const auto found = types.find(dot == std::string_view::npos ? "" : name.substr(dot));
    return found != types.end() ? found->second : "application/octet-stream";
}

// Serves the five page files from the executable; anything else is not found.
void ServePageFile(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    static constexpr const char* kPageFiles[] = {"index.html", "style.css", "app.js", "lumora.svg",
                                                 "lumora-mark.svg"};
    const std::string_view name = path != nullptr && *path == '/' ? path + 1 : "";
    for (const char* file : kPageFiles) {
        if (name != file) continue;
        const auto bytes = EmbeddedFile(std::string("page/") + file);
        GInputStream* stream = g_memory_input_stream_new_from_data(
            bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
        webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(bytes.size()),
                                         MimeType(name));
        g_object_unref(stream);
        return;
    }
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

GList* IconList() {
    GList* icons = nullptr;
    for (const int size : {16, 32, 48, 256}) {
        const auto png = EmbeddedFile("icons/" + std::to_string(size) + ".png");
        GInputStream* stream = g_memory_input_stream_new_from_data(
            png.data(), static_cast<gssize>(png.size()), nullptr);
        if (GdkPixbuf* icon = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr)) {
            icons = g_list_append(icons, icon);
        }
        g_object_unref(stream);
    }
    return icons;
}

}  // namespace

SetupWindow::SetupWindow(const SetupWindowOptions& options) {
    window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window, kTitle);
    gtk_window_set_decorated(window, FALSE);
    if (GList* icons = IconList()) {
        gtk_window_set_icon_list(window, icons);
        gtk_window_set_default_icon_list(icons);
        g_list_free_full(icons, g_object_unref);
    }
    PlaceWindow();

    const std::string data = options.webViewData.string();
    const std::string cache = (options.webViewData / "cache").string();
    WebKitWebsiteDataManager* dataManager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(dataManager);
    g_object_unref(dataManager);
    webkit_web_context_register_uri_scheme(context, kScheme, ServePageFile, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), kScheme);
    if (options.automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(OnAutomationStarted), this);
    }

    contentManager = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(kChannelScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(contentManager, script);
    webkit_user_script_unref(script);
    g_signal_connect(contentManager, "script-message-received::vantroSetup",
                     G_CALLBACK(OnScriptMessage), this);
    webkit_user_content_manager_register_script_message_handler(contentManager, kHandler);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
    // Software drawing: an accelerated view stays blank where GL is missing (virtual displays).
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                        "user-content-manager", contentManager, "settings",
                                        settings, "is-controlled-by-automation",
                                        options.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    const GdkRGBA white{1.0, 1.0, 1.0, 1.0};
    webkit_web_view_set_background_color(view, &white);
    // No browser context menu: the page is the whole surface of the setup.
    g_signal_connect(view, "context-menu", G_CALLBACK(+[] { return TRUE; }), nullptr);
    g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);
    g_signal_connect(view, "button-press-event", G_CALLBACK(OnButtonPress), this);
    g_signal_connect(view, "button-release-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventButton*, gpointer self) {
                         static_cast<SetupWindow*>(self)->pressSeen = false;
                         return FALSE;
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(OnDeleteEvent), this);
}

SetupWindow::~SetupWindow() {
    if (!destroyed && window != nullptr) gtk_widget_destroy(GTK_WIDGET(window));
    if (contentManager != nullptr) g_object_unref(contentManager);
    if (context != nullptr) g_object_unref(context);
}

// 760 by 540 logical pixels (GDK applies the monitor's scale), at most nine tenths of the work
// area, centred in it; never smaller than 480 by 360.
void SetupWindow::PlaceWindow() {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
        monitor = gdk_display_get_monitor(display, 0);
    }
    GdkRectangle area{0, 0, kBaseWidth, kBaseHeight};
    if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &area);
    const int width = std::min(kBaseWidth, area.width * 9 / 10);
    const int height = std::min(kBaseHeight, area.height * 9 / 10);
    gtk_window_set_default_size(window, width, height);
    gtk_window_move(window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
    GdkGeometry limits{};
    limits.min_width = kMinimumWidth;
    limits.min_height = kMinimumHeight;
    gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
}

void SetupWindow::Run(SetupBridge& pageBridge) {
    bridge = &pageBridge;
    webkit_web_view_load_uri(view, kPageUri);
    gtk_widget_show_all(GTK_WIDGET(window));
    gtk_window_present(window);
    gtk_main();
}

void SetupWindow::Present() {
    if (destroyed) return;
    gtk_window_deiconify(window);
    gtk_window_present(window);
}

void SetupWindow::PostToPage(const std::string& json) {
    if (destroyed) return;
    // The JSON text is a JavaScript object literal; the channel script dispatches it.
    const std::string script =
        "window.__vantroSetupDeliver && window.__vantroSetupDeliver(" + json + ");";
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

void SetupWindow::Minimize() {
    if (!destroyed) gtk_window_iconify(window);
}

void SetupWindow::Close() {
    if (destroyed) return;
    destroyed = true;
    gtk_widget_destroy(GTK_WIDGET(window));
    window = nullptr;
    view = nullptr;
    gtk_main_quit();
}

// The page reports a press on its top bar after the fact; the move starts from that press.
void SetupWindow::BeginDrag() {
    if (destroyed || !pressSeen) return;
    gtk_window_begin_move_drag(window, static_cast<gint>(lastPress.button),
                               static_cast<gint>(lastPress.x_root),
                               static_cast<gint>(lastPress.y_root), lastPress.time);
}

std::optional<std::filesystem::path> SetupWindow::ChooseFolder() {
    if (destroyed) return std::nullopt;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        kPickerTitle, window, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    std::optional<std::filesystem::path> chosen;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        if (char* folder = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
            chosen = std::filesystem::path(folder);
            g_free(folder);
        }
    }
    g_object_unref(chooser);
    return chosen;
}

void SetupWindow::LaunchApplication(const std::filesystem::path& installPath) {
    const std::string program = (installPath / "VantroAccelerator").string();
    const std::string folder = installPath.string();
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib detaches the child, which outlives the setup.
    g_spawn_async(folder.c_str(), argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                  nullptr);
}

void SetupWindow::PostToUi(std::function<void()> task) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

gboolean SetupWindow::OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
    auto& setup = *static_cast<SetupWindow*>(self);
    if (setup.bridge == nullptr || setup.bridge->CloseAllowed()) setup.Close();
    return TRUE;  // Close destroys the window itself; while installing it stays
}

gboolean SetupWindow::OnButtonPress(GtkWidget*, GdkEventButton* event, gpointer self) {
    auto& setup = *static_cast<SetupWindow*>(self);
    if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
        setup.lastPress = *event;
        setup.pressSeen = true;
    }
    return FALSE;
}

void SetupWindow::OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                  gpointer self) {
    auto& setup = *static_cast<SetupWindow*>(self);
    // Only the setup's own page talks to the native side.
    if (setup.destroyed || setup.bridge == nullptr ||
        !IsPageUri(webkit_web_view_get_uri(setup.view)))
        return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    const std::string message = text != nullptr ? text : "";
    g_free(text);
    setup.bridge->HandleMessage(message);
}

// The view shows the setup page and nothing else; it opens no other windows.
gboolean SetupWindow::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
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

// A WebDriver session (tests) drives the one view of the window.
void SetupWindow::OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                      gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "VantroAcceleratorSetup");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) {
                         return static_cast<SetupWindow*>(data)->view;
                     }),
                     self);
}

}  // namespace lumora::setup
