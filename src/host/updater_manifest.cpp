// Semantic versions and the release manifest.

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/fields.hpp"
#include "core/json.hpp"
#include "host/updater.hpp"

namespace orvix::host {

namespace {

// Turns release text into checked values: a version string into a comparable SemVer, and manifest
// JSON into a Manifest that already holds one. The small scanners in the unnamed namespace accept
// or refuse single pieces and explain a refusal as text or as an empty optional. The two public
// parsers wrap that reason in a sentence and return it as the error. parse_manifest runs the
// version through parse_semver and the date through is_rfc3339, so a Manifest it returns has
// passed both checks. Ordering of versions is separate and works on the stored identifiers,
// without parsing again. No state is shared between calls.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// True for an empty text as well, so callers where that matters test for emptiness themselves.
bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), is_digit);
}

// Keeps empty parts: "a..b" gives three parts and "" gives one empty part, which is how callers
// notice a missing number or identifier. The parts are views into the caller's text and must not
// outlive it.
std::vector<std::string_view> split(std::string_view s, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = s.find(separator);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

// The reason a text is not a version, or none.
std::optional<std::string> read_number(std::string_view number, std::string_view name,
                                       std::uint64_t& out) {
    if (number.empty() || !all_digits(number)) {
        return fmt::format("the {} version is not a number", name);
    }
    if (number.size() > 1 && number.front() == '0') {
        return fmt::format("the {} version has a leading zero", name);
    }
    // The text is known to be digits only by now, so the one way left to fail is a value above
    // 18446744073709551615, the 64-bit maximum.
    const auto r = std::from_chars(number.data(), number.data() + number.size(), out);
    if (r.ec != std::errc() || r.ptr != number.data() + number.size()) {
        return fmt::format("the {} version is too large", name);
    }
    return std::nullopt;
}

// Appends to `out` as it goes, so after a failure `out` may hold the identifiers before the bad
// one; parse_semver then drops the whole version. The leading-zero rule applies to pre-releases
// only: "-01" is refused, while "+01" is accepted as build metadata.
std::optional<std::string> read_identifiers(std::string_view text, std::string_view name,
                                            bool numeric_without_leading_zero,
                                            std::vector<std::string>& out) {
    for (const std::string_view id : split(text, '.')) {
        if (id.empty()) return fmt::format("the {} has an empty identifier", name);
        if (!std::all_of(id.begin(), id.end(), is_identifier_char)) {
            return fmt::format("the {} identifier \"{}\" has a character other than [0-9A-Za-z-]",
                               name, id);
        }
        if (numeric_without_leading_zero && id.size() > 1 && id.front() == '0' && all_digits(id)) {
            return fmt::format("the numeric {} identifier \"{}\" has a leading zero", name, id);
        }
        out.emplace_back(id);
    }
    return std::nullopt;
}

// Numeric identifiers (no leading zeros) by value, however long they are.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
    const auto strip = [](std::string_view s) {
        while (s.size() > 1 && s.front() == '0')
            s.remove_prefix(1);
        return s;
    };
    a = strip(a);
    b = strip(b);
    // Without leading zeros the longer number is the larger one, so "9" is below "10" although it
    // sorts after it as text. At equal length, text order and numeric order agree, so nothing is
    // converted and nothing can overflow.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
}

// An identifier counts as numeric only if it is digits throughout: "2" is below "11" by value,
// both are below "1a", and "1a" is compared with others as text.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
    const bool a_numeric = !a.empty() && all_digits(a);
    const bool b_numeric = !b.empty() && all_digits(b);
    if (a_numeric && b_numeric) return compare_numeric(a, b);
    if (a_numeric != b_numeric)
        return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

// ---- RFC 3339 date and time -------------------------------------------------------------------

// The value of exactly `count` digits at `pos`, advancing `pos`; none when they are not there.
std::optional<int> digits(std::string_view s, std::size_t& pos, std::size_t count) {
    // `pos` never passes the end of the text, because it moves only over characters that were
    // found; the unsigned subtraction therefore cannot wrap. On failure `pos` stays where it was.
    if (s.size() - pos < count) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = s[pos + i];
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    pos += count;
    return value;
}

