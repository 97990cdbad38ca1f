// The JSON reader. It accepts and builds exactly what nlohmann's own parser accepts and builds
// (integers that fit as unsigned or signed 64-bit, every other number as a double, the last of
// duplicate keys kept, strings checked to be UTF-8, a leading byte order mark passed over), but
// reads several times faster, and it bounds the nesting depth so that a hostile document cannot
// exhaust the stack.

#include "core/json_view.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/text.hpp"

namespace orvix {

namespace {

// The most arrays and objects that may be open at once. The parser recurses once per level and
// to_json follows the same nesting, so this bounds the stack of both: 512 brackets inside each
// other are read, the 513th is refused.
constexpr int kMaxDepth = 512;

// Gives 0 to 15, or -1 for any other character; hex4_at relies on the negative result to refuse an
// escape.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads exactly four digits, the highest first. All four must have passed hex4_at, because the -1
// of a bad digit would flood the result with set bits.
std::uint32_t hex4(const char* p) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v = (v << 4) | static_cast<std::uint32_t>(hex_digit(p[i]));
    return v;
}

// Cuts the code point into groups of six bits, each in a byte marked 0x80, behind a lead byte
// whose high bits tell the length: 0xE9 becomes C3 A9 and 0x1F600 becomes F0 9F 98 80. Surrogates
// are not looked for here; the parser refuses lone ones and decode_escapes joins the pairs first.
void append_utf8(std::string& s, std::uint32_t cp) {
    if (cp < 0x80) {
        s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes the escapes of a string already checked by the parser.
std::string decode_escapes(std::string_view raw) {
    std::string s;
    s.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\') {
            s.push_back(raw[i]);
            continue;
        }
        // There is a byte to read after the backslash, since the parser refuses a string that ends
        // there.
        const char c = raw[++i];
        switch (c) {
            case 'b':
                s.push_back('\b');
                break;
            case 'f':
                s.push_back('\f');
                break;
            case 'n':
                s.push_back('\n');
                break;
            case 'r':
                s.push_back('\r');
                break;
            case 't':
                s.push_back('\t');
                break;
            case 'u': {
                // i stands on the 'u', so the digits begin at i + 1. Adding four leaves i on the
                // last digit, and the loop's own step moves past it.
                std::uint32_t cp = hex4(raw.data() + i + 1);
                i += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    // A high surrogate has its low half right behind it, as unicode_escape made
                    // sure. From the last digit of the first escape, the backslash is at i + 1,
                    // the 'u' at i + 2 and the digits at i + 3.
                    const std::uint32_t low = hex4(raw.data() + i + 3);
                    i += 6;
                    // Each half carries ten bits above 0x10000: D83D and DE00 give 0x10000 +
                    // 0xF400 + 0x200 = 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(s, cp);
                break;
            }
            default:
                s.push_back(c);
                break;  // '"', '\\' and '/'
        }
    }
    return s;
}

}  // namespace

