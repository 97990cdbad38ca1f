#pragma once
// Hash maps keyed by text that can be searched with a string_view, so that a lookup by a payload
// field needs no temporary string.

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvix {

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

}  // namespace orvix
