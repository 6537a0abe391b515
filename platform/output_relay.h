#pragma once
// Copies what a child process writes on a pipe to this process's standard error as it comes,
// and keeps the last few kilobytes of it, so that a failure the child only printed can be named
// to the user.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/file_descriptor.h"

namespace lumora::platform {

class OutputRelay {
  public:
    // Takes the read end of the pipe and starts copying on a thread of its own.
    explicit OutputRelay(FileDescriptor source);
    // Stops copying (also while the writer still holds the pipe) and joins the thread.
    ~OutputRelay();
    OutputRelay(const OutputRelay&) = delete;
    OutputRelay& operator=(const OutputRelay&) = delete;

    // Waits up to `timeout` for every writer to have closed the pipe; true when they have.
    bool WaitForEnd(std::chrono::milliseconds timeout);
    // The last bytes read so far (at most 4 KiB). Any thread.
    std::string Text() const;

  private:
    void Run();

    FileDescriptor source;
    FileDescriptor wakeRead, wakeWrite;
    mutable std::mutex mutex;
    std::condition_variable ended;
    bool atEnd = false;
    std::string tail;
    std::thread thread;
};

}  // namespace lumora::platform