// A recursive descent parser that goes over the text once and writes one node per value into the
// vector it is given, each container before its contents and each key before its value. A method
// that reads a value starts on its first byte and, on success, leaves p_ just past its last. On
// false, the fault is already noted and every caller returns at once, so the nodes written so far
// are not a usable tree.
class JsonParser {
  public:
    JsonParser(std::string_view text, std::vector<JsonDocument::Node>& nodes)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), nodes_(nodes) {}

    // Nodes written.
    std::uint32_t size() const { return size_; }

    // Why the document was refused, where (an offset into the text), and a detail of the fault.
    JsonDocument::Fault fault() const { return fault_; }
    // Has a meaning only once document() has returned false: until a fault is noted, fault_at_ is
    // null.
    std::size_t fault_at() const { return static_cast<std::size_t>(fault_at_ - begin_); }
    std::uint32_t fault_detail() const { return fault_detail_; }

    // Reads the whole text as one value, to be called once per parser. The byte order mark is
    // skipped by moving p_ and not begin_, so offsets still count its three bytes.
    bool document() {
        if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
        skip_space();
        if (p_ == end_) return fail(Fault::Empty, begin_);
        if (!value(0)) return false;
        skip_space();
        if (p_ != end_) return fail(Fault::Trailing, p_);
        return true;
    }

  private:
    using Node = JsonDocument::Node;
    using Kind = JsonView::Kind;
    using Fault = JsonDocument::Fault;

    // Notes the first fault found (the innermost value's, which every enclosing one passes up).
    [[gnu::cold]] bool fail(Fault fault, const char* at, std::uint32_t detail = 0) {
        if (fault_ == Fault::None) {
            fault_ = fault;
            fault_at_ = at;
            fault_detail_ = detail;
        }
        return false;
    }

    // The byte at p_ is not what the value needs there, or the text has ended.
    [[gnu::cold]] bool unexpected() {
        if (p_ == end_) return fail(Fault::End, p_);
        return fail(Fault::Unexpected, p_, static_cast<unsigned char>(*p_));
    }

    // Only the four white space characters of JSON count, whatever the locale; a form feed, for
    // one, is refused by whatever reads next.
    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
            ++p_;
    }

    // Writes the next node over whatever an earlier document left there; every field a reader
    // may look at is set, here or by the caller.
    std::uint32_t push(Kind kind) {
        const std::uint32_t index = size_;
        // The vector's size is the room there is, while size_ counts the nodes in use, so a reused
        // vector needs no clearing.
        if (index == nodes_.size()) grow();
        Node& n = nodes_[index];
        n.kind = kind;
        n.escaped = false;
        // Already right for scalars, strings and empty containers; a container with contents gets
        // its end and count when it closes.
        n.end = index + 1;
        n.count = 0;
        n.v.u = 0;
        size_ = index + 1;
        return index;
    }

    // Doubling keeps the cost per node constant over a long document. It may move the nodes, so a
    // reference to one must not be held across a push.
    [[gnu::noinline]] void grow() { nodes_.resize(std::max<std::size_t>(16, nodes_.size() * 2)); }

    bool literal(const char* word, std::size_t n, Kind kind) {
        // The length is compared first so that memcmp stays inside the text. On a mismatch p_
        // walks to the byte at fault: "trux" is refused at the 'x', while "tru" is reported as a
        // text that ends too early.
        if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) {
            // Up to the first byte that differs.
            while (p_ != end_ && *p_ == *word) {
                ++p_;
                ++word;
            }
            return unexpected();
        }
        p_ += n;
        push(kind);
        return true;
    }

    // Chooses the reader by the first byte alone; the caller has skipped the white space. depth is
    // the number of containers already open, 0 for the root. A byte that can start no value ends
    // up in number(), which refuses it.
    bool value(int depth) {
        if (p_ == end_) return unexpected();
        switch (*p_) {
            case '{':
                return object(depth + 1);
            case '[':
                return array(depth + 1);
            case '"':
                return string();
            case 't':
                return literal("true", 4, Kind::True);
            case 'f':
                return literal("false", 5, Kind::False);
            case 'n':
                return literal("null", 4, Kind::Null);
            default:
                return number();
        }
    }

    bool object(int depth) {
        // Checked before the bracket is consumed, so the fault points at the bracket that goes too
        // deep.
        if (depth > kMaxDepth) return fail(Fault::Deep, p_);
        ++p_;  // '{'
        // The object's node comes before those of its members, and self is kept as an index
        // because reading the members may move the vector.
        const std::uint32_t self = push(Kind::Object);
        std::uint32_t count = 0;
        skip_space();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        for (;;) {
            skip_space();
            // A comma leads back here, so a key must follow it: {"a":1,} is refused at the closing
            // brace.
            if (p_ == end_ || *p_ != '"') return unexpected();
            if (!string()) return false;
            skip_space();
            if (p_ == end_ || *p_ != ':') return unexpected();
            ++p_;
            skip_space();
            if (!value(depth)) return false;
            ++count;
            skip_space();
            if (p_ == end_) return unexpected();
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ != '}') return unexpected();
            ++p_;
            // Everything written since self belongs to this object, so size_ is the index just
            // past its subtree. For {"a":[1,2]} the nodes are object 0, key 1, array 2 and numbers
            // 3 and 4: the array ends at 5 with count 2, the object at 5 with count 1.
            nodes_[self].count = count;
            nodes_[self].end = size_;
            return true;
        }
    }

    // Works as object() does, without keys: count is the number of direct items, while end also
    // passes over everything nested in them.
    bool array(int depth) {
        if (depth > kMaxDepth) return fail(Fault::Deep, p_);
        ++p_;  // '['
        const std::uint32_t self = push(Kind::Array);
        std::uint32_t count = 0;
        skip_space();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            skip_space();
            // After a comma a value must come: in [1,] the bracket reaches number() and is refused
            // there.
            if (!value(depth)) return false;
            ++count;
            skip_space();
            if (p_ == end_) return unexpected();
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ != ']') return unexpected();
            ++p_;
            nodes_[self].count = count;
            nodes_[self].end = size_;
            return true;
        }
    }

    // Whether four hexadecimal digits follow `at`.
    bool hex4_at(const char* at) const {
        // Keeps the digits inside the text, which need not end with a zero byte.
        if (end_ - at < 4) return false;
        for (int i = 0; i < 4; ++i) {
            if (hex_digit(at[i]) < 0) return false;
        }
        return true;
    }

    // Checks one escape, or both escapes of a surrogate pair, and moves past it without decoding;
    // decode_escapes depends on the pairing enforced here.
    bool unicode_escape() {
        // p_ is just past "\u".
        const char* escape = p_ - 2;
        if (!hex4_at(p_)) return fail(Fault::UnicodeEscape, escape);
        const std::uint32_t cp = hex4(p_);
        p_ += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail(Fault::LoneSurrogate, escape, cp);  // a low surrogate on its own
        }
        if (cp < 0xD800 || cp > 0xDBFF) return true;
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
            return fail(Fault::LoneSurrogate, escape, cp);
        }
        if (!hex4_at(p_ + 2)) return fail(Fault::UnicodeEscape, p_);
        const std::uint32_t low = hex4(p_ + 2);
        if (low < 0xDC00 || low > 0xDFFF) return fail(Fault::LoneSurrogate, escape, cp);
        p_ += 6;
        return true;
    }

    // Moves past plain ASCII text: everything but '"', '\\', control characters and bytes of
    // non-ASCII characters, sixteen or eight bytes at a time where it can.
    void skip_plain() {
#if defined(__SSE2__)
        // Sixteen bytes at a time: as signed bytes, those of non-ASCII characters are negative,
        // so one comparison finds them with the control characters.
        const __m128i quote16 = _mm_set1_epi8('"');
        const __m128i slash16 = _mm_set1_epi8('\\');
        const __m128i space16 = _mm_set1_epi8(0x20);
        while (end_ - p_ >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
            const __m128i special =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote16), _mm_cmpeq_epi8(v, slash16)),
                             _mm_cmplt_epi8(v, space16));
            // Bit k of the mask stands for p_[k], so the trailing zeros count the plain bytes in
            // front: with a quote at p_[3] as the first special byte, p_ moves by 3.
            const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
            if (mask != 0) {
                p_ += std::countr_zero(mask);
                return;
            }
            p_ += 16;
        }
