#pragma once
// The user-facing texts of the application's dialogs, shared by the windowed and the headless
// front ends.

namespace lumora {

// First-use notice shown before the first acceleration.
inline constexpr const char* kConsentTitle = "首次使用安全确认";
inline constexpr const char* kConsentText =
    "Vantro 加速器将在当前用户下创建并信任一个本地根证书，用于白名单域名的 HTTPS 反向代理。\n\n"
    "根私钥使用当前用户独有的密钥文件加密保存。登录请求仅在本机转发，不记录密码、Cookie "
    "或请求正文。停止加速后可以移除证书。\n\n是否继续？";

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
