#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvix {

// One decoded code point and the number of bytes it took; none for a malformed sequence
// (overlong forms, surrogates and values above U+10FFFF are malformed).
struct DecodedChar {
    char32_t code_point;
    std::size_t length;
};
std::optional<DecodedChar> decode_utf8(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);

// True for the characters with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// The text without leading and trailing White_Space characters. A text that is not valid UTF-8
// is trimmed only as far as its valid characters reach.
std::string_view trim_white_space(std::string_view text);

// True when the trimmed text is empty.
inline bool is_blank(std::string_view text) {
    return trim_white_space(text).empty();
}

// The text percent-encoded: ASCII letters, digits and "-_.~" kept, every other byte "%XX".
std::string percent_encode(std::string_view text);

// The decimal number at the start of `text` as strtod reads it in the "C" locale, whatever
// locale the process runs under (GTK sets one from the environment, and under a locale whose
// decimal separator is a comma strtod stops at the point). Out of range: ±HUGE_VAL, or zero
// or a denormal for a value too small.
double c_locale_strtod(const std::string& text);

}  // namespace orvix