#endif
        constexpr std::uint64_t ones = 0x0101010101010101ULL;
        constexpr std::uint64_t highs = 0x8080808080808080ULL;
        // Takes what the wider loop left, or the whole run where SSE2 is not available. The copy
        // through memcpy allows any alignment of p_.
        while (end_ - p_ >= 8) {
            std::uint64_t w = 0;
            std::memcpy(&w, p_, 8);
            // A byte is special when it is >= 0x80, < 0x20, '"' or '\\' (the classic zero-byte
            // test applied to w, w ^ '"' and w ^ '\\'; bytes below 0x20 through w - 0x20). Each
            // test can flag a byte wrongly only above a byte it rightly flags, so the first
            // flagged byte is the first special one.
            const std::uint64_t quote = w ^ (ones * '"');
            const std::uint64_t slash = w ^ (ones * '\\');
            const std::uint64_t special = (((quote - ones) & ~quote) | ((slash - ones) & ~slash) |
                                           ((w - ones * 0x20) & ~w) | w) &
                                          highs;
            if (special != 0) {
                // In little-endian order the first byte of text is the lowest of w, and its flag
                // is the top bit of that byte: a quote at p_[2] sets bit 23, and 23 / 8 = 2. In
                // another byte order the lowest flag is not the first byte, so the loop below
                // finds it.
                if constexpr (std::endian::native == std::endian::little) {
                    p_ += std::countr_zero(special) / 8;
                    return;
                }
                break;
            }
            p_ += 8;
        }
        // Finishes the last bytes, fewer than eight, one by one, by the same rule as the wide
        // tests.
        while (p_ != end_) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return;
            ++p_;
        }
    }

    // Checks a string and records where its raw bytes lie between the quotes, copying nothing.
    // Plain runs are skipped in bulk, and the loop stops only for the closing quote, an escape, a
    // control character or a character outside ASCII. An unterminated string is reported at its
    // opening quote, not at the end of the text.
    bool string() {
        const char* quote = p_;
        ++p_;  // opening quote
        const char* start = p_;
        bool escaped = false;
        for (;;) {
            skip_plain();
            if (p_ == end_) return fail(Fault::Unterminated, quote);
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') break;
            if (c == '\\') {
                escaped = true;
                if (++p_ == end_) return fail(Fault::Unterminated, quote);
                // p_ is now past the escape letter, where unicode_escape expects it; an unknown
                // escape is therefore reported two bytes back, at its backslash.
                const char e = *p_++;
                if (e == 'u') {
                    if (!unicode_escape()) return false;
                } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' &&
                           e != 'r' && e != 't') {
                    return fail(Fault::Escape, p_ - 2, static_cast<unsigned char>(e));
                }
                continue;
            }
            // Control characters must be escaped.
            if (c < 0x20) return fail(Fault::Control, p_, c);
            // Checks one character and steps over its full length, so that skip_plain never
            // resumes in the middle of it.
            const auto d =
                decode_utf8(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
            if (!d) return fail(Fault::Utf8, p_);
            p_ += d->length;
        }
        const std::uint32_t self = push(Kind::String);
        Node& n = nodes_[self];
        n.escaped = escaped;
        // 32 bits hold any offset and length here, because parse() refuses longer texts.
        n.v.str.offset = static_cast<std::uint32_t>(start - begin_);
        n.v.str.length = static_cast<std::uint32_t>(p_ - start);
        ++p_;  // closing quote
        return true;
    }

    // Walks the JSON grammar first and converts afterwards, since from_chars alone would accept
    // forms that JSON does not, such as 01 or "1.".
    bool number() {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_) return unexpected();
        // A leading zero stands alone: of 01 only the 0 is read, and the 1 is then refused by the
        // caller as text that does not belong there.
        if (*p_ == '0') {
            ++p_;
        } else if (*p_ >= '1' && *p_ <= '9') {
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9')
                ++p_;
        } else {
            return unexpected();
        }
        bool is_float = false;
        if (p_ != end_ && *p_ == '.') {
            is_float = true;
            ++p_;
            if (p_ == end_ || *p_ < '0' || *p_ > '9') return unexpected();
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9')
                ++p_;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            is_float = true;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || *p_ < '0' || *p_ > '9') return unexpected();
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9')
                ++p_;
        }
        if (!is_float) {
            // The sign picks the kind: 5 is stored as Unsigned, -5 and -0 as Signed. The readers
            // of integers therefore have to handle both kinds.
            if (negative) {
                std::int64_t v = 0;
                const auto r = std::from_chars(start, p_, v);
                if (r.ec == std::errc() && r.ptr == p_) {
                    nodes_[push(Kind::Signed)].v.i = v;
                    return true;
                }
            } else {
                std::uint64_t v = 0;
                const auto r = std::from_chars(start, p_, v);
                if (r.ec == std::errc() && r.ptr == p_) {
                    nodes_[push(Kind::Unsigned)].v.u = v;
                    return true;
                }
            }
            // Outside the integer ranges: read as a floating-point number.
        }
        // Reached by numbers with a fraction or exponent and by integers that do not fit, such as
        // 18446744073709551616 (2^64), which may lose their low digits to rounding.
        double d = 0.0;
        const auto r = std::from_chars(start, p_, d);
        // from_chars reports both ends of the range alike and leaves d unset, so the text is
        // converted again to tell them apart: 1e400 becomes infinite and is refused, 1e-400
        // becomes 0 and is kept.
        if (r.ec == std::errc::result_out_of_range) {
            // Too large is an error; too small reads as zero or a denormal, as strtod gives it.
            const std::string copy(start, p_);
            d = c_locale_strtod(copy);
            if (!std::isfinite(d)) return fail(Fault::OutOfRange, start);
        } else if (r.ec != std::errc() || r.ptr != p_) {
            return fail(Fault::OutOfRange, start);
        }
        nodes_[push(Kind::Float)].v.f = d;
        return true;
    }

    const char* begin_;
    const char* p_;
    const char* end_;
    // Owned by the JsonDocument, which lends it for one parse and keeps its room for the next.
    std::vector<JsonDocument::Node>& nodes_;
    std::uint32_t size_ = 0;
    Fault fault_ = Fault::None;
    const char* fault_at_ = nullptr;
    std::uint32_t fault_detail_ = 0;
};

