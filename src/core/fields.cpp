/*
 * Reads single members out of a parsed JSON object as typed optionals. The field readers look the
 * key up through member and hand the value found to the matching conversion, so a value that is
 * not an object, a missing key and a value of the wrong type all give an empty result. Pointers
 * and text views refer into the Json passed in and must not outlive it or a change to it.
 */
#include "core/fields.hpp"

#include <limits>

namespace orvix {

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto& obj = object.get_ref<const Json::object_t&>();
    const auto it = obj.find(key);
    return it == obj.end() ? nullptr : &it->second;
}

std::optional<std::string_view> as_text(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    return std::string_view(value.get_ref<const Json::string_t&>());
}

std::optional<std::int64_t> as_i64(const Json& value) {
    // Tested first because is_number_integer is also true for unsigned values.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        // 2^63 - 1 still converts; 2^63 gives none, since the cast would turn it negative.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

std::optional<double> as_f64(const Json& value) {
    if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
    if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
    if (value.is_number_float()) return value.get<double>();
    return std::nullopt;
}

std::optional<bool> as_bool(const Json& value) {
    if (!value.is_boolean()) return std::nullopt;
    return value.get<bool>();
}

std::optional<std::string_view> text_field(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    return v ? as_text(*v) : std::nullopt;
}

std::optional<std::int64_t> i64_field(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    return v ? as_i64(*v) : std::nullopt;
}

std::optional<double> f64_field(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    return v ? as_f64(*v) : std::nullopt;
}

std::optional<bool> bool_field(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    return v ? as_bool(*v) : std::nullopt;
}

}  // namespace orvix
