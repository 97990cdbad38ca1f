#pragma once
// The JSON value type of the system is nlohmann/json's; objects keep their members in ascending
// byte order of the keys. Reading goes through parse_json and writing through JsonWriter, never
// through nlohmann's parse() and dump().

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvix {

using Json = nlohmann::json;

// Parses one complete JSON document (surrounding white space allowed); none for anything else,
// including documents nested deeper than 512 levels.
std::optional<Json> parse_json(std::string_view text);

}  // namespace orvix