// Replaces whatever the document held. All state is reset first, so after a failure size_ stays 0
// and root() gives no view into half-written nodes. The text is only referred to and has to stay
// alive while the document is read.
bool JsonDocument::parse(std::string_view text) {
    text_ = text;
    size_ = 0;
    decoded_.clear();
    ok_ = false;
    fault_ = Fault::None;
    fault_at_ = 0;
    fault_detail_ = 0;
    // Offsets and lengths are stored in 32 bits. Node indexes fit as well, as each node takes at
    // least one byte of text.
    if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
        fault_ = Fault::TooLong;
        return false;
    }
    JsonParser parser(text, nodes_);
    ok_ = parser.document();
    if (ok_) {
        size_ = parser.size();
    } else {
        fault_ = parser.fault();
        fault_at_ = parser.fault_at();
        fault_detail_ = parser.fault_detail();
    }
    return ok_;
}

// Turns the noted fault into a sentence; empty when the last parse succeeded. Has to be called
// before the next parse, which clears the fault.
std::string JsonDocument::error() const {
    if (ok_) return {};
    // Offsets count from 0, positions in messages from 1: a fault at offset 8 reads "at byte 9".
    const std::string at = " at byte " + std::to_string(fault_at_ + 1);
    // A space does not count as printable, so it is shown as 0x20 and not as an invisible
    // character between quotes.
    const auto printable = [](std::uint32_t b) { return b > 0x20 && b < 0x7F; };
    const auto hex = [](const char* format, std::uint32_t value) {
        char out[16];
        std::snprintf(out, sizeof out, format, value);
        return std::string(out);
    };
    switch (fault_) {
        case Fault::None:
            return "no text was read";
        case Fault::Empty:
            return "the text is empty";
        case Fault::End:
            // No 1 is added here: the offset of the end equals the number of bytes read, so "[1,"
            // ends after byte 3.
            return "the text ends inside a value, after byte " + std::to_string(fault_at_);
        case Fault::Unexpected:
            if (printable(fault_detail_)) {
                return std::string("unexpected character '") + static_cast<char>(fault_detail_) +
                       "'" + at;
            }
            return "unexpected byte " + hex("0x%02X", fault_detail_) + at;
        case Fault::Trailing:
            return "more text after the value" + at;
        case Fault::Deep:
            return "nesting deeper than " + std::to_string(kMaxDepth) + " levels" + at;
        case Fault::Unterminated:
            return "a string without its closing quote" + at;
        case Fault::Control:
            return "an unescaped control character " + hex("0x%02X", fault_detail_) +
                   " in a string" + at;
        case Fault::Escape:
            if (printable(fault_detail_)) {
                return std::string("an unknown escape \\") + static_cast<char>(fault_detail_) + at;
            }
            return "an unknown escape" + at;
        case Fault::UnicodeEscape:
            return "a \\u escape without four hexadecimal digits" + at;
        case Fault::LoneSurrogate:
            return "a lone surrogate " + hex("U+%04X", fault_detail_) + at;
        case Fault::Utf8:
            return "invalid UTF-8" + at;
        case Fault::OutOfRange:
            return "a number out of range" + at;
        case Fault::TooLong:
            return "the text is 4 GiB or longer";
    }
    return "not JSON";
}

