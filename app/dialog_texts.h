#pragma once
// The user-facing texts of the application's dialogs, shared by the windowed and the headless
// front ends.

#include <string>

#include "platform/texts.h"

namespace lumora {

// First-use notice shown before the first acceleration: the platform's notice, then the
// dialog's question or, headless, the line saying that "--start" was the answer.
inline constexpr const char* kConsentTitle = "首次使用安全确认";
inline constexpr const char* kConsentQuestion = "是否继续？";
inline constexpr const char* kConsentByStartSwitch = "命令行参数 --start 即表示同意，继续启动。";

inline std::string ConsentText() {
    return std::string(platform::kConsentNotice) + "\n\n" + kConsentQuestion;
}

// Start requested without the rights: the one question before the system's password prompt.
// It says what the rights are for (in the words of the helper's polkit action) and that the
// window goes on by itself; on the first start the first-use notice is part of it.
inline constexpr const char* kElevationTitle = "需要管理员授权";
inline constexpr const char* kElevationText =
    "Vantro 加速器需要管理员授权，以监听本机 443 端口、在 hosts 文件中将 Steam 网站地址指向本机，"
    "并信任本地根证书。\n\n继续后系统会请求输入管理员密码，加速在当前窗口中进行。";

inline std::string ElevationText(bool withConsent) {
    std::string text = kElevationText;
    if (withConsent) text += std::string("\n\n") + platform::kConsentNotice;
    return text + "\n\n" + kConsentQuestion;
}

inline constexpr const char* kAppTitle = "Vantro 加速器";
inline constexpr const char* kInitFailedTitle = "Vantro 加速器初始化失败";
inline constexpr const char* kRecoveryRightsTitle = "异常退出恢复需要管理员权限";
inline constexpr const char* kClosingDuringStartText = "正在取消启动并关闭窗口…";
inline constexpr const char* kTrayTip = "Vantro 加速器 - 免费 Steam 加速";
inline constexpr const char* kTrayOpen = "打开 Vantro 加速器";
inline constexpr const char* kTrayExit = "退出";
// A desktop without a tray host (many window-manager sessions): no error, the window is all.
inline constexpr const char* kNoTrayText = "桌面没有系统托盘：不显示托盘图标，关闭窗口即退出程序";

}  // namespace lumora
