#include "desktop/gtk/web_view_window.h"

#include <algorithm>

namespace lumora::gtk {

GdkRectangle PlaceInWorkArea(const WindowSize& size, const GdkRectangle& area) {
    GdkRectangle placed{};
    placed.width = std::min(size.width, area.width * size.widthPercent / 100);
    placed.height = std::min(size.height, area.height * size.heightPercent / 100);
    placed.x = area.x + (area.width - placed.width) / 2;
    placed.y = area.y + (area.height - placed.height) / 2;
    return placed;
}

std::vector<GObjectRef<GdkPixbuf>> LoadIcons(
    const std::function<GObjectRef<GdkPixbuf>(int size)>& load) {
    std::vector<GObjectRef<GdkPixbuf>> icons;
    for (const int size : kIconSizes) {
        if (auto icon = load(size)) icons.push_back(std::move(icon));
    }
    return icons;
}

GObjectRef<GdkPixbuf> IconFromFile(const std::filesystem::path& file) {
    return GObjectRef<GdkPixbuf>(gdk_pixbuf_new_from_file(file.c_str(), nullptr));
}

GObjectRef<GdkPixbuf> IconFromPng(std::span<const unsigned char> bytes) {
    GObjectRef<GInputStream> stream(g_memory_input_stream_new_from_data(
        bytes.data(), static_cast<gssize>(bytes.size()), nullptr));
    return GObjectRef<GdkPixbuf>(gdk_pixbuf_new_from_stream(stream.get(), nullptr, nullptr));
}

std::string ChannelScript(const std::string& handler) {
    return R"JS((() => {
  "use strict";
  const native = window.webkit.messageHandlers.)JS" +
           handler + R"JS(;
  const target = new EventTarget();
  const webview = Object.freeze({
    postMessage(message) { native.postMessage(JSON.stringify(message)); },
    addEventListener(type, listener, options) { target.addEventListener(type, listener, options); },
    removeEventListener(type, listener, options) {
      target.removeEventListener(type, listener, options);
    },
  });
  Object.defineProperty(window, "chrome", { value: Object.freeze({ webview }) });
  Object.defineProperty(window, "__)JS" +
           handler + R"JS(Deliver", {
    value: (data) => target.dispatchEvent(new MessageEvent("message", { data })),
  });
})();)JS";
}

std::string DeliveryScript(const std::string& handler, const std::string& json) {
    const std::string deliver = "window.__" + handler + "Deliver";
    return deliver + " && " + deliver + "(" + json + ");";
}

WebViewWindow::WebViewWindow(WebViewWindowOptions windowOptions, WebViewEvents& windowEvents)
    : options(std::move(windowOptions)), events(windowEvents), tasks(UiTaskQueue::Create()) {
    window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window, options.title.c_str());
    gtk_window_set_decorated(window, FALSE);
    if (!options.icons.empty()) {
        GList* icons = nullptr;  // the window takes its own references
        for (const auto& icon : options.icons) icons = g_list_append(icons, icon.get());
        gtk_window_set_icon_list(window, icons);
        gtk_window_set_default_icon_list(icons);
        g_list_free(icons);
    }
    // The window shows the page's background until the view has drawn.
    const std::string css = "window { background-color: " + options.background + "; }";
    GObjectRef<GtkCssProvider> provider(gtk_css_provider_new());
    gtk_css_provider_load_from_data(provider.get(), css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)),
                                   GTK_STYLE_PROVIDER(provider.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
        monitor = gdk_display_get_monitor(display, 0);
    }
    GdkRectangle area{0, 0, options.size.width, options.size.height};
    if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &area);
    const GdkRectangle placed = PlaceInWorkArea(options.size, area);
    gtk_window_set_default_size(window, placed.width, placed.height);
    gtk_window_move(window, placed.x, placed.y);
    GdkGeometry limits{};
    limits.min_width = options.size.minimumWidth;
    limits.min_height = options.size.minimumHeight;
    gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);

    BuildView();
    g_signal_connect(window, "delete-event", G_CALLBACK(OnDeleteEvent), this);
}

WebViewWindow::~WebViewWindow() {
    tasks->Close();
    if (window != nullptr) gtk_widget_destroy(GTK_WIDGET(window));
}

