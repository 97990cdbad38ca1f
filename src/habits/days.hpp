#pragma once
// Calendar-day arithmetic on "YYYY-MM-DD" texts. Parsing is deliberately lenient (month and day
// are not range-checked) so that whatever a page once logged can still be stepped through.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvix {

struct IsoDay {
    std::int32_t year;
    std::uint32_t month;
    std::uint32_t day;
};

// Exactly 10 bytes; year from bytes 0-3 as four digits or a sign ('+' or '-') and three digits;
// month (bytes 5-6) and day (bytes 8-9) as two digits or '+' and one digit. Bytes 4 and 7 may be
// any character, but none of bytes 4, 5, 7 and 8 may be a UTF-8 continuation byte.
std::optional<IsoDay> parse_iso_day(std::string_view text);

bool is_leap_year(std::int32_t year);
// 28 to 31 for months 1-12; 30 for any other month number (0 and 13 and above included).
std::uint32_t month_length(std::int32_t year, std::uint32_t month);

// The year zero-padded to at least 4 characters (a minus sign counts), then "-MM-DD".
std::string format_iso_day(const IsoDay& day);

// The calendar day before / after. A text that does not parse is logged as a warning and
// returned unchanged, so a caller walking days must stop once the result equals its input.
std::string previous_day(std::string_view day);
std::string next_day(std::string_view day);

}  // namespace orvix
