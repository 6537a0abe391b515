#pragma once
// What the machine's network looks like from this process, for telling a user why no upstream
// could be reached.

namespace lumora::platform {

// True when the routing table of this process's network namespace holds a usable default
// route (IPv4 or IPv6). False when there is none or the table cannot be read.
bool HasDefaultRoute() noexcept;

}  // namespace lumora::platform
