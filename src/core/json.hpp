#pragma once
// The JSON value type of the system is nlohmann/json's; objects keep their members in ascending
// byte order of the keys. Reading goes through parse_json and writing through JsonWriter, never
// through nlohmann's parse() and dump().

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/expected.hpp"

namespace orvix {

using Json = nlohmann::json;

// Parses one complete JSON document (surrounding white space allowed); none for anything else,
// including documents nested deeper than 512 levels.
std::optional<Json> parse_json(std::string_view text);

// The same, or what is wrong with the text and where ("invalid UTF-8 at byte 9").
Expected<Json, std::string> read_json(std::string_view text);

// What kind of value it is, as a sentence names it: "an object", "an array", "a string",
// "a number", "true", "false" or "null".
std::string_view json_kind(const Json& value);

}  // namespace orvix
