#pragma once
// Idle libcurl transfer handles kept between requests, so that upstream connections, TLS
// sessions and the parsed CA bundle outlive the request (and the browser connection) that made
// them. Handles are filed by the place their open connection leads to (connect name and pinned
// address): a request only ever gets a handle whose cached connection goes to the endpoint it
// chose. Every handle shares one TLS session cache, so a new connection to a known server
// resumes its session. Safe on any thread.

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "curl_client/curl_handles.h"

namespace lumora {

class TransferPool {
  public:
    // Most idle handles kept for one destination, and in all; surplus handles are closed.
    static constexpr std::size_t kIdlePerDestination = 64;
    static constexpr std::size_t kIdleTotal = 256;

    // The process-wide pool (made on first use, after libcurl's global initialisation).
    static TransferPool& Shared();

    TransferPool();
    ~TransferPool();
    TransferPool(const TransferPool&) = delete;
    TransferPool& operator=(const TransferPool&) = delete;

    // The most recently used idle handle for `destination`, or a new one. Its options are
    // reset; the session cache is attached. Raises "无法初始化 libcurl" when none can be made.
    CurlHandle Take(const std::string& destination);
    // Files a handle whose transfer has ended (successfully or not) for later use.
    void Give(const std::string& destination, CurlHandle handle) noexcept;
    // Closes every idle handle and its connections.
    void Clear() noexcept;
    // How many handles are idle now.
    std::size_t IdleCount();

  private:
    static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* pool);
    static void Unlock(CURL*, curl_lock_data data, void* pool);

    CurlShare share;
    std::mutex shareMutex;  // guards the shared TLS session cache for libcurl
    std::mutex mutex;       // guards idle and idleCount
    std::unordered_map<std::string, std::vector<CurlHandle>> idle;
    std::size_t idleCount = 0;
};

}  // namespace lumora
