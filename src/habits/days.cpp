/*
 * Parses, steps and prints calendar days written as ten bytes, year first. previous_day and
 * next_day split the text into numbers, move them by one day with a carry into month and year, and
 * format the result; a text that does not parse is logged and returned unchanged. Parsing checks
 * the shape and not the ranges, so a month of 13 or a day of 0 can reach the stepping code, which
 * therefore compares with <= and >= instead of equality.
 */
#include "habits/days.hpp"

#include <charconv>

#include "core/log.hpp"

namespace orvix {

namespace {

constexpr std::string_view kLogTarget = "orvix_lib::habits";

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

std::uint32_t digit(char c) {
    return static_cast<std::uint32_t>(c - '0');
}

bool is_continuation_byte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U;
}

// Two bytes: "DD" or "+D".
std::optional<std::uint32_t> parse_two(std::string_view s) {
    if (is_digit(s[0]) && is_digit(s[1])) return digit(s[0]) * 10 + digit(s[1]);
    if (s[0] == '+' && is_digit(s[1])) return digit(s[1]);
    return std::nullopt;
}

// Four bytes: "YYYY", "+YYY" or "-YYY".
std::optional<std::int32_t> parse_year(std::string_view s) {
    if (!is_digit(s[1]) || !is_digit(s[2]) || !is_digit(s[3])) return std::nullopt;
    const auto low = static_cast<std::int32_t>(digit(s[1]) * 100 + digit(s[2]) * 10 + digit(s[3]));
    if (is_digit(s[0])) return static_cast<std::int32_t>(digit(s[0])) * 1000 + low;
    if (s[0] == '+') return low;
    if (s[0] == '-') return -low;
    return std::nullopt;
}

void append_padded(std::string& out, std::uint64_t value, std::size_t width) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    const auto len = static_cast<std::size_t>(res.ptr - buf);
    // The width is a minimum: 7 at width 2 becomes "07", while 10000 at width 4 keeps its five
    // digits.
    if (len < width) out.append(width - len, '0');
    out.append(buf, len);
}

}  // namespace

std::optional<IsoDay> parse_iso_day(std::string_view text) {
    if (text.size() != 10) return std::nullopt;
    // A continuation byte at one of these places would mean that a character straddles the edge of
    // a field. Other separators than hyphens are accepted, so "2024/03/01" parses.
    for (std::size_t i : {4U, 5U, 7U, 8U}) {
        if (is_continuation_byte(text[i])) return std::nullopt;
    }
    const auto year = parse_year(text.substr(0, 4));
    const auto month = parse_two(text.substr(5, 2));
    const auto day = parse_two(text.substr(8, 2));
    if (!year || !month || !day) return std::nullopt;
    return IsoDay{*year, *month, *day};
}

bool is_leap_year(std::int32_t year) {
    // Remainders are only compared with zero, so the rule works for negative years as well.
    return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0);
}

std::uint32_t month_length(std::int32_t year, std::uint32_t month) {
    switch (month) {
        case 1:
        case 3:
        case 5:
        case 7:
        case 8:
        case 10:
        case 12:
            return 31;
        case 2:
            return is_leap_year(year) ? 29 : 28;
        // Besides the 30-day months, this answers for numbers outside 1 to 12.
        default:
            return 30;
    }
}

std::string format_iso_day(const IsoDay& day) {
    std::string out;
    // Widened so that the magnitude of the lowest year is representable.
    const std::int64_t year = day.year;
    // The sign takes one of the four columns, so -5 prints as "-005", which parse_year reads back.
    if (year < 0) {
        out += '-';
        append_padded(out, static_cast<std::uint64_t>(-year), 3);
    } else {
        append_padded(out, static_cast<std::uint64_t>(year), 4);
    }
    out += '-';
    append_padded(out, day.month, 2);
    out += '-';
    append_padded(out, day.day, 2);
    return out;
}

std::string previous_day(std::string_view text) {
    const auto parsed = parse_iso_day(text);
    if (!parsed) {
        log::warn(kLogTarget, "previous_day: malformed ISO", {{"day", std::string(text)}});
        return std::string(text);
    }
    IsoDay d = *parsed;
    if (d.day >= 2) {
        d.day -= 1;
    } else if (d.month <= 1) {
        // Parsed years lie in -999..9999, so this cannot overflow.
        d.year -= 1;
        d.month = 12;
        d.day = 31;
    } else {
        d.month -= 1;
        // The month is lowered first because the length needed is that of the month being entered:
        // 2024-03-01 becomes 2024-02-29.
        d.day = month_length(d.year, d.month);
    }
    return format_iso_day(d);
}

std::string next_day(std::string_view text) {
    const auto parsed = parse_iso_day(text);
    if (!parsed) {
        log::warn(kLogTarget, "next_day: malformed ISO", {{"day", std::string(text)}});
        return std::string(text);
    }
    IsoDay d = *parsed;
    // Days past the month's end roll over too: 2023-02-31 gives 2023-03-01, just as 2023-02-28
    // does.
    if (d.day >= month_length(d.year, d.month)) {
        if (d.month >= 12) {
            d.year += 1;
            d.month = 1;
        } else {
            d.month += 1;
        }
        d.day = 1;
    } else {
        d.day += 1;
    }
    return format_iso_day(d);
}

}  // namespace orvix
