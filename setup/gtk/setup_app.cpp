#include "setup/gtk/setup_app.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include "desktop/gtk/message_dialog.h"
#include "platform/current_user.h"
#include "platform/single_instance.h"
#include "setup/embedded/embedded_files.h"
#include "setup/gtk/setup_window.h"
#include "setup/perform_install.h"
#include "setup/setup_bridge.h"
#include "setup/working_folder.h"

namespace lumora::setup {
namespace {

constexpr const char* kErrorTitle = "Vantro 加速器安装错误";
constexpr std::string_view kInstanceName = "vantro-accelerator-setup";

void ShowError(const char* text) {
    gtk::RunModalMessage(nullptr, kErrorTitle, text, GTK_MESSAGE_ERROR, false);
}

}  // namespace

int RunSetupApp(int argc, char** argv) {
    // "--automation" lets a WebDriver session drive the page (tests).
    bool automation = false;
    for (int i = 1; i < argc; ++i)
        automation = automation || std::strcmp(argv[i], "--automation") == 0;
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(
            stderr,
            "%s: Cannot open the display; use --install PATH [--desktop], --uninstall or --help\n",
            kErrorTitle);
        return 1;
    }
    // One setup window per user: a later start brings it forward and ends. Without a private
    // folder for the lock the setup runs without the check.
    const std::filesystem::path instanceFolder = platform::PrivateRuntimeFolder(kInstanceName);
    std::unique_ptr<platform::SingleInstance> instance;
    std::error_code missing;
    if (!instanceFolder.empty() && std::filesystem::is_directory(instanceFolder, missing)) {
        instance = platform::SingleInstance::Acquire(instanceFolder, kInstanceName);
        if (!instance) {
            platform::SingleInstance::NotifyRunning(instanceFolder, kInstanceName);
            return 0;
        }
    }
    try {
        const std::filesystem::path workingFolder = CreateWorkingFolder();
        SetupWindow window({workingFolder / "webview", automation});
        if (instance) {
            // Heard on the listener's thread; the window comes forward on its own.
            instance->Listen(
                [post = window.PostToUi(), &window] { post([&window] { window.Present(); }); });
        }
        // The sources stay in the executable's memory; the worker copies only the pointers.
        const InstallSources sources = EmbeddedInstallSources();
        SetupBridge bridge(
            window, window.PostToUi(),
            [workingFolder, sources](const std::filesystem::path& target, bool desktop) {
                return InstallApplication(target, desktop, workingFolder, sources);
            },
            std::string(SetupVersion()), DefaultInstallPath(),
            [sources](bool removeCertificate) {
                return PerformUninstall(sources.package, sources.launchers, removeCertificate);
            },
            &RecordedInstallPath);
        window.Run(bridge);
        return 0;
    } catch (const std::exception& error) {
        ShowError(error.what());
        return 1;
    }
}

}  // namespace lumora::setup
