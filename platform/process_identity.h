#pragma once
// Which process this is: the operating system's number for a process, wide enough for every
// platform's process ids.

#include <cstdint>

namespace lumora::platform {

using ProcessId = std::int64_t;

// The id of the calling process.
ProcessId CurrentProcessId();

}  // namespace lumora::platform
