#include "setup/gtk/setup_window.h"

#include <gtk/gtk.h>

#include "setup/embedded/embedded_files.h"

namespace lumora::setup {
namespace {

constexpr const char* kPickerTitle = "选择 Vantro 加速器安装位置";

// The page files built into the executable; anything else is not found.
gtk::PageFile EmbeddedPageFile(const std::string& path) {
    static constexpr const char* kPageFiles[] = {"index.html", "style.css",  "theme.css",
                                                 "app.js",     "lumora.svg", "lumora-mark.svg"};
    const std::string_view name = !path.empty() && path.front() == '/' ? path.substr(1) : "";
    for (const char* file : kPageFiles) {
        if (name == file) return gtk::MemoryPageFile(EmbeddedFile(std::string("page/") + file));
    }
    return {};
}

gtk::WebViewWindowOptions ShellOptions(const SetupWindowOptions& options) {
    gtk::WebViewWindowOptions shell;
    shell.title = "Vantro 加速器安装向导";
    shell.page = {"vantro-setup", "setup.local"};
    shell.files = EmbeddedPageFile;
    shell.handler = "vantroSetup";
    // 760 by 540, at most nine tenths of the work area; never smaller than 480 by 360.
    shell.size = {760, 540, 90, 90, 480, 360};
    shell.background = "#ffffff";
    shell.icons = gtk::LoadIcons([](int size) {
        return gtk::IconFromPng(EmbeddedFile("icons/" + std::to_string(size) + ".png"));
    });
    shell.webViewData = options.webViewData;
    shell.automation = options.automation;
    shell.automationName = "VantroAcceleratorSetup";
    return shell;
}

}  // namespace

SetupWindow::SetupWindow(const SetupWindowOptions& options) : shell(ShellOptions(options), *this) {}

void SetupWindow::Run(SetupBridge& pageBridge) {
    bridge = &pageBridge;
    shell.Load();
    shell.Run();
}

std::optional<std::filesystem::path> SetupWindow::ChooseFolder() {
    if (shell.Destroyed()) return std::nullopt;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        kPickerTitle, shell.Window(), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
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

void SetupWindow::OnPageMessage(const std::string& text) {
    if (bridge != nullptr) bridge->HandleMessage(text);
}

void SetupWindow::OnCloseRequested() {
    // While installing the window stays.
    if (bridge == nullptr || bridge->CloseAllowed()) shell.Destroy();
}

}  // namespace lumora::setup