void WebViewWindow::BuildView() {
    const std::string data = options.webViewData.string();
    const std::string cache = (options.webViewData / "cache").string();
    GObjectRef<WebKitWebsiteDataManager> dataManager(webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    context.reset(webkit_web_context_new_with_website_data_manager(dataManager.get()));
    RegisterPageScheme(context.get(), options.page, options.files);
    if (options.automation) {
        webkit_web_context_set_automation_allowed(context.get(), TRUE);
        g_signal_connect(context.get(), "automation-started", G_CALLBACK(OnAutomationStarted),
                         this);
    }

    contentManager.reset(webkit_user_content_manager_new());
    const std::string channel = ChannelScript(options.handler);
    WebKitUserScript* script =
        webkit_user_script_new(channel.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(contentManager.get(), script);
    webkit_user_script_unref(script);
    const std::string received = "script-message-received::" + options.handler;
    g_signal_connect(contentManager.get(), received.c_str(), G_CALLBACK(OnScriptMessage), this);
    webkit_user_content_manager_register_script_message_handler(contentManager.get(),
                                                                options.handler.c_str());

    GObjectRef<WebKitSettings> settings(webkit_settings_new());
    webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
    webkit_settings_set_enable_javascript(settings.get(), TRUE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), FALSE);
    // The pages draw well in software, and where GL is missing or broken (virtual machines,
    // remote and virtual displays) an accelerated view would stay blank.
    webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                        "user-content-manager", contentManager.get(), "settings",
                                        settings.get(), "is-controlled-by-automation",
                                        options.automation ? TRUE : FALSE, nullptr));
    GdkRGBA background{};
    gdk_rgba_parse(&background, options.background.c_str());
    webkit_web_view_set_background_color(view, &background);
    // No browser context menu and no zoom: the page is the window's whole surface.
    g_signal_connect(view, "context-menu", G_CALLBACK(+[] { return TRUE; }), nullptr);
    g_signal_connect(view, "notify::zoom-level",
                     G_CALLBACK(+[](WebKitWebView* zoomed, GParamSpec*) {
                         if (webkit_web_view_get_zoom_level(zoomed) != 1.0) {
                             webkit_web_view_set_zoom_level(zoomed, 1.0);
                         }
                     }),
                     nullptr);
    g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), this);
    g_signal_connect(view, "button-press-event", G_CALLBACK(OnButtonPress), this);
    g_signal_connect(view, "button-release-event", G_CALLBACK(OnButtonRelease), this);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
}

void WebViewWindow::Load() {
    if (!destroyed) webkit_web_view_load_uri(view, options.page.IndexUri().c_str());
}

void WebViewWindow::Run() {
    if (destroyed) return;
    gtk_widget_show_all(GTK_WIDGET(window));
    gtk_window_present(window);
    gtk_main();
}

void WebViewWindow::Present() {
    if (destroyed) return;
    gtk_window_deiconify(window);
    gtk_window_present(window);
}

void WebViewWindow::Minimize() {
    if (!destroyed) gtk_window_iconify(window);
}

void WebViewWindow::ToggleMaximize() {
    if (destroyed) return;
    if (gtk_window_is_maximized(window)) {
        gtk_window_unmaximize(window);
    } else {
        gtk_window_maximize(window);
    }
}

void WebViewWindow::RequestClose() {
    if (!destroyed) gtk_window_close(window);
}

void WebViewWindow::BeginDrag() {
    if (destroyed || !pressSeen) return;
    gtk_window_begin_move_drag(window, static_cast<gint>(lastPress.button),
                               static_cast<gint>(lastPress.x_root),
                               static_cast<gint>(lastPress.y_root), lastPress.time);
}

void WebViewWindow::PostToPage(const std::string& json) {
    if (destroyed) return;
    const std::string script = DeliveryScript(options.handler, json);
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

void WebViewWindow::Destroy() {
    if (destroyed) return;
    destroyed = true;
    tasks->Close();
    gtk_widget_destroy(GTK_WIDGET(window));
    window = nullptr;
    view = nullptr;
    gtk_main_quit();
}

std::function<void(std::function<void()>)> WebViewWindow::UiPoster() const {
    return [queue = tasks](std::function<void()> task) { queue->Post(std::move(task)); };
}

gboolean WebViewWindow::OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
    auto& shell = *static_cast<WebViewWindow*>(self);
    if (!shell.destroyed) shell.events.OnCloseRequested();
    return TRUE;  // the window decides; it calls Destroy when the close goes ahead
}

gboolean WebViewWindow::OnButtonPress(GtkWidget*, GdkEventButton* event, gpointer self) {
    auto& shell = *static_cast<WebViewWindow*>(self);
    if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
        shell.lastPress = *event;
        shell.pressSeen = true;
    }
    return FALSE;
}

gboolean WebViewWindow::OnButtonRelease(GtkWidget*, GdkEventButton*, gpointer self) {
    static_cast<WebViewWindow*>(self)->pressSeen = false;
    return FALSE;
}

void WebViewWindow::OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                    gpointer self) {
    auto& shell = *static_cast<WebViewWindow*>(self);
    // Only the window's own page talks to the native side.
    if (shell.destroyed || !shell.options.page.Contains(webkit_web_view_get_uri(shell.view))) {
        return;
    }
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    const GText text(jsc_value_to_string(value));
    shell.events.OnPageMessage(text != nullptr ? text.get() : "");
}

void WebViewWindow::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto& shell = *static_cast<WebViewWindow*>(self);
    if (event == WEBKIT_LOAD_FINISHED && !shell.destroyed) shell.events.OnPageLoaded();
}

// The view shows the window's page and nothing else; it opens no other windows.
gboolean WebViewWindow::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer self) {
    const auto& shell = *static_cast<const WebViewWindow*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (shell.options.page.Contains(uri)) return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// A WebDriver session (tests) drives the one view of the window.
void WebViewWindow::OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                        gpointer self) {
    const auto& shell = *static_cast<const WebViewWindow*>(self);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, shell.options.automationName.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) {
                         return static_cast<WebViewWindow*>(data)->view;
                     }),
                     self);
}

}  // namespace lumora::gtk
