#include "desktop/gtk/ui_task_queue.h"

#include <glib.h>

namespace lumora::gtk {

// Everything the main thread reads of a hand-over is published under `mutex`: the idle source
// gets only the address of the queue itself, so no memory written by the posting thread travels
// through GLib (whose own locks thread checkers cannot see). While a drain is scheduled the queue
// keeps itself alive.
std::shared_ptr<UiTaskQueue> UiTaskQueue::Create() {
    return std::shared_ptr<UiTaskQueue>(new UiTaskQueue());
}

void UiTaskQueue::Post(std::function<void()> task) {
    std::lock_guard lock(mutex);
    if (closed) return;
    tasks.push_back(std::move(task));
    if (keptAliveWhileScheduled) return;  // a drain is already scheduled
    keptAliveWhileScheduled = shared_from_this();
    g_idle_add(Drain, this);
}

void UiTaskQueue::Close() {
    std::lock_guard lock(mutex);
    closed = true;
}

// Runs on the main thread (an idle source); tasks queued meanwhile run in the same pass.
int UiTaskQueue::Drain(void* data) {
    auto& queue = *static_cast<UiTaskQueue*>(data);
    for (;;) {
        std::shared_ptr<UiTaskQueue> release;  // outlives the lock below
        std::function<void()> task;
        {
            std::lock_guard lock(queue.mutex);
            if (queue.closed || queue.tasks.empty()) {
                queue.tasks.clear();
                release = std::move(queue.keptAliveWhileScheduled);
                return G_SOURCE_REMOVE;
            }
            task = std::move(queue.tasks.front());
            queue.tasks.pop_front();
        }
        task();
    }
}

}  // namespace lumora::gtk
