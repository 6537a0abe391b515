#include "proxy/event_loops.h"

#include <algorithm>

namespace lumora {

EventLoops::Loop::Loop() : context(1), work(context.get_executor()) {}

EventLoops::EventLoops(std::size_t count) {
    try {
        Open(count);
    } catch (...) {
        Close();
        throw;
    }
}

void EventLoops::Open(std::size_t count) {
    for (std::size_t index = 0; index < std::max<std::size_t>(count, 1); ++index) {
        auto loop = std::make_unique<Loop>();
        loop->upstream = std::make_unique<UpstreamClient>(loop->context);
        Loop* raw = loop.get();
        loops.push_back(std::move(loop));
        raw->thread = std::thread([raw] {
            // A handler that raises must not end the loop: the connection it served ends, the
            // others go on.
            for (;;) {
                try {
                    raw->context.run();
                    return;
                } catch (...) {
                }
            }
        });
    }
}

EventLoops::~EventLoops() {
    Close();
}

void EventLoops::Close() noexcept {
    for (auto& loop : loops) {
        loop->work.reset();
        loop->context.stop();
    }
    for (auto& loop : loops) {
        if (loop->thread.joinable()) loop->thread.join();
        loop->upstream.reset();
    }
}

EventLoops::Loop& EventLoops::LeastBusy() {
    Loop* best = loops.front().get();
    for (const auto& loop : loops) {
        if (loop->connections.load(std::memory_order_relaxed) <
            best->connections.load(std::memory_order_relaxed)) {
            best = loop.get();
        }
    }
    return *best;
}

std::size_t EventLoops::DefaultCount() {
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
}

}  // namespace lumora