JsonView JsonDocument::root() const {
    if (!ok_ || size_ == 0) return JsonView();
    return JsonView(this, 0);
}

// A string without escapes is served straight from the text. One with escapes is decoded on
// request and the copy kept in decoded_, which parse() clears, so views from before the next parse
// must not be used after it.
std::string_view JsonDocument::decoded(const Node& n) const {
    if (!n.escaped) return raw(n);
    return decoded_.emplace_back(decode_escapes(raw(n)));
}

// Copies the value and everything below it, so that the result depends neither on the document nor
// on its text. The recursion goes no deeper than the parser let the nesting go.
Json JsonView::to_json() const {
    switch (kind()) {
        case Kind::Null:
            return nullptr;
        case Kind::False:
            return false;
        case Kind::True:
            return true;
        case Kind::Unsigned:
            return unsigned_value();
        case Kind::Signed:
            return signed_value();
        case Kind::Float:
            return float_value();
        case Kind::String:
            return Json(std::string(text()));
        case Kind::Array: {
            Json out = Json::array();
            auto& arr = out.get_ref<Json::array_t&>();
            arr.reserve(size());
            for (const JsonView item : *this)
                arr.push_back(item.to_json());
            return out;
        }
        case Kind::Object: {
            Json out = Json::object();
            auto& obj = out.get_ref<Json::object_t&>();
            // Keys and values take turns in the iteration. The step inside the loop goes from a
            // key to its value, the loop's own step to the next key; the end needs testing only
            // before a key, as each key the parser writes is followed by its value.
            for (auto it = begin(); it != end(); ++it) {
                std::string key((*it).text());
                ++it;
                Json item = (*it).to_json();
                // Stored payloads come with their keys in order, so the end is the usual hint;
                // a repeated key keeps its last value.
                if (obj.empty() || obj.rbegin()->first < key) {
                    obj.emplace_hint(obj.end(), std::move(key), std::move(item));
                } else {
                    obj.insert_or_assign(std::move(key), std::move(item));
                }
            }
            return out;
        }
    }
    return nullptr;
}

