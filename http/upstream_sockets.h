#pragma once
// The sockets of upstream transfers (libcurl's, and the event loops' own connections), known by
// number while they are open, so that a stopping owner can wake its transfers out of their wait
// at once instead of at the next progress call or time check (about a second later). A socket is
// closed under the same lock that a wake-up takes, so a wake-up never reaches a number that was
// closed and handed to someone else. Sockets made without Open are unknown here. Safe on any
// thread.

#include <curl/curl.h>

#include <atomic>

namespace lumora::upstream_sockets {

// Makes a socket (close-on-exec) and files it under the transfer `owner` and its
// stop flag (null: never woken). CURL_SOCKET_BAD on failure.
curl_socket_t Open(int family, int type, int protocol, const void* owner,
                   const std::atomic<bool>* stopFlag) noexcept;
// A non-blocking TCP socket (close-on-exec) for an IPv4 or IPv6 peer, filed as Open files it.
curl_socket_t OpenTcp(bool ipv6, const void* owner, const std::atomic<bool>* stopFlag) noexcept;

// Forgets and closes a socket its user is done with. 0, or 1 when close failed.
int Close(curl_socket_t socket) noexcept;
// Files a known socket (a reused connection) under `owner` and its stop flag.
void Claim(curl_socket_t socket, const void* owner, const std::atomic<bool>* stopFlag) noexcept;
// The transfer `owner` ended: `socket`, opened or claimed by it and kept open for reuse, belongs
// to nobody again (unless another transfer has claimed it since).
void Release(curl_socket_t socket, const void* owner) noexcept;
// Shuts down every socket filed under stopFlag; the transfers waiting on them fail at once.
void Wake(const std::atomic<bool>& stopFlag) noexcept;
// How many sockets are known (for tests).
std::size_t Count() noexcept;

}  // namespace lumora::upstream_sockets
