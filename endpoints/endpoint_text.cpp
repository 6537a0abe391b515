#include "endpoints/endpoint_text.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "base/errors.h"
#include "config/json_elements.h"

namespace lumora {
namespace {

using Json = nlohmann::json;
// The cache file is read in document order, so that loading stops at the same entry whatever
// the host names are.
using OrderedJson = nlohmann::ordered_json;

// A JSON number or boolean as a 64-bit integer: fractions truncated toward zero (saturated
// beyond the 64-bit range), booleans 0 or 1. Empty for every other kind of value.
template <typename J>
std::optional<std::int64_t> IntegerOf(const J& value) {
    switch (value.type()) {
        case J::value_t::boolean:
            return value.template get<bool>() ? 1 : 0;
        case J::value_t::number_integer:
            return value.template get<std::int64_t>();
        case J::value_t::number_unsigned:
            return static_cast<std::int64_t>(value.template get<std::uint64_t>());
        case J::value_t::number_float: {
            const double number = std::trunc(value.template get<double>());
            constexpr double kLimit = 9223372036854775807.0;  // 2^63, as a double
            if (number >= kLimit) return std::numeric_limits<std::int64_t>::max();
            if (number <= -kLimit) return std::numeric_limits<std::int64_t>::min();
            return static_cast<std::int64_t>(number);
        }
        default:
            return std::nullopt;
    }
}

// Reads one cache entry; empty when a member has an unexpected kind.
std::optional<EndpointSelector::CacheEntry> ReadEntry(const OrderedJson& element) {
    if (!element.is_object()) return std::nullopt;
    EndpointSelector::CacheEntry entry;
    if (const auto it = element.find("Address"); it != element.end()) {
        if (!it->is_string()) return std::nullopt;
        entry.Address = it->get<std::string>();
    }
    if (const auto it = element.find("Latency"); it != element.end()) {
        const auto latency = IntegerOf(*it);
        if (!latency) return std::nullopt;
        entry.Latency = static_cast<std::int32_t>(*latency);
    }
    if (const auto it = element.find("LastSuccess"); it != element.end()) {
        const auto lastSuccess = IntegerOf(*it);
        if (!lastSuccess) return std::nullopt;
        entry.LastSuccess = *lastSuccess;
    }
    return entry;
}

// Appends the entries of one host's value; false when loading has to stop.
bool ReadHost(const OrderedJson& value, std::vector<EndpointSelector::CacheEntry>& entries) {
    if (value.is_null()) return true;
    if (!value.is_array() && !value.is_object()) return false;
    for (const auto& element : value) {
        auto entry = ReadEntry(element);
        if (!entry) return false;
        entries.push_back(std::move(*entry));
    }
    return true;
}

}  // namespace

std::vector<std::string> ParseDohAnswer(std::string_view body) {
    const Json document = Json::parse(body);
    std::vector<std::string> addresses;
    if (!document.is_object()) return addresses;
    const auto answer = document.find("Answer");
    if (answer == document.end()) return addresses;
    for (const Json* element : JsonElements(*answer)) {
        if (!element->is_object()) throw AppError("DNS 应答记录不是对象");
        std::int64_t type = 0;
        if (const auto it = element->find("type"); it != element->end()) {
            const auto number = IntegerOf(*it);
            if (!number) throw AppError("DNS 应答记录类型无效");
            type = *number;
        }
        if (type != 1) continue;
        if (const auto data = element->find("data"); data != element->end()) {
            // get<std::string> raises the library's type error for any other kind of value.
            addresses.push_back(data->get<std::string>());
        }
    }
    return addresses;
}

std::vector<std::string> FilterCandidates(const std::vector<std::string>& addresses,
                                          std::int32_t limit) {
    if (limit < 0) throw AppError("候选地址数量上限无效：" + std::to_string(limit));
    std::vector<std::string> kept;
    std::set<std::string_view> seen;
    for (const auto& address : addresses) {
        if (address.empty() || address == "127.0.0.1" || address == "::1") continue;
        if (!seen.insert(address).second) continue;
        kept.push_back(address);
    }
    if (kept.size() > static_cast<std::size_t>(limit)) kept.resize(static_cast<std::size_t>(limit));
    return kept;
}

bool IsAcceptedProbeStatus(ServiceGroup group, std::int32_t status) {
    if (status >= 200 && status <= 399) return true;
    return group == ServiceGroup::Resources && status == 404;
}

bool ReadEndpointCache(std::string_view text, EndpointCache& cache) {
    const OrderedJson document = OrderedJson::parse(text, nullptr, false);
    if (document.is_discarded()) return false;
    if (document.is_object()) {
        for (const auto& [name, value] : document.items()) {
            if (!ReadHost(value, cache[name])) return false;
        }
    } else if (document.is_array()) {
        std::size_t index = 0;
        for (const auto& value : document) {
            if (!ReadHost(value, cache[std::to_string(index++)])) return false;
        }
    } else {
        return ReadHost(document, cache[""]);
    }
    return true;
}

std::string WriteEndpointCache(const EndpointCache& cache) {
    // nlohmann::json keeps object members in a std::map, which orders the hosts byte-wise and
    // an entry's keys as "Address", "LastSuccess", "Latency".
    Json document = Json::object();
    for (const auto& [host, entries] : cache) {
        Json list = Json::array();
        for (const auto& entry : entries) {
            list.push_back(Json{{"Address", entry.Address},
                                {"Latency", entry.Latency},
                                {"LastSuccess", entry.LastSuccess}});
        }
        document[host] = std::move(list);
    }
    return document.dump(2, ' ', false, Json::error_handler_t::strict);
}

}  // namespace lumora
