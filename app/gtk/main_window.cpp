#include "app/gtk/main_window.h"

#include "app/dialog_texts.h"
#include "app/web_bridge.h"
#include "app/window_lifecycle.h"
#include "base/text.h"
#include "desktop/gtk/message_dialog.h"

namespace lumora::gtk {
namespace {

constexpr guint kTimerMilliseconds = 2000;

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

WebViewWindowOptions ShellOptions(const MainWindowOptions& options) {
    WebViewWindowOptions shell;
    shell.title = kAppTitle;
    shell.page = {"lumora", "app.local"};
    shell.files = FolderPageFiles(options.pageFolder);
    shell.handler = "lumora";
    // 1120 by 780, at most 92 % by 90 % of the work area; never smaller than 640 by 400.
    shell.size = {1120, 780, 92, 90, 640, 400};
    shell.background = "#f4f5f7";
    shell.icons = LoadIcons([&options](int size) {
        return IconFromFile(options.iconFolder /
                            ("vantro-accelerator-" + std::to_string(size) + ".png"));
    });
    shell.webViewData = options.webViewData;
    shell.automation = options.automation;
    shell.automationName = "VantroAccelerator";
    return shell;
}

}  // namespace

bool RunMessageDialog(GtkWindow* parent, const std::string& title, const std::string& text,
                      DialogIcon icon, bool okCancel) {
    // GTK takes UTF-8 only; a failure text passed on from a library or the system may hold
    // other bytes (a path).
    return RunModalMessage(parent, title, RepairUtf8(text), MessageType(icon), okCancel);
}

MainWindow::MainWindow(const MainWindowOptions& options) : shell(ShellOptions(options), *this) {}

MainWindow::~MainWindow() {
    if (timer != 0) g_source_remove(timer);
}

void MainWindow::Attach(WebBridge& pageBridge, WindowLifecycle& windowLifecycle) {
    bridge = &pageBridge;
    lifecycle = &windowLifecycle;
    shell.Load();
    bridge->PostState();
    timer = g_timeout_add(kTimerMilliseconds, OnTimer, this);
}

int MainWindow::Run() {
    shell.Run();
    return exitCode;
}

void MainWindow::ShowMessage(const std::string& title, const std::string& text, DialogIcon icon) {
    if (!shell.Destroyed()) RunMessageDialog(shell.Window(), title, text, icon, false);
}

bool MainWindow::AskOkCancel(const std::string& title, const std::string& text, DialogIcon icon) {
    return !shell.Destroyed() && RunMessageDialog(shell.Window(), title, text, icon, true);
}

void MainWindow::OpenUri(const std::string& uri) {
    g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr);
}

void MainWindow::Destroy(int code) {
    if (shell.Destroyed()) return;
    exitCode = code;
    if (timer != 0) g_source_remove(timer);
    timer = 0;
    shell.Destroy();
}

void MainWindow::OnPageMessage(const std::string& text) {
    if (bridge != nullptr) bridge->HandleMessage(text);
}

// The state published when the navigation starts reaches no page yet; the loaded page gets it
// again so that it never shows stale defaults (after "--start", for example).
void MainWindow::OnPageLoaded() {
    if (bridge != nullptr) bridge->PostState();
}

void MainWindow::OnCloseRequested() {
    // The lifecycle destroys the window itself when the close goes ahead.
    if (lifecycle != nullptr) lifecycle->OnCloseRequested();
}

gboolean MainWindow::OnTimer(gpointer self) {
    auto& main = *static_cast<MainWindow*>(self);
    if (main.lifecycle != nullptr) main.lifecycle->OnTimer();
    return G_SOURCE_CONTINUE;
}

}  // namespace lumora::gtk
