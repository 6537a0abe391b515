#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>

#include "platform/output_relay.h"

namespace lumora::platform {
namespace {

constexpr std::size_t kTailLimit = 4096;

}  // namespace

OutputRelay::OutputRelay(FileDescriptor source) : source(std::move(source)) {
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) == 0) {
        wakeRead.Reset(wake[0]);
        wakeWrite.Reset(wake[1]);
    }
    thread = std::thread(&OutputRelay::Run, this);
}

OutputRelay::~OutputRelay() {
    if (wakeWrite) {
        const char stop = 1;
        [[maybe_unused]] const auto ignored = ::write(wakeWrite.Get(), &stop, 1);
    }
    if (thread.joinable()) thread.join();
}

void OutputRelay::Run() {
    std::array<char, 1024> buffer{};
    for (;;) {
        std::array<pollfd, 2> watched{{{source.Get(), POLLIN, 0}, {wakeRead.Get(), POLLIN, 0}}};
        const int ready = ::poll(watched.data(), wakeRead ? 2 : 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (watched[1].revents & POLLIN) != 0) break;
        const auto count = ::read(source.Get(), buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        // Written on as it came: the child's messages still reach the terminal.
        [[maybe_unused]] const auto ignored =
            ::write(STDERR_FILENO, buffer.data(), static_cast<std::size_t>(count));
        const std::lock_guard lock(mutex);
        tail.append(buffer.data(), static_cast<std::size_t>(count));
        if (tail.size() > kTailLimit) tail.erase(0, tail.size() - kTailLimit);
    }
    {
        const std::lock_guard lock(mutex);
        atEnd = true;
    }
    ended.notify_all();
}

bool OutputRelay::WaitForEnd(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return ended.wait_for(lock, timeout, [this] { return atEnd; });
}

std::string OutputRelay::Text() const {
    const std::lock_guard lock(mutex);
    return tail;
}

}  // namespace lumora::platform
