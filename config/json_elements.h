#pragma once
// How the tolerant readers walk a JSON container: array elements, object member values (in the
// document's order), nothing for null, and any other value as a single element of its own.

#include <vector>

namespace lumora {

template <typename Json>
std::vector<const Json*> JsonElements(const Json& value) {
    std::vector<const Json*> elements;
    if (value.is_null()) return elements;
    if (value.is_array() || value.is_object()) {
        for (const auto& element : value) elements.push_back(&element);
    } else {
        elements.push_back(&value);
    }
    return elements;
}

}  // namespace lumora
