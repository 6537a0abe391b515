#pragma once
// Header fields that describe one connection rather than the message: they are dropped when a
// request is passed upstream and when an upstream response is written back to the browser.
// Besides the fixed table, a message may name further such fields in its "Connection" field
// ("Connection: X-Trace" makes "X-Trace" one of them for that message).

#include <string>
#include <string_view>
#include <vector>

namespace lumora {

// True when name is one of "connection", "keep-alive", "proxy-authenticate",
// "proxy-authorization", "te", "trailer", "transfer-encoding", "upgrade", "content-length" or
// "expect", compared ignoring ASCII case. Pure; safe on any thread.
bool IsHopByHop(std::string_view name);

// The elements of a comma-separated field value, without the blanks around them; empty
// elements are dropped as the list syntax allows.
std::vector<std::string_view> FieldListElements(std::string_view value);

// Adds the field names listed in one "Connection" field value (comma-separated, blanks around
// each ignored) to `names`.
void AddConnectionOptions(std::string_view connectionValue, std::vector<std::string>& names);

// True for a name of the table or one of `connectionOptions` (ASCII case ignored).
bool IsHopByHop(std::string_view name, const std::vector<std::string>& connectionOptions);

}  // namespace lumora
