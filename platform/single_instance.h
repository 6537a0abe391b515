#pragma once
// One running instance per user (per machine for root): an flock lock file (released by the kernel
// when the process dies) and a Unix-domain socket on which the running instance hears "activate".

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/file_descriptor.h"

namespace lumora::platform {

// Folder for the lock and the socket. As root: "/run/vantro-accelerator" (created 0700), one
// per machine whatever the environment. Otherwise $XDG_RUNTIME_DIR when set, else `fallback`.
std::filesystem::path InstanceFolder(const std::filesystem::path& fallback);

class SingleInstance {
  public:
    // The application's instances; another program names its own ("<name>.lock", "<name>.sock").
    static constexpr std::string_view kApplication = "vantro-accelerator";

    // Takes the lock in `folder`; empty when another process holds it.
    static std::unique_ptr<SingleInstance> Acquire(const std::filesystem::path& folder,
                                                   std::string_view name = kApplication);

    // True when a running process holds the lock in `folder` (without taking it; a missing
    // lock file means no one holds it).
    static bool IsHeld(const std::filesystem::path& folder, std::string_view name = kApplication);

    // Sends "activate" to the instance holding the lock; false when nobody answers.
    static bool NotifyRunning(const std::filesystem::path& folder,
                              std::string_view name = kApplication);

    // Starts listening for "activate"; `onActivate` runs on the listener thread. A socket file
    // left by a killed instance is stale and is replaced.
    void Listen(std::function<void()> onActivate);

    ~SingleInstance();  // stops the listener, removes the socket, releases the lock
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

  private:
    SingleInstance(std::filesystem::path socketPath, FileDescriptor lock);

    std::filesystem::path socketPath;
    FileDescriptor lock;  // holds the flock while open
    FileDescriptor listenSocket;
    std::thread listener;
};

}  // namespace lumora::platform
