#include "platform/texts.h"

namespace lumora::platform {

const char* const kConsentNotice =
    "Vantro 加速器将在当前用户下创建并信任一个本地根证书，用于白名单域名的 HTTPS 反向代理。\n\n"
    "根私钥使用当前用户独有的密钥文件加密保存。登录请求仅在本机转发，不记录密码、Cookie "
    "或请求正文。停止加速后可以移除证书。";
const char* const kProtectKeyFailed = "无法使用当前用户的密钥文件保护根证书私钥";
const char* const kSessionEndStopping = "会话结束（关机或注销）：自动停止加速并恢复配置";
const char* const kSessionEndRestoreFailed = "会话结束前恢复配置失败";
const char* const kRootEncodingFailed = "无法编码根证书";

}  // namespace lumora::platform
