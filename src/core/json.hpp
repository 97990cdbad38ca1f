#pragma once
// The JSON value type of the system. The reader is nlohmann/json; objects keep their members in
// ascending byte order of the keys. Writing always goes through JsonWriter, never through dump().

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvix {

using Json = nlohmann::json;

// Parses one complete JSON document (surrounding white space allowed); none for anything else.
std::optional<Json> parse_json(std::string_view text);

}  // namespace orvix
