#pragma once
// Readers for the fields of JSON payloads and arguments. Each reader is strict about the JSON
// type: a value of another type counts as absent.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json.hpp"
#include "core/json_view.hpp"

namespace orvix {

// The member under key when `object` is a JSON object that holds it; otherwise nullptr.
const Json* member(const Json& object, std::string_view key);
inline bool has_member(const Json& object, std::string_view key) {
    return member(object, key) != nullptr;
}

// A text only from a JSON string.
std::optional<std::string_view> as_text(const Json& value);
// A signed 64-bit integer only from a JSON integer that fits.
std::optional<std::int64_t> as_i64(const Json& value);
// A 64-bit float from any JSON number.
std::optional<double> as_f64(const Json& value);
// A boolean only from JSON true or false.
std::optional<bool> as_bool(const Json& value);

std::optional<std::string_view> text_field(const Json& object, std::string_view key);
std::optional<std::int64_t> i64_field(const Json& object, std::string_view key);
std::optional<double> f64_field(const Json& object, std::string_view key);
std::optional<bool> bool_field(const Json& object, std::string_view key);

// The same readers over a parsed document that refers to its text (the replay at start reads
// payloads this way). They follow the same rules.
std::optional<JsonView> member(JsonView object, std::string_view key);
inline bool has_member(JsonView object, std::string_view key) {
    return member(object, key).has_value();
}
std::optional<std::string_view> as_text(JsonView value);
std::optional<std::int64_t> as_i64(JsonView value);
std::optional<double> as_f64(JsonView value);
std::optional<bool> as_bool(JsonView value);
std::optional<std::string_view> text_field(JsonView object, std::string_view key);
std::optional<std::int64_t> i64_field(JsonView object, std::string_view key);
std::optional<double> f64_field(JsonView object, std::string_view key);
std::optional<bool> bool_field(JsonView object, std::string_view key);

}  // namespace orvix
