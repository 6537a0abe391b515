#pragma once
// One upstream request and its response; values moved between the caller and the client.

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
};

struct HttpResponseData {
    std::int32_t StatusCode = 0;
    HeaderList Headers;  // final response only, in arrival order
    std::string Body;    // chunked coding removed, never content-decoded
    bool ReusedConnection = false;
};

}  // namespace lumora