namespace {

// One document per thread keeps its node array from one call to the next.
JsonDocument& thread_document() {
    // Being per thread, it needs no lock, but the next call on the thread overwrites it. Its users
    // therefore return copies and let no JsonView out.
    thread_local JsonDocument doc;
    return doc;
}

}  // namespace

std::optional<Json> parse_json(std::string_view text) {
    JsonDocument& doc = thread_document();
    if (!doc.parse(text)) return std::nullopt;
    return doc.root().to_json();
}

// The message is built at once from the thread's document, before another parse can replace the
// fault.
Expected<Json, std::string> read_json(std::string_view text) {
    JsonDocument& doc = thread_document();
    if (!doc.parse(text)) return Unexpected(doc.error());
    return doc.root().to_json();
}

// Booleans are named by their value and the three number types share one name. The default covers
// the types that JSON text cannot give, such as binary.
std::string_view json_kind(const Json& value) {
    switch (value.type()) {
        case Json::value_t::object:
            return "an object";
        case Json::value_t::array:
            return "an array";
        case Json::value_t::string:
            return "a string";
        case Json::value_t::boolean:
            return value.get<bool>() ? "true" : "false";
        case Json::value_t::null:
            return "null";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return "a number";
        default:
            return "a value";
    }
}

}  // namespace orvix
