// The endpoint cache file as it may be found on disk (cut short, edited, written by an earlier
// version): read tolerantly, then written and read back, which must give the same entries.

#include <cstdint>
#include <string>
#include <string_view>

#include "endpoints/endpoint_text.h"
#include "fuzz/fuzz_support.h"

namespace {

bool SameEntries(const lumora::EndpointCache& a, const lumora::EndpointCache& b) {
    if (a.size() != b.size()) return false;
    for (auto left = a.begin(), right = b.begin(); left != a.end(); ++left, ++right) {
        if (left->first != right->first || left->second.size() != right->second.size()) {
            return false;
        }
        for (std::size_t i = 0; i < left->second.size(); ++i) {
            const auto& x = left->second[i];
            const auto& y = right->second[i];
            if (x.Address != y.Address || x.Latency != y.Latency ||
                x.LastSuccess != y.LastSuccess) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    lumora::EndpointCache cache;
    (void)lumora::ReadEndpointCache(text, cache);
    // What was read came from valid JSON text, so it can be written again.
    const std::string written = lumora::WriteEndpointCache(cache);
    lumora::EndpointCache again;
    LUMORA_FUZZ_CHECK(lumora::ReadEndpointCache(written, again));
    LUMORA_FUZZ_CHECK(SameEntries(cache, again));
    LUMORA_FUZZ_CHECK(lumora::WriteEndpointCache(again) == written);
    return 0;
}
