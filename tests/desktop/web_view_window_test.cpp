// The parts of the window shell that need no display: where a window goes in the work area, and
// the queue that hands work from other threads to the main loop.
#include "desktop/gtk/web_view_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace lumora::gtk {
namespace {

TEST(WebViewWindowTest, WindowsTakeTheirSizeWithinTheWorkAreaCentredInIt) {
    const WindowSize main{1120, 780, 92, 90, 640, 400};
    const WindowSize setup{760, 540, 90, 90, 480, 360};
    const struct {
        const char* label;
        WindowSize size;
        GdkRectangle area;
        GdkRectangle expected;
    } cases[] = {
        {"main, large screen", main, {0, 0, 1600, 1000}, {240, 110, 1120, 780}},
        {"main, full HD below a top panel", main, {0, 27, 1920, 1053}, {400, 163, 1120, 780}},
        {"main, small screen", main, {0, 0, 1024, 768}, {41, 38, 942, 691}},
        {"main, second monitor", main, {1920, 0, 1280, 720}, {2000, 36, 1120, 648}},
        {"setup, large screen", setup, {0, 0, 1600, 1000}, {420, 230, 760, 540}},
        {"setup, small screen", setup, {0, 0, 800, 600}, {40, 30, 720, 540}},
    };
    for (const auto& c : cases) {
        const GdkRectangle placed = PlaceInWorkArea(c.size, c.area);
        EXPECT_EQ(placed.x, c.expected.x) << c.label;
        EXPECT_EQ(placed.y, c.expected.y) << c.label;
        EXPECT_EQ(placed.width, c.expected.width) << c.label;
        EXPECT_EQ(placed.height, c.expected.height) << c.label;
    }
}

// Runs the default main context until `done` holds (or a minute has passed).
template <typename Done>
bool IterateUntil(Done done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done() && std::chrono::steady_clock::now() < end) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::yield();
    }
    return done();
}

TEST(WebViewWindowTest, TasksFromOtherThreadsRunOnTheMainLoopInTheirOrder) {
    const auto queue = UiTaskQueue::Create();
    const auto mainThread = std::this_thread::get_id();
    std::mutex mutex;
    std::vector<int> ran;  // (thread number * 1000 + task number), as run
    bool allOnMainThread = true;
    constexpr int kThreads = 4;
    constexpr int kTasks = 200;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kTasks; ++i) {
                queue->Post([&, value = t * 1000 + i] {
                    std::lock_guard lock(mutex);
                    allOnMainThread = allOnMainThread && std::this_thread::get_id() == mainThread;
                    ran.push_back(value);
                });
            }
        });
    }
    ASSERT_TRUE(IterateUntil([&] {
        std::lock_guard lock(mutex);
        return ran.size() == kThreads * kTasks;
    }));
    for (auto& poster : posters) poster.join();
    EXPECT_TRUE(allOnMainThread);
    // Each thread's tasks ran in the order that thread posted them.
    std::vector<int> next(kThreads, 0);
    for (const int value : ran) {
        const int thread = value / 1000;
        EXPECT_EQ(value % 1000, next[thread]) << "thread " << thread;
        next[thread] = value % 1000 + 1;
    }
}

TEST(WebViewWindowTest, AClosedQueueDropsWhatWaitsAndWhatComesLater) {
    auto queue = UiTaskQueue::Create();
    std::atomic<int> ran{0};
    queue->Post([&] { ++ran; });
    queue->Close();
    std::thread late([&] { queue->Post([&] { ++ran; }); });
    late.join();
    // The queue outlives its last outside owner while a drain is scheduled.
    const std::weak_ptr<UiTaskQueue> watched = queue;
    queue.reset();
    EXPECT_TRUE(IterateUntil([&] { return watched.expired(); }));
    EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace lumora::gtk
