#pragma once
// Readers for the fields of JSON payloads and arguments. Each reader is strict about the JSON
// type: a value of another type counts as absent.

#include <cstdint>
#include <limits>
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
// payloads this way). They follow the same rules, and are inlined where fields are read: the key
// is then a constant, which makes comparing it with each member's key a few instructions.
[[gnu::always_inline]] inline std::optional<JsonView> member(JsonView object,
                                                             std::string_view key) {
    return object.find(key);
}
inline bool has_member(JsonView object, std::string_view key) {
    return member(object, key).has_value();
}

inline std::optional<std::string_view> as_text(JsonView value) {
    if (!value.is_string()) return std::nullopt;
    return value.text();
}

inline std::optional<std::int64_t> as_i64(JsonView value) {
    switch (value.kind()) {
        case JsonView::Kind::Signed:
            return value.signed_value();
        case JsonView::Kind::Unsigned: {
            const auto u = value.unsigned_value();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return std::nullopt;
            }
            return static_cast<std::int64_t>(u);
        }
        default:
            return std::nullopt;
    }
}

inline std::optional<double> as_f64(JsonView value) {
    switch (value.kind()) {
        case JsonView::Kind::Signed:
            return static_cast<double>(value.signed_value());
        case JsonView::Kind::Unsigned:
            return static_cast<double>(value.unsigned_value());
        case JsonView::Kind::Float:
            return value.float_value();
        default:
            return std::nullopt;
    }
}

inline std::optional<bool> as_bool(JsonView value) {
    if (!value.is_boolean()) return std::nullopt;
    return value.boolean();
}

[[gnu::always_inline]] inline std::optional<std::string_view> text_field(JsonView object,
                                                                         std::string_view key) {
    const auto v = member(object, key);
    return v ? as_text(*v) : std::nullopt;
}

[[gnu::always_inline]] inline std::optional<std::int64_t> i64_field(JsonView object,
                                                                    std::string_view key) {
    const auto v = member(object, key);
    return v ? as_i64(*v) : std::nullopt;
}

[[gnu::always_inline]] inline std::optional<double> f64_field(JsonView object,
                                                              std::string_view key) {
    const auto v = member(object, key);
    return v ? as_f64(*v) : std::nullopt;
}

[[gnu::always_inline]] inline std::optional<bool> bool_field(JsonView object,
                                                             std::string_view key) {
    const auto v = member(object, key);
    return v ? as_bool(*v) : std::nullopt;
}

}  // namespace orvix
