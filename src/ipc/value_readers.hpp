#pragma once
// Readers for the values that commands take from the page: the top-level keys of an argument
// object and the fields of an argument record. Each returns the value or the message that the
// dispatcher wraps into its invalid-arguments reply; a message names the offending value as
// describe_json_value renders it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/expected.hpp"
#include "core/json.hpp"

namespace orvix {

// A string, unchanged (no trimming; the empty string is accepted).
// Else "invalid type: {}, expected a string".
Expected<std::string, std::string> read_text(const Json& value);
// Null is none; otherwise as read_text.
Expected<std::optional<std::string>, std::string> read_optional_text(const Json& value);

// A negative integer or a non-negative one up to 9223372036854775807. A larger integer fails
// with "invalid value: integer `{}`, expected i64", anything else (a floating-point number too)
// with "invalid type: {}, expected i64".
Expected<std::int64_t, std::string> read_i64(const Json& value);
// Null is none; otherwise as read_i64.
Expected<std::optional<std::int64_t>, std::string> read_optional_i64(const Json& value);

// Any number; an integer becomes the nearest double. Else "invalid type: {}, expected f64".
Expected<double, std::string> read_f64(const Json& value);
// Null is none; otherwise as read_f64.
Expected<std::optional<double>, std::string> read_optional_f64(const Json& value);

// True or false; anything else, null included, fails with "invalid type: {}, expected a boolean".
Expected<bool, std::string> read_flag(const Json& value);

// An array of strings, in order; the empty array is accepted. A value that is not an array fails
// with "invalid type: {}, expected a sequence", the first element that is not a string as
// read_text says.
Expected<std::vector<std::string>, std::string> read_text_list(const Json& value);
// An array of integers from 0 to 4294967295, in order; the empty array is accepted. A value that
// is not an array fails with "invalid type: {}, expected a sequence"; the first bad element with
// "invalid value: integer `{}`, expected u32" when it is an integer out of range, else with
// "invalid type: {}, expected u32".
Expected<std::vector<std::uint32_t>, std::string> read_u32_list(const Json& value);

}  // namespace orvix
