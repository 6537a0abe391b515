#pragma once
// Work handed to the GTK main thread from any thread: the one way other threads reach the
// window. Tasks run in the order they were posted, on the main loop of the default context.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace lumora::gtk {

class UiTaskQueue : public std::enable_shared_from_this<UiTaskQueue> {
  public:
    static std::shared_ptr<UiTaskQueue> Create();

    // Queues `task` for the main loop; any thread, any time. Dropped once the queue is closed.
    void Post(std::function<void()> task);
    // Drops what is queued and everything posted later (the window is gone). Main thread.
    void Close();

  private:
    UiTaskQueue() = default;
    static int Drain(void* queue);

    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    std::shared_ptr<UiTaskQueue> keptAliveWhileScheduled;
    bool closed = false;
};

}  // namespace lumora::gtk
