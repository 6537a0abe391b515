#include "app/web_bridge.h"

#include <utility>

#include "app/dialog_texts.h"
#include "app/page_messages.h"
#include "config/role_hosts.h"
#include "config/settings.h"
#include "files/app_files.h"

namespace lumora {
namespace {

std::string HttpsRoot(std::string_view host, std::string_view path = "/") {
    return "https://" + std::string(host) + std::string(path);
}

// A file:// address for a local folder; bytes outside the unreserved set are percent-encoded.
std::string FileUri(const std::filesystem::path& folder) {
    static const char* const hex = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const unsigned char byte : folder.string()) {
        const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= '0' && byte <= '9') || byte == '/' || byte == '-' ||
                           byte == '.' || byte == '_' || byte == '~';
        if (plain) {
            uri += static_cast<char>(byte);
        } else {
            uri += '%';
            uri += hex[byte >> 4];
            uri += hex[byte & 0x0f];
        }
    }
    return uri;
}

}  // namespace

WebBridge::WebBridge(WindowHost& window, AppController& controller, Logger& logger,
                     AdministratorRights rights)
    : window(window), controller(controller), logger(logger), rights(std::move(rights)) {}

WebBridge::~WebBridge() {
    if (worker.joinable()) worker.join();
}

void WebBridge::HandleMessage(const std::string& text) {
    try {
        const PageAction message = ParsePageAction(text);
        const std::string& action = message.action;
        logger.Operation("玩家操作：" + action);
        if (action == "start") {
            StartAsync();
        } else if (action == "stop") {
            Stop();
        } else if (action == "refresh-health") {
            PostState();
        } else if (action == "toggle-steam-china") {
            controller.SetUseSteamChinaCm(message.enabled.value_or(true));
            PostState();
        } else if (action == "remove-certificate") {
            try {
                controller.RemoveCertificates();
            } catch (const std::exception& error) {
                PostError(error.what());
            }
        } else if (action == "open-store") {
            window.OpenUri(HttpsRoot(kStoreHost));
        } else if (action == "open-community") {
            window.OpenUri(HttpsRoot(kCommunityHost));
        } else if (action == "open-market") {
            window.OpenUri(HttpsRoot(kCommunityHost, "/market/"));
        } else if (action == "open-config") {
            window.OpenUri(FileUri(ExecutableDirectory()));
        } else if (action == "open-log") {
            window.OpenUri(FileUri(logger.FileFor(LogChannel::App).parent_path()));
        } else if (action == "minimize") {
            window.Minimize();
        } else if (action == "maximize") {
            window.ToggleMaximize();
        } else if (action == "close") {
            window.RequestClose();
        } else if (action == "drag") {
            window.BeginDrag();
        }
    } catch (const std::exception& error) {
        PostError(error.what());
    }
}

void WebBridge::Stop() {
    if (busy) return;
    busy = true;
    PostState();
    try {
        controller.Stop();
    } catch (const std::exception& error) {
        PostError(error.what());
    }
    busy = false;
    PostState();
}

void WebBridge::StartAsync() {
    if (busy || controller.IsRunning()) return;
    const bool acquireRights = !rights.present();
    const bool consented = ReadConsent();
    // One question before the system's password prompt: the rights and, the first time, the
    // consent together.
    if (acquireRights) {
        if (!window.AskOkCancel(kElevationTitle, ElevationText(!consented),
                                DialogIcon::Information)) {
            return;
        }
    } else if (!consented) {
        if (!window.AskOkCancel(kConsentTitle, ConsentText(), DialogIcon::Warning)) return;
    }
    if (!consented) SaveConsent(true);
    busy = true;
    PostState();
    if (worker.joinable()) worker.join();  // a finished earlier start
    try {
        worker = std::thread(&WebBridge::RunStartWorker, this, acquireRights);
    } catch (const std::exception& error) {
        FinishStart(error.what(), "");
    }
}

// The rights are asked for here rather than on the UI thread: the system's authentication
// prompt may stay open for a long time and the window must keep drawing meanwhile.
void WebBridge::RunStartWorker(bool acquireRights) {
    std::optional<std::string> failure;
    std::string cause;
    try {
        if (acquireRights) rights.acquire();
        controller.Start();
    } catch (const std::exception& error) {
        failure = error.what();
        cause = controller.StartFailureCause();
    }
    window.RunOnUiThread([this, failure, cause] { FinishStart(failure, cause); });
}

void WebBridge::FinishStart(std::optional<std::string> failure, const std::string& cause) {
    busy = false;
    PostState();
    // A start given up because the window closes needs no explanation.
    if (failure && *failure != kStartAborted) {
        window.PostToPage(StartFailedMessage(*failure, cause));
    }
    if (failure) PostError(cause.empty() ? *failure : *failure + "。" + cause);
    if (idleTask) std::exchange(idleTask, nullptr)();
}

void WebBridge::WhenIdle(std::function<void()> task) {
    if (busy) {
        idleTask = std::move(task);
    } else {
        task();
    }
}

void WebBridge::PostState() {
    window.PostToPage(StateMessage(busy, controller.IsRunning(), controller.UseSteamChinaCm()));
    window.PostToPage(HealthMessage(controller.Health()));
}

void WebBridge::PostError(const std::string& message) {
    window.PostToPage(ErrorMessage(message));
}

Logger::Handler WebBridge::LogHandler() {
    return [this](std::string message) {
        window.RunOnUiThread(
            [this, message = std::move(message)] { window.PostToPage(LogMessage(message)); });
    };
}

}  // namespace lumora