// Steps over one character if it is among `choices`. Otherwise `pos` stays put, so a failed call
// can also serve as a test for an optional part, as with the fraction of a second.
bool expect(std::string_view s, std::size_t& pos, std::string_view choices) {
    if (pos >= s.size() || choices.find(s[pos]) == std::string_view::npos) return false;
    ++pos;
    return true;
}

// `month` must be 1 to 12, since it indexes the table; is_rfc3339 checks that before it calls.
// Century years are leap years only when divisible by 400: February has 29 days in 2000 and 28 in
// 1900.
int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// date-time from RFC 3339 section 5.6 (a leap second is allowed as second 60).
bool is_rfc3339(std::string_view s) {
    std::size_t pos = 0;
    const auto year = digits(s, pos, 4);
    if (!year || !expect(s, pos, "-")) return false;
    const auto month = digits(s, pos, 2);
    if (!month || *month < 1 || *month > 12 || !expect(s, pos, "-")) return false;
    const auto day = digits(s, pos, 2);
    if (!day || *day < 1 || *day > days_in_month(*year, *month)) return false;
    if (!expect(s, pos, "Tt")) return false;
    const auto hour = digits(s, pos, 2);
    if (!hour || *hour > 23 || !expect(s, pos, ":")) return false;
    const auto minute = digits(s, pos, 2);
    if (!minute || *minute > 59 || !expect(s, pos, ":")) return false;
    const auto second = digits(s, pos, 2);
    if (!second || *second > 60) return false;
    // The fraction may be left out, but a dot needs at least one digit after it: "12:00:00.5Z"
    // passes and "12:00:00.Z" does not.
    if (expect(s, pos, ".")) {
        const std::size_t first = pos;
        while (pos < s.size() && is_digit(s[pos]))
            ++pos;
        if (pos == first) return false;
    }
    // A zone is required, either "Z" or a numeric offset such as "+02:00", and it must end the
    // text; anything after it makes the date invalid.
    if (expect(s, pos, "Zz")) return pos == s.size();
    if (!expect(s, pos, "+-")) return false;
    const auto offset_hour = digits(s, pos, 2);
    if (!offset_hour || *offset_hour > 23 || !expect(s, pos, ":")) return false;
    const auto offset_minute = digits(s, pos, 2);
    return offset_minute && *offset_minute <= 59 && pos == s.size();
}

}  // namespace

// ---- SemVer -----------------------------------------------------------------------------------

std::string SemVer::to_string() const {
    std::string text = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre_release.empty()) text += fmt::format("-{}", fmt::join(pre_release, "."));
    if (!build.empty()) text += fmt::format("+{}", fmt::join(build, "."));
    return text;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
    if (const auto c = a.major <=> b.major; c != 0) return c;
    if (const auto c = a.minor <=> b.minor; c != 0) return c;
    if (const auto c = a.patch <=> b.patch; c != 0) return c;
    // Reached only when the three numbers are equal. Exactly one side having a pre-release settles
    // it: 1.0.0-rc.1 is below 1.0.0.
    if (a.pre_release.empty() != b.pre_release.empty()) {
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    const std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (const auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) {
            return c;
        }
    }
    // All shared identifiers are equal here, so the count decides: 1.0.0-alpha is below
    // 1.0.0-alpha.1. Two versions without a pre-release compare 0 with 0 and are equal.
    return a.pre_release.size() <=> b.pre_release.size();
}

// Cuts the text from the back: build metadata first, then the pre-release, and what remains must
// be the three numbers. Error texts quote the input as given, including a leading "v".
Expected<SemVer, std::string> parse_semver(std::string_view text) {
    const auto fail = [&](std::string_view why) {
        return Unexpected(fmt::format("\"{}\" is not a semantic version: {}", text, why));
    };
    std::string_view rest = text;
    if (rest.starts_with('v')) rest.remove_prefix(1);

    SemVer v;
    // The plus sign has to be looked for before the dash, because build metadata may contain
    // dashes. In "1.0.0+a-b" a search for the dash first would cut inside the metadata. A second
    // plus ends up in the metadata and is refused there as a bad character.
    if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
        if (const auto why =
                read_identifiers(rest.substr(plus + 1), "build metadata", false, v.build)) {
            return fail(*why);
        }
        rest = rest.substr(0, plus);
    }
    // Only the first dash separates; later ones belong to the identifiers, so "1.2.3-rc-1" has the
    // single identifier "rc-1". A dash with nothing after it gives one empty identifier and fails.
    if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
        if (const auto why =
                read_identifiers(rest.substr(dash + 1), "pre-release", true, v.pre_release)) {
            return fail(*why);
        }
        rest = rest.substr(0, dash);
    }
    const auto numbers = split(rest, '.');
    if (numbers.size() != 3) return fail("expected major.minor.patch");
    if (const auto why = read_number(numbers[0], "major", v.major)) return fail(*why);
    if (const auto why = read_number(numbers[1], "minor", v.minor)) return fail(*why);
    if (const auto why = read_number(numbers[2], "patch", v.patch)) return fail(*why);
    return v;
}

