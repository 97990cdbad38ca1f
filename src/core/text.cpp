/*
 * Decodes and checks UTF-8, trims Unicode white space, percent-encodes bytes and parses numbers
 * under the "C" locale when that can be made. One strict decoder serves both the validity check
 * and the trimming, which walk forward by the length it returns. The check stops at the first
 * malformed sequence, while the trimming keeps such bytes as text. Percent-encoding works on raw
 * bytes, so its input need not be valid UTF-8.
 */
#include "core/text.hpp"

#include <locale.h>

#include <cstdlib>
#include <cstring>

namespace orvix {

std::optional<DecodedChar> decode_utf8(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) return DecodedChar{b0, 1};

    std::size_t len = 0;
    char32_t cp = 0;
    // Smallest code point that needs `len` bytes; a lower result is an overlong form. C0 80
    // decodes to 0, below 0x80, and is refused.
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return std::nullopt;
    }
    // `pos` is below the size here, so the subtraction cannot wrap.
    if (text.size() - pos < len) return std::nullopt;
    for (std::size_t i = 1; i < len; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return DecodedChar{cp, len};
}

bool is_valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Fast path over ASCII runs, eight bytes at a time.
        if (text.size() - pos >= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, text.data() + pos, 8);
            // Tests the top bit of all eight bytes at once, so byte order does not matter.
            if ((word & 0x8080808080808080ULL) == 0) {
                pos += 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const auto d = decode_utf8(text, pos);
        if (!d) return false;
        pos += d->length;
    }
    return true;
}

bool is_unicode_white_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        const auto d = decode_utf8(text, start);
        if (!d || !is_unicode_white_space(d->code_point)) break;
        start += d->length;
    }
    // Walk forward to find the end of the last character that is not white space; a backward
    // walk would have to guess where malformed sequences begin.
    std::size_t end = start;
    std::size_t pos = start;
    while (pos < text.size()) {
        const auto d = decode_utf8(text, pos);
        if (!d) {
            // A malformed byte counts as text: a space, FF and a space trim to FF alone.
            ++pos;
            end = pos;
            continue;
        }
        pos += d->length;
        if (!is_unicode_white_space(d->code_point)) end = pos;
    }
    return text.substr(start, end - start);
}

std::string percent_encode(std::string_view text) {
    constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        // Where char is signed, a byte from 0x80 up would be negative and index outside `hex`
        // after the shift.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

double c_locale_strtod(const std::string& text) {
    // Made once and kept for the life of the process.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    // Without the locale object, the decimal point follows the current locale. Either way trailing
    // text is ignored, and text with no number gives 0.
    if (c_locale == static_cast<locale_t>(0)) return std::strtod(text.c_str(), nullptr);
    return ::strtod_l(text.c_str(), nullptr, c_locale);
}

}  // namespace orvix
