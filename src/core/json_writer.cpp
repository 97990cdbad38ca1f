/*
 * Builds compact JSON text by appending straight to a string the caller owns. The free functions
 * format numbers and strings, while JsonWriter adds the punctuation around them. Values pass
 * through before_value and names through key, which share a stack with one flag per open container
 * to decide where a comma goes. Callers must match each begin with its end and follow each key
 * with one value, as nothing here checks the order. A whole Json tree is written by recursion
 * through the same methods, so it can sit inside a record being written.
 */
#include "core/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/text.hpp"

namespace orvix {

namespace {

// Formats a finite value from its shortest scientific digits. `min_exp`/`max_exp` bound the
// decimal exponents written in plain decimal notation.
template <class F>
void append_float(std::string& out, F value, int min_exp, int max_exp) {
    // JSON has no spelling for NaN or infinity, and their text would hold no 'e' for the parsing
    // below to find.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buf[64];
    // Without a precision, to_chars gives the fewest digits that read back as the same F. Widening
    // a float to double first would spoil this: 0.1f gives 1e-01, but as a double it needs
    // 1.0000000149011612e-01.
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));

    // sci looks like "-d.ddde+XX" or "de-XX".
    std::size_t pos = 0;
    const bool negative = !sci.empty() && sci[0] == '-';
    if (negative) pos = 1;
    // Splits the text into bare digits and a decimal exponent: 12.5 arrives as 1.25e+01 and
    // becomes digits "125" with exponent 1.
    const std::size_t e_at = sci.find('e');
    std::string digits;
    for (std::size_t i = pos; i < e_at; ++i) {
        if (sci[i] != '.') digits.push_back(sci[i]);
    }
    int exponent = 0;
    {
        std::size_t i = e_at + 1;
        bool exp_negative = false;
        if (sci[i] == '+' || sci[i] == '-') {
            exp_negative = sci[i] == '-';
            ++i;
        }
        for (; i < sci.size(); ++i)
            exponent = exponent * 10 + (sci[i] - '0');
        if (exp_negative) exponent = -exponent;
    }
    // Trailing zeros carry no information ("1.50e+00" is never produced, but be safe).
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();

    // The sign goes out before the zero test, so negative zero keeps it and becomes "-0.0".
    if (negative) out.push_back('-');
    const bool zero = digits == "0";
    if (zero || (exponent >= min_exp && exponent <= max_exp)) {
        if (zero) {
            out += "0.0";
        } else if (exponent >= 0) {
            // The number of digits before the point. 1500 has digits "15" and exponent 3, so
            // int_len is 4 and two zeros are added, giving "1500.0"; 12.5 has int_len 2 and is
            // split into "12" and "5". The ".0" keeps a whole number recognisable as a float.
            const auto int_len = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= int_len) {
                out += digits;
                out.append(int_len - digits.size(), '0');
                out += ".0";
            } else {
                out.append(digits, 0, int_len);
                out.push_back('.');
                out.append(digits, int_len, std::string::npos);
            }
        } else {
            out += "0.";
            // The exponent counts the first digit's place after the point, so one zero fewer is
            // needed: 0.00125 has exponent -3 and gets two zeros before "125".
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        }
        return;
    }
    // Scientific form has no ".0" after a single digit and no padding in the exponent: 1e-07 from
    // to_chars is written as "1e-7", and 1.5e+20 stays as it is.
    out.push_back(digits[0]);
    if (digits.size() > 1) {
        out.push_back('.');
        out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    out += std::to_string(std::abs(exponent));
}

}  // namespace

void append_f64(std::string& out, double value) {
    // Both bounds are inclusive: 1e15 is written as "1000000000000000.0" and 1e16 as "1e+16";
    // 0.00001 stays plain and 0.000001 becomes "1e-6".
    append_float(out, value, -5, 15);
}
void append_f32(std::string& out, float value) {
    // The plain range differs from that of doubles: 0.000001 is still written out, and 1e13
    // already becomes "1e+13".
    append_float(out, value, -6, 12);
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto c = static_cast<unsigned char>(text[pos]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case 0x08:
                    out += "\\b";
                    break;
                case 0x09:
                    out += "\\t";
                    break;
                case 0x0A:
                    out += "\\n";
                    break;
                case 0x0C:
                    out += "\\f";
                    break;
                case 0x0D:
                    out += "\\r";
                    break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out.push_back(hex[c >> 4]);
                        out.push_back(hex[c & 0x0F]);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            ++pos;
            continue;
        }
        const auto d = decode_utf8(text, pos);
        if (d) {
            out.append(text.substr(pos, d->length));
            pos += d->length;
        } else {
            out += "\xEF\xBF\xBD";  // U+FFFD for a malformed byte
            // Just one byte is skipped, so a valid character directly after a bad byte is still
            // found and kept.
            ++pos;
        }
    }
    out.push_back('"');
}

