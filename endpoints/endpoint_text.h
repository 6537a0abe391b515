#pragma once
// Pure text helpers of the endpoint selector: the DNS-over-HTTPS answer parser, the candidate
// filter, the probe status rule and the cache file format. No I/O, no shared state; safe on
// any thread.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.h"
#include "endpoints/endpoint_selector.h"

namespace lumora {

using EndpointCache = std::map<std::string, std::vector<EndpointSelector::CacheEntry>>;

// The "data" texts of the A records (type 1) of a JSON DNS answer, in answer order. A body
// that is no object or has no "Answer" gives an empty list. Raises the JSON library's error
// for a body that is not strict JSON, and an error when an answer element is no object, its
// "type" is not a number (a boolean counts as 0 or 1, a fraction is truncated, a missing type
// is 0) or an A record's "data" is not a string.
std::vector<std::string> ParseDohAnswer(std::string_view body);

// Drops empty texts, "127.0.0.1", "::1" and repeats (the first occurrence keeps its place),
// then keeps at most `limit` entries. Raises when `limit` is negative.
std::vector<std::string> FilterCandidates(const std::vector<std::string>& addresses,
                                          std::int32_t limit);

// Whether a probe answered with `status` counts as working: 200-399, and 404 for Resources.
bool IsAcceptedProbeStatus(ServiceGroup group, std::int32_t status);

// Adds the entries of a cache file to `cache`, tolerating any JSON document: root members in
// document order (array elements named by their index, any other root value under ""), each
// member's entries appended to the host's list. Stops at the first value of an unexpected kind
// and keeps what was read until then. Returns true when the whole text was taken, false when
// it stopped early (not JSON included). Never raises for bad input.
bool ReadEndpointCache(std::string_view text, EndpointCache& cache);

// The cache file text: hosts in byte-wise order, entries as {"Address","LastSuccess",
// "Latency"}, indented by 2 spaces, raw UTF-8, no final line break. Raises the JSON library's
// error for a text that is not valid UTF-8.
std::string WriteEndpointCache(const EndpointCache& cache);

}  // namespace lumora
