#include "setup/system_helper.h"

#include <glib.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/elevation.h"
#include "platform/process.h"
#include "platform/secure_path.h"
#include "setup/package_archive.h"

namespace lumora::setup {
namespace {

namespace fs = std::filesystem;

// Run by root with: helper copy, its SHA-256, policy copy, its SHA-256. Each file is copied
// into a new root-owned file beside its destination, checked there (where no one else can
// change it any more) and only then renamed into place.
constexpr const char* kInstallScript = R"SH(set -eu
umask 022
temporary=
trap 'if [ -n "$temporary" ]; then rm -f -- "$temporary"; fi' EXIT
place() {
    folder=${3%/*}
    install -d -o root -g root -m 0755 -- "$folder"
    temporary=$(mktemp -- "$folder/.vantro-setup.XXXXXX")
    cat -- "$1" > "$temporary"
    sum=$(sha256sum < "$temporary")
    if [ "${sum%% *}" != "$2" ]; then
        echo "$3: the file to install changed before root copied it" >&2
        exit 3
    fi
    chown root:root -- "$temporary"
    chmod "$4" -- "$temporary"
    mv -f -- "$temporary" "$3"
    temporary=
}
place "$1" "$2" /usr/local/libexec/vantro-accelerator/vantro-privileged-helper 0755
place "$3" "$4" /usr/share/polkit-1/actions/com.vantro.accelerator.local.policy 0644
)SH";

constexpr const char* kRemoveScript = R"SH(set -eu
rm -f -- /usr/local/libexec/vantro-accelerator/vantro-privileged-helper
rm -f -- /usr/share/polkit-1/actions/com.vantro.accelerator.local.policy
if [ -d /usr/local/libexec/vantro-accelerator ]; then
    rmdir -- /usr/local/libexec/vantro-accelerator 2>/dev/null || true
fi
)SH";

std::string HelperNeeded() {
    return std::string("启动加速需要一个由管理员安装的系统组件（特权辅助程序，") +
           kSystemHelperFile + "）。";
}

std::string RemoveByHand() {
    return std::string("可在终端中运行：sudo rm -f ") + kSystemHelperFile + " " + kSystemPolicyFile;
}

bool RootOwnedWithContent(const char* file, const std::string& content) {
    if (!platform::IsRootOwnedFile(file)) return false;
    std::ifstream in(file, std::ios::binary);
    std::ostringstream read;
    read << in.rdbuf();
    return read.str() == content;
}

void WritePrivateFile(const fs::path& file, const std::string& content) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) throw std::runtime_error("Cannot write setup file");
}

}  // namespace

std::optional<SystemHelperFiles> SystemHelperFilesOf(std::span<const unsigned char> package,
                                                     std::string_view policy) {
    auto helper = ReadZipEntry(package, kPackagedHelper);
    if (!helper) return std::nullopt;
    return SystemHelperFiles{std::move(*helper), std::string(policy)};
}

std::string Sha256Hex(std::string_view bytes) {
    gchar* hex = g_compute_checksum_for_data(
        G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string text = hex;
    g_free(hex);
    return text;
}

bool SystemHelperCurrent(const SystemHelperFiles& files) {
    return RootOwnedWithContent(kSystemHelperFile, files.helper) &&
           RootOwnedWithContent(kSystemPolicyFile, files.policy);
}

bool SystemHelperPresent() {
    std::error_code error;
    return fs::exists(fs::symlink_status(kSystemHelperFile, error)) ||
           fs::exists(fs::symlink_status(kSystemPolicyFile, error));
}

std::vector<std::string> SystemHelperInstallCommand(const fs::path& helperCopy,
                                                    const std::string& helperSha256,
                                                    const fs::path& policyCopy,
                                                    const std::string& policySha256) {
    return {"/bin/sh",           "-c",         kInstallScript,      "vantro-setup",
            helperCopy.string(), helperSha256, policyCopy.string(), policySha256};
}

std::vector<std::string> SystemHelperRemoveCommand() {
    return {"/bin/sh", "-c", kRemoveScript, "vantro-setup"};
}

AdministratorResult RunAsAdministrator(const std::vector<std::string>& command) {
    std::vector<std::string> argv;
    const bool root = platform::IsAdministrator();
    if (!root) {
        const auto pkexec = platform::FindElevationProgram();
        if (!pkexec) return {AdministratorOutcome::NoElevationProgram, ""};
        argv.push_back(pkexec->string());
    }
    argv.insert(argv.end(), command.begin(), command.end());
    const platform::CapturedRun result = platform::RunProgramCapturing(argv);
    if (!result.started) {
        return {root ? AdministratorOutcome::Failed : AdministratorOutcome::NoElevationProgram,
                "cannot start " + argv[0]};
    }
    if (result.status == 0) return {AdministratorOutcome::Done, result.output};
    if (!root) {
        // pkexec's own answers: 126 for a dismissed prompt, 127 for a refusal or no agent.
        const bool noAgent = result.output.find("authentication agent") != std::string::npos;
        if (result.status == 127 && noAgent) return {AdministratorOutcome::NoAgent, result.output};
        if (result.status == 126 ||
            (result.status == 127 && result.output.find("Not authorized") != std::string::npos)) {
            return {AdministratorOutcome::Declined, result.output};
        }
    }
    return {AdministratorOutcome::Failed,
            result.output.empty() ? "exit status " + std::to_string(result.status) : result.output};
}

std::string InstallSystemHelper(const SystemHelperFiles& files, const fs::path& workingFolder) {
    if (platform::IsAdministrator() || SystemHelperCurrent(files)) return "";
    const fs::path folder = workingFolder / "system-helper";
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    const fs::path helperCopy = folder / "vantro-privileged-helper";
    const fs::path policyCopy = folder / "com.vantro.accelerator.local.policy";
    WritePrivateFile(helperCopy, files.helper);
    WritePrivateFile(policyCopy, files.policy);
    // The expected values come from the bytes in this process's memory, not from the copies.
    const AdministratorResult result = RunAsAdministrator(SystemHelperInstallCommand(
        helperCopy, Sha256Hex(files.helper), policyCopy, Sha256Hex(files.policy)));
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    switch (result.outcome) {
        case AdministratorOutcome::Done:
            return "";
        case AdministratorOutcome::Declined:
            return HelperNeeded() +
                   "管理员授权已取消，该组件没有安装；重新运行安装程序并完成授权即可补装。";
        case AdministratorOutcome::NoElevationProgram:
            return HelperNeeded() +
                   "未找到 pkexec，无法请求管理员授权；请先安装它（sudo apt-get install "
                   "pkexec），再重新运行安装程序。";
        case AdministratorOutcome::NoAgent:
            return HelperNeeded() +
                   "没有正在运行的身份验证代理（polkit agent）来询问管理员密码；请安装并启动一个"
                   "（例如 sudo apt-get install lxpolkit），或在终端中用 --install "
                   "重新安装（pkexec 会在终端中询问密码）。";
        case AdministratorOutcome::Failed:
            break;
    }
    return HelperNeeded() + "安装该组件失败：" + result.detail;
}

std::string RemoveSystemHelper() {
    if (platform::IsAdministrator() || !SystemHelperPresent()) return "";
    const AdministratorResult result = RunAsAdministrator(SystemHelperRemoveCommand());
    switch (result.outcome) {
        case AdministratorOutcome::Done:
            return "";
        case AdministratorOutcome::Declined:
            return "管理员授权已取消，系统组件（特权辅助程序及其 polkit 动作）没有移除。" +
                   RemoveByHand();
        case AdministratorOutcome::NoElevationProgram:
        case AdministratorOutcome::NoAgent:
            return "无法请求管理员授权，系统组件（特权辅助程序及其 polkit 动作）没有移除。" +
                   RemoveByHand();
        case AdministratorOutcome::Failed:
            break;
    }
    return "移除系统组件失败：" + result.detail + "。" + RemoveByHand();
}

}  // namespace lumora::setup
