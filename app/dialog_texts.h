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

// Start requested without the rights to change the hosts file.
inline constexpr const char* kElevationTitle = "需要管理员权限";
inline constexpr const char* kElevationText =
    "加速需要修改 hosts，因此要以管理员身份重新启动。\n\n重新启动后会自动继续。";

inline constexpr const char* kAppTitle = "Vantro 加速器";
inline constexpr const char* kInitFailedTitle = "Vantro 加速器初始化失败";
inline constexpr const char* kRecoveryRightsTitle = "异常退出恢复需要管理员权限";
inline constexpr const char* kBusyClosingText = "正在启动或停止，请稍候。";
inline constexpr const char* kTrayTip = "Vantro 加速器 - 免费 Steam 加速";
inline constexpr const char* kTrayOpen = "打开 Vantro 加速器";
inline constexpr const char* kTrayExit = "退出";

}  // namespace lumora
