#include "curl_client/transfer_pool.h"

#include "base/errors.h"

namespace lumora {

TransferPool& TransferPool::Shared() {
    static TransferPool pool;
    return pool;
}

TransferPool::TransferPool() : share(curl_share_init()) {
    // Without a share the pool still works; new connections then make full handshakes.
    if (share) {
        curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, &TransferPool::Lock);
        curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, &TransferPool::Unlock);
        curl_share_setopt(share.get(), CURLSHOPT_USERDATA, this);
        curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
}

TransferPool::~TransferPool() {
    // Handles detach from the share as they are cleaned up, so they go first.
    Clear();
}

void TransferPool::Lock(CURL*, curl_lock_data, curl_lock_access, void* pool) {
    static_cast<TransferPool*>(pool)->shareMutex.lock();
}

void TransferPool::Unlock(CURL*, curl_lock_data, void* pool) {
    static_cast<TransferPool*>(pool)->shareMutex.unlock();
}

CurlHandle TransferPool::Take(const std::string& destination) {
    CurlHandle handle;
    {
        std::lock_guard lock(mutex);
        if (auto found = idle.find(destination); found != idle.end() && !found->second.empty()) {
            handle = std::move(found->second.back());
            found->second.pop_back();
            --idleCount;
        }
    }
    if (handle) {
        // Keeps the handle's open connection, TLS session and CA store; clears every option.
        curl_easy_reset(handle.get());
    } else {
        handle.reset(curl_easy_init());
        if (!handle) throw AppError("无法初始化 libcurl");
    }
    if (share) curl_easy_setopt(handle.get(), CURLOPT_SHARE, share.get());
    return handle;
}

void TransferPool::Give(const std::string& destination, CurlHandle handle) noexcept {
    if (!handle) return;
    try {
        std::lock_guard lock(mutex);
        auto& handles = idle[destination];
        if (handles.size() < kIdlePerDestination && idleCount < kIdleTotal) {
            handles.push_back(std::move(handle));
            ++idleCount;
            return;
        }
    } catch (...) {
        // No room to file it.
    }
    // A handle that was not filed is closed here, outside the lock.
}

std::size_t TransferPool::IdleCount() {
    std::lock_guard lock(mutex);
    return idleCount;
}

void TransferPool::Clear() noexcept {
    std::unordered_map<std::string, std::vector<CurlHandle>> closing;
    {
        std::lock_guard lock(mutex);
        closing.swap(idle);
        idleCount = 0;
    }
}

}  // namespace lumora