// ---- Manifest ---------------------------------------------------------------------------------

const ManifestPlatform* Manifest::platform(std::string_view key) const {
    // The map's transparent comparison lets the view be looked up without building a string. The
    // returned pointer refers into this manifest and is valid only while the manifest and that
    // entry exist.
    const auto it = platforms.find(key);
    return it == platforms.end() ? nullptr : &it->second;
}

// Stops at the first problem and returns no partial manifest. Members it does not ask for are
// ignored.
Expected<Manifest, std::string> parse_manifest(std::string_view text) {
    const auto fail = [](std::string why) {
        return Unexpected(fmt::format("the release manifest is not usable: {}", why));
    };
    const std::optional<Json> doc = parse_json(text);
    if (!doc) return fail("it is not valid JSON");
    if (!doc->is_object()) return fail("it is not a JSON object");

    // A required string member, or the reason it is not there.
    const auto required_text = [](const Json& object, std::string_view key,
                                  std::string_view where) -> Expected<std::string, std::string> {
        const Json* value = member(object, key);
        if (!value) return Unexpected(fmt::format("{} has no \"{}\"", where, key));
        const auto s = as_text(*value);
        if (!s) return Unexpected(fmt::format("\"{}\" in {} is not a string", key, where));
        return std::string(*s);
    };
    const auto optional_text = [](const Json& object,
                                  std::string_view key) -> Expected<std::string, std::string> {
        const Json* value = member(object, key);
        // A null member counts as absent, and both give an empty string; a value of another type,
        // such as a number, is an error.
        if (!value || value->is_null()) return std::string();
        const auto s = as_text(*value);
        if (!s) return Unexpected(fmt::format("\"{}\" is not a string", key));
        return std::string(*s);
    };

    Manifest manifest;
    auto version_text = required_text(*doc, "version", "it");
    if (!version_text) return fail(std::move(version_text).error());
    auto version = parse_semver(*version_text);
    if (!version) return fail(std::move(version).error());
    manifest.version = std::move(*version);

    auto notes = optional_text(*doc, "notes");
    if (!notes) return fail(std::move(notes).error());
    manifest.notes = std::move(*notes);

    auto pub_date = optional_text(*doc, "pub_date");
    if (!pub_date) return fail(std::move(pub_date).error());
    // An empty date means none was given, so it skips the format check.
    if (!pub_date->empty() && !is_rfc3339(*pub_date)) {
        return fail(
            fmt::format("\"pub_date\" is not an RFC 3339 date and time: \"{}\"", *pub_date));
    }
    manifest.pub_date = std::move(*pub_date);

    const Json* platforms = member(*doc, "platforms");
    if (!platforms) return fail("it has no \"platforms\"");
    if (!platforms->is_object()) return fail("\"platforms\" is not an object");
    // Every entry must be well formed, including those for other platforms: one without a "url"
    // makes the whole manifest unusable. An empty "platforms" object is accepted, and platform()
    // then returns null for any key.
    for (const auto& [key, entry] : platforms->items()) {
        const std::string where = fmt::format("platform \"{}\"", key);
        if (!entry.is_object()) return fail(fmt::format("{} is not an object", where));
        auto url = required_text(entry, "url", where);
        if (!url) return fail(std::move(url).error());
        auto signature = required_text(entry, "signature", where);
        if (!signature) return fail(std::move(signature).error());
        manifest.platforms.emplace(key, ManifestPlatform{std::move(*url), std::move(*signature)});
    }
    return manifest;
}

}  // namespace orvix::host
