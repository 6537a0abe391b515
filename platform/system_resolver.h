#pragma once
// Name resolution through the operating system's resolver (which reads the hosts file and the
// system's DNS configuration).

#include <string>
#include <vector>

namespace lumora::platform {

// The IPv4 and IPv6 addresses the system resolver gives for `name` (asked for TCP on port 443),
// as text ("203.0.113.7", "2001:db8::1"), in the resolver's order. Empty when the name does
// not resolve or the lookup fails. Blocks for as long as the resolver takes; safe on any
// thread.
std::vector<std::string> ResolveWithSystem(const std::string& name);

}  // namespace lumora::platform
