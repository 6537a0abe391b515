// A DNS-over-HTTPS answer body as a resolver sends it, read into candidate addresses and
// filtered as endpoint discovery does.

#include <cstdint>
#include <exception>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "endpoints/endpoint_text.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> addresses;
    try {
        addresses = lumora::ParseDohAnswer(body);
    } catch (const std::exception&) {
        return 0;  // a malformed answer is a failed resolver, reported by the caller
    }
    for (const std::int32_t limit : {0, 1, 16}) {
        const auto kept = lumora::FilterCandidates(addresses, limit);
        LUMORA_FUZZ_CHECK(kept.size() <= static_cast<std::size_t>(limit));
        std::set<std::string> seen;
        for (const auto& address : kept) {
            LUMORA_FUZZ_CHECK(!address.empty() && address != "127.0.0.1" && address != "::1");
            LUMORA_FUZZ_CHECK(seen.insert(address).second);
        }
    }
    return 0;
}
