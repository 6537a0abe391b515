#pragma once
// Header fields that describe one connection rather than the message: they are dropped when a
// request is passed upstream and when an upstream response is written back to the browser.

#include <string_view>

namespace lumora {

// True when name is one of "connection", "keep-alive", "proxy-authenticate",
// "proxy-authorization", "te", "trailer", "transfer-encoding", "upgrade", "content-length" or
// "expect", compared ignoring ASCII case. Pure; safe on any thread.
bool IsHopByHop(std::string_view name);

}  // namespace lumora
