#include "app/command_line.h"

namespace lumora {

CommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
    CommandLine commandLine;
    for (const auto& argument : arguments) {
        if (argument == "--start") {
            commandLine.start = true;
        } else if (argument == "--headless") {
            commandLine.headless = true;
        } else if (argument == "--remove-certificate") {
            commandLine.removeCertificate = true;
        } else if (argument == "--automation") {
            commandLine.automation = true;
        } else if (argument == "--help" || argument == "-h") {
            commandLine.help = true;
        } else if (argument == "--version") {
            commandLine.version = true;
        } else if (commandLine.error.empty()) {
            commandLine.error =
                (!argument.empty() && argument[0] == '-' ? "未知选项：" : "多余的参数：") +
                argument;
        }
    }
    if (commandLine.error.empty() && commandLine.start && commandLine.removeCertificate) {
        commandLine.error = "--start 与 --remove-certificate 不能同时使用";
    }
    // The certificate removal is a one-shot command without a window.
    if (commandLine.removeCertificate) commandLine.headless = true;
    return commandLine;
}

std::string UsageText(const std::string& program) {
    return "用法：" + program +
           " [选项]\n"
           "Vantro 加速器：本机 Steam 网页服务加速（127.0.0.1:443 本地 TLS 反向代理与 hosts "
           "托管块）。\n"
           "\n"
           "  --start               立即开始加速；首次使用时打印安全确认并视为同意\n"
           "  --headless            不打开窗口，应用日志逐行输出到标准输出；\n"
           "                        Ctrl+C 或 SIGTERM 停止加速并退出\n"
           "  --remove-certificate  从系统与浏览器信任中移除本地根证书并删除其文件，然后退出\n"
           "                        （正在加速时拒绝）\n"
           "  -h, --help            显示本帮助并退出\n"
           "  --version             显示版本号并退出\n"
           "\n"
           "不带 --start 时只检查并恢复上次异常退出留下的 hosts 配置。加速与恢复需要 root "
           "权限，例如：\n"
           "  sudo " +
           program + " --headless --start\n";
}

const char* ProgramVersion() {
    return LUMORA_VERSION;
}

std::optional<int> AnswerWithoutRunning(const CommandLine& commandLine, const std::string& program,
                                        std::FILE* out, std::FILE* error) {
    if (!commandLine.error.empty()) {
        std::fprintf(error, "%s\n\n%s", commandLine.error.c_str(), UsageText(program).c_str());
        std::fflush(error);
        return 2;
    }
    if (commandLine.help) {
        std::fputs(UsageText(program).c_str(), out);
        std::fflush(out);
        return 0;
    }
    if (commandLine.version) {
        std::fprintf(out, "%s\n", ProgramVersion());
        std::fflush(out);
        return 0;
    }
    return std::nullopt;
}

}  // namespace lumora
