#pragma once
// Whether a local TCP port is free for our listener, and which program holds it when not.
// Safe on any thread; blocks on reading the system's process tables.

#include <optional>
#include <string>

namespace lumora::platform {

struct PortHolder {
    std::string program;  // empty when it cannot be found (another user's process, say)
    long processId = 0;   // 0 when unknown
};

// Empty when a listener could bind 127.0.0.1:`port` now; otherwise what holds it (as far as
// it can be found).
std::optional<PortHolder> FindPortHolder(unsigned short port);

}  // namespace lumora::platform