// Writes the comma due before a value. After a key there is none, because key() has already placed
// it; at the top level the stack is empty and nothing is written. In [1,2] the first number finds
// the flag false and sets it, and the second finds it true and writes the comma.
void JsonWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!has_member_.empty()) {
        if (has_member_.back()) out_.push_back(',');
        has_member_.back() = true;
    }
}

void JsonWriter::begin_object() {
    // Must run before the push: the comma and the flag belong to the enclosing container, not to
    // the one being opened.
    before_value();
    out_.push_back('{');
    has_member_.push_back(false);
}

void JsonWriter::end_object() {
    out_.push_back('}');
    // Needs a matching begin, since pop_back on an empty vector is undefined. The parent's flag is
    // on top again afterwards, already set by the begin call.
    has_member_.pop_back();
}

void JsonWriter::begin_array() {
    before_value();
    out_.push_back('[');
    has_member_.push_back(false);
}

void JsonWriter::end_array() {
    out_.push_back(']');
    has_member_.pop_back();
}

void JsonWriter::key(std::string_view name) {
    // The comma goes before the name, and after_key_ then stops before_value from adding another
    // between the colon and the value.
    if (!has_member_.empty()) {
        if (has_member_.back()) out_.push_back(',');
        has_member_.back() = true;
    }
    append_json_string(out_, name);
    out_.push_back(':');
    after_key_ = true;
}

void JsonWriter::null() {
    before_value();
    out_ += "null";
}

void JsonWriter::boolean(bool v) {
    before_value();
    out_ += v ? "true" : "false";
}

void JsonWriter::i64(std::int64_t v) {
    before_value();
    // The longest 64-bit values, signed or unsigned, take 20 characters, so to_chars cannot run
    // out of room.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void JsonWriter::u64(std::uint64_t v) {
    before_value();
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void JsonWriter::f64(double v) {
    before_value();
    append_f64(out_, v);
}

void JsonWriter::f32(float v) {
    before_value();
    append_f32(out_, v);
}

void JsonWriter::string(std::string_view v) {
    before_value();
    append_json_string(out_, v);
}

// Recurses once per nesting level, so stack use grows with the depth of the value.
void JsonWriter::value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
        // A discarded value still has to leave something behind, or a key before it would have no
        // value.
        case Json::value_t::discarded:
            null();
            break;
        case Json::value_t::boolean:
            boolean(v.get<bool>());
            break;
        case Json::value_t::number_integer:
            i64(v.get<std::int64_t>());
            break;
        case Json::value_t::number_unsigned:
            u64(v.get<std::uint64_t>());
            break;
        case Json::value_t::number_float:
            f64(v.get<double>());
            break;
        case Json::value_t::string:
            string(v.get_ref<const Json::string_t&>());
            break;
        case Json::value_t::array:
            begin_array();
            for (const auto& item : v)
                value(item);
            end_array();
            break;
        case Json::value_t::object:
            // The object type is an ordered map whose comparison is byte-wise on the keys.
            begin_object();
            for (const auto& [k, item] : v.get_ref<const Json::object_t&>()) {
                key(k);
                value(item);
            }
            end_object();
            break;
        case Json::value_t::binary:
            // Never produced by the reader; write the bytes as an array of numbers.
            begin_array();
            for (const auto b : v.get_binary())
                u64(b);
            end_array();
            break;
    }
}

// An absent value is written as null instead of dropping the key, so a record shows the same keys
// whether or not the value is there.
void JsonWriter::field(std::string_view k, const std::optional<std::string>& v) {
    key(k);
    if (v)
        string(*v);
    else
        null();
}

void JsonWriter::field(std::string_view k, const std::optional<std::int64_t>& v) {
    key(k);
    if (v)
        i64(*v);
    else
        null();
}

void JsonWriter::field(std::string_view k, const std::optional<bool>& v) {
    key(k);
    if (v)
        boolean(*v);
    else
        null();
}

void JsonWriter::field_f64(std::string_view k, const std::optional<double>& v) {
    key(k);
    if (v)
        f64(*v);
    else
        null();
}

// A non-finite element becomes null and is not skipped, so the other elements keep their
// positions.
void JsonWriter::field_f64_list(std::string_view k, std::span<const double> v) {
    key(k);
    begin_array();
    for (const double d : v)
        f64(d);
    end_array();
}

void JsonWriter::field_text_list(std::string_view k, std::span<const std::string> v) {
    key(k);
    begin_array();
    for (const auto& s : v)
        string(s);
    end_array();
}

void JsonWriter::field_u32_list(std::string_view k, std::span<const std::uint32_t> v) {
    key(k);
    begin_array();
    for (const auto n : v)
        u32(n);
    end_array();
}

std::string to_json_text(const Json& value) {
    std::string out;
    // A fresh writer has no open container, so the text starts without a comma; it appends
    // directly to out, and nothing needs flushing before the return.
    JsonWriter w(out);
    w.value(value);
    return out;
}

}  // namespace orvix
