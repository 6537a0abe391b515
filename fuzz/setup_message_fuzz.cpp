// The setup page's messages, one per LF, through the setup program's own bridge, with a window
// that records what it was asked and an installation that only records its target. Every
// message to the page must be JSON; an installation may only target a checked absolute path
// that ends in the program folder.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz/fuzz_support.h"
#include "setup/install_path.h"
#include "setup/setup_bridge.h"

namespace {

namespace setup = lumora::setup;

class RecordingWindow : public setup::SetupWindowHost {
  public:
    void PostToPage(const std::string& json) override {
        const auto message = nlohmann::json::parse(json, nullptr, false);
        LUMORA_FUZZ_CHECK(message.is_object() && message.contains("type"));
    }
    void Minimize() override {}
    void Close() override { closed = true; }
    void BeginDrag() override {}
    std::optional<std::filesystem::path> ChooseFolder() override { return chosen; }
    void LaunchApplication(const std::filesystem::path& installPath) override {
        LUMORA_FUZZ_CHECK(!installPath.empty());
    }
    std::optional<std::filesystem::path> chosen;
    bool closed = false;
};

// Tasks for the UI thread, run by the fuzz loop.
class UiQueue {
  public:
    void Post(std::function<void()> task) {
        std::lock_guard lock(mutex);
        tasks.push_back(std::move(task));
        ready.notify_all();
    }
    // Waits for the one result task of an installation and runs it.
    void RunOne() {
        std::unique_lock lock(mutex);
        ready.wait(lock, [this] { return !tasks.empty(); });
        auto task = std::move(tasks.front());
        tasks.pop_front();
        lock.unlock();
        task();
    }

  private:
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> tasks;
};

// How many threads the process runs now.
std::size_t ThreadCount() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                      std::filesystem::directory_iterator()));
}

void CheckTarget(const std::filesystem::path& target) {
    LUMORA_FUZZ_CHECK(target.is_absolute());
    LUMORA_FUZZ_CHECK(target.native().front() == '/');
    for (const auto& part : target) LUMORA_FUZZ_CHECK(part != ".." && part != ".");
    LUMORA_FUZZ_CHECK(target.filename() != "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RecordingWindow window;
    UiQueue ui;
    // The first line, when it is a path, is what the folder picker answers.
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const std::size_t first = rest.find('\n');
    if (first != std::string_view::npos) {
        const std::string_view picked = rest.substr(0, first);
        if (!picked.empty() && picked.find('\0') == std::string_view::npos) {
            window.chosen = std::filesystem::path(std::string(picked));
        }
        rest.remove_prefix(first + 1);
    }
    const bool failing = size > 0 && (data[0] & 1) != 0;
    setup::SetupBridge bridge(
        window, [&ui](std::function<void()> task) { ui.Post(std::move(task)); },
        [failing](const std::filesystem::path& target, bool) -> setup::InstallReport {
            CheckTarget(target);
            if (failing) throw std::runtime_error("安装失败：\xff磁盘已满");
            return {};
        },
        "0.4.0", "/home/user/.local/share/Programs/VantroAccelerator",
        [failing](bool) -> setup::UninstallResult {
            if (failing) throw std::runtime_error("卸载失败：\xfe");
            return {"/home/user/.local/share/Programs/VantroAccelerator", {}};
        },
        [] { return std::optional<std::filesystem::path>("/home/user/Apps/VantroAccelerator"); });
    const std::size_t threadsBefore = ThreadCount();
    while (!rest.empty() && !window.closed) {
        const std::size_t end = rest.find('\n');
        bridge.HandleMessage(std::string(rest.substr(0, end)));
        // An installation's result comes back on the UI thread before the next message.
        if (bridge.Installing()) {
            ui.RunOne();
            LUMORA_FUZZ_CHECK(!bridge.Installing());
            // The bridge's worker is detached and ends just after it has posted its result;
            // wait for that, so that what it still holds is not taken for a leak of this input.
            while (ThreadCount() > threadsBefore) std::this_thread::yield();
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return 0;
}
