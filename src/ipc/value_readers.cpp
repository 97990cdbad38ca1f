/*
 * Turns JSON values into typed values, or into an error text that names what was found and what
 * was expected. The scalar readers each check one type, and the optional and list readers are
 * built from them through or_none and read_list, so an element or optional value is judged by the
 * same rules as a single one.
 */
#include "ipc/value_readers.hpp"

#include <limits>
#include <string_view>

#include "core/fields.hpp"
#include "core/records.hpp"

namespace orvix {

namespace {

// For a value of the wrong JSON type; invalid_value is for a number of the right type that does
// not fit the range.
Unexpected<std::string> invalid_type(const Json& value, std::string_view expected) {
    std::string text = "invalid type: " + describe_json_value(value) + ", expected ";
    text += expected;
    return Unexpected(std::move(text));
}

Unexpected<std::string> invalid_value(const Json& value, std::string_view expected) {
    std::string text = "invalid value: " + describe_json_value(value) + ", expected ";
    text += expected;
    return Unexpected(std::move(text));
}

template <class T>
Expected<std::optional<T>, std::string> or_none(const Json& value,
                                                Expected<T, std::string> (*read)(const Json&)) {
    // Null succeeds with an empty optional. Anything else has to satisfy read, so a wrong type is
    // an error and not treated as absent.
    if (value.is_null()) return std::optional<T>{};
    auto v = read(value);
    if (!v) return Unexpected(std::move(v).error());
    return std::optional<T>(std::move(v).value());
}

template <class T>
Expected<std::vector<T>, std::string> read_list(const Json& value,
                                                Expected<T, std::string> (*read)(const Json&)) {
    // Null is not an empty list and fails here. The first element that cannot be read fails the
    // whole list with that element's error; no partial list is returned.
    if (!value.is_array()) return invalid_type(value, "a sequence");
    std::vector<T> out;
    out.reserve(value.size());
    for (const Json& element : value) {
        auto v = read(element);
        if (!v) return Unexpected(std::move(v).error());
        out.push_back(std::move(v).value());
    }
    return out;
}

Expected<std::uint32_t, std::string> read_u32(const Json& value) {
    constexpr auto max = std::numeric_limits<std::uint32_t>::max();
    // Unsigned comes first because is_number_integer is true for unsigned numbers too, and one
    // above the signed 64-bit range would be misread as int64. So 4294967295 passes, 4294967296
    // and -1 are invalid values, and 5.0, being a float, is an invalid type.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > max) return invalid_value(value, "u32");
        return static_cast<std::uint32_t>(u);
    }
    if (value.is_number_integer()) {
        const auto i = value.get<std::int64_t>();
        if (i < 0 || i > static_cast<std::int64_t>(max)) return invalid_value(value, "u32");
        return static_cast<std::uint32_t>(i);
    }
    return invalid_type(value, "u32");
}

}  // namespace

Expected<std::string, std::string> read_text(const Json& value) {
    if (const auto text = as_text(value)) return std::string(*text);
    return invalid_type(value, "a string");
}

Expected<std::optional<std::string>, std::string> read_optional_text(const Json& value) {
    return or_none(value, &read_text);
}

// 9223372036854775808, one above the largest signed value, is reported as an invalid value, while
// text or a boolean is an invalid type.
Expected<std::int64_t, std::string> read_i64(const Json& value) {
    if (const auto i = as_i64(value)) return *i;
    // The only integers as_i64 turns down are those above the signed range.
    if (value.is_number_unsigned()) return invalid_value(value, "i64");
    return invalid_type(value, "i64");
}

Expected<std::optional<std::int64_t>, std::string> read_optional_i64(const Json& value) {
    return or_none(value, &read_i64);
}

// Checks the type only; any bounds on the number are left to the caller.
Expected<double, std::string> read_f64(const Json& value) {
    if (const auto d = as_f64(value)) return *d;
    return invalid_type(value, "f64");
}

Expected<std::optional<double>, std::string> read_optional_f64(const Json& value) {
    return or_none(value, &read_f64);
}

Expected<bool, std::string> read_flag(const Json& value) {
    if (const auto b = as_bool(value)) return *b;
    return invalid_type(value, "a boolean");
}

Expected<std::vector<std::string>, std::string> read_text_list(const Json& value) {
    return read_list(value, &read_text);
}

Expected<std::vector<std::uint32_t>, std::string> read_u32_list(const Json& value) {
    return read_list(value, &read_u32);
}

}  // namespace orvix
