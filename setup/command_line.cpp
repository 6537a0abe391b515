#include "setup/command_line.h"

#include <exception>

#include "setup/install_path.h"
#include "setup/system_helper.h"

namespace lumora::setup {

CommandLineRequest ParseCommandLine(const std::vector<std::string>& arguments) {
    CommandLineRequest request;
    for (const auto& argument : arguments) {
        if (argument == "--help" || argument == "-h") {
            request.mode = SetupMode::Help;
            return request;
        }
    }
    if (arguments.size() >= 2 && arguments[0] == "--install") {
        request.mode = SetupMode::Install;
        request.path = arguments[1];
        request.desktop = arguments.size() > 2 && arguments[2] == "--desktop";
    } else if (!arguments.empty() && arguments[0] == "--uninstall") {
        request.keepCertificate = arguments.size() == 2 && arguments[1] == "--keep-certificate";
        const bool wellFormed = arguments.size() == 1 || request.keepCertificate;
        request.mode = wellFormed ? SetupMode::Uninstall : SetupMode::UsageError;
    }
    return request;
}

std::string UsageText(const std::string& program) {
    return "用法：" + program +
           " [--install 路径 [--desktop] | --uninstall [--keep-certificate] | --help]\n"
           "Vantro 加速器安装向导：为当前用户安装或卸载 Vantro "
           "加速器。不带选项时打开安装向导窗口。\n"
           "\n"
           "  --install 路径 [--desktop]\n"
           "      不打开窗口，安装到“路径”（末级文件夹不是 VantroAccelerator 时自动追加）；\n"
           "      --desktop 同时创建桌面快捷方式。已安装在其他位置时，旧位置的程序文件会被移除，\n"
           "      个人配置文件随之迁移。\n"
           "  --uninstall [--keep-certificate]\n"
           "      不打开窗口，卸载当前用户的安装：程序文件、菜单和桌面启动器、图标、安装记录，\n"
           "      以及安装时放置的系统组件。默认先移除本地根证书（需要管理员授权），\n"
           "      --keep-certificate 保留它。\n"
           "  -h, --help\n"
           "      显示本帮助并退出。\n"
           "\n"
           "启动加速需要特权辅助程序。安装时会请求一次管理员授权，把它和对应的 polkit 动作放到\n" +
           std::string(kSystemHelperFile) + "\n和 " + kSystemPolicyFile + "；卸载时一并移除。\n";
}

int RunCommandLineInstall(
    const CommandLineRequest& request,
    const std::function<InstallReport(const std::filesystem::path&, bool)>& install, std::FILE* out,
    std::FILE* errors) {
    try {
        const std::filesystem::path target = ValidateInstallPath(request.path);
        const InstallReport report = install(target, request.desktop);
        std::fprintf(out, "已安装到：%s\n", target.c_str());
        if (report.replaced) {
            std::fprintf(out, "已移除此前在另一位置的安装：%s\n", report.replaced->c_str());
        }
        std::fflush(out);  // what was done first, then what is missing
        if (!report.notice.empty()) std::fprintf(errors, "%s\n", report.notice.c_str());
        return 0;
    } catch (const InstallStepFailed& error) {
        std::fprintf(errors, "%s\n%s\n", error.what(), error.Cause().c_str());
    } catch (const std::exception& error) {
        std::fprintf(errors, "%s\n", error.what());
    }
    return 1;
}

int RunCommandLineUninstall(const std::function<UninstallResult()>& uninstall, std::FILE* out,
                            std::FILE* errors) {
    try {
        const UninstallResult result = uninstall();
        std::fprintf(out, "已卸载：%s\n", result.path.c_str());
        std::fflush(out);
        if (!result.notice.empty()) std::fprintf(errors, "%s\n", result.notice.c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(errors, "%s\n", error.what());
    }
    return 1;
}

}  // namespace lumora::setup
