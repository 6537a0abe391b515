#pragma once
// The proxy's worker threads: each runs an io_context of its own with the browser connections
// handed to it and an upstream client for their requests to the endpoints, so one thread serves
// many connections and nothing on it ever blocks on the network.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "upstream/upstream_client.h"

namespace lumora {

class EventLoops {
  public:
    struct Loop {
        Loop();
        boost::asio::io_context context;
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
        // Made before the loop's thread starts, used only on it, destroyed after it ended.
        std::unique_ptr<UpstreamClient> upstream;
        // Browser connections served by this loop now.
        std::atomic<int> connections{0};
        std::thread thread;
    };

    // Starts `count` loops (at least one).
    explicit EventLoops(std::size_t count);
    // Stops every loop and waits for its thread. Everything on the loops must have ended.
    ~EventLoops();
    EventLoops(const EventLoops&) = delete;
    EventLoops& operator=(const EventLoops&) = delete;

    // The loop with the fewest connections, the first of equals: a lone browser connection
    // always lands on the same loop and finds the upstream connections kept there.
    Loop& LeastBusy();
    Loop& First() { return *loops.front(); }
    void ForEach(const std::function<void(Loop&)>& visit) {
        for (const auto& loop : loops) visit(*loop);
    }

    // One loop per core, at least two and at most four.
    static std::size_t DefaultCount();

  private:
    void Open(std::size_t count);
    void Close() noexcept;

    std::vector<std::unique_ptr<Loop>> loops;
};

}  // namespace lumora
