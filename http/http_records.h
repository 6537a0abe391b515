#pragma once
// One upstream request and its response; values moved between the caller and the client.

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace lumora {

// Ordered (name, value) header fields; duplicates allowed, names keep their letter case.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequestData {
    std::string Method;
    std::string Target;  // absolute path with optional query, starting with "/"
    std::string Body;    // bytes; empty means no body
    HeaderList Headers;
    std::int32_t TimeoutSeconds = 0;  // whole transfer; 0 disables the limit
    // When set, the transfer is given up as soon as the flag reads true (it is looked at while
    // the transfer waits, at least about once a second); the flag outlives the call.
    const std::atomic<bool>* Cancel = nullptr;
};

struct HttpResponseData {
    std::int32_t StatusCode = 0;
    HeaderList Headers;  // final response only, in arrival order
    std::string Body;    // chunked coding removed, never content-decoded
    bool ReusedConnection = false;
};

}  // namespace lumora
