// The reader must build exactly the values nlohmann's own parser builds, and reject exactly what
// it rejects (nesting beyond the depth limit aside). nlohmann is the reference here.

#include <gtest/gtest.h>

#include <random>

#include "core/json.hpp"
#include "core/json_view.hpp"
#include "core/json_writer.hpp"
#include "support/comma_locale.hpp"

using namespace orvix;

namespace {

// Equal values of equal JSON types, numbers included (1, 1.0 and -1 are three different things).
bool same(const Json& a, const Json& b) {
    // nlohmann's own == converts between number types, so 1 == 1.0 would hold. Comparing the types
    // first is what lets a reader that returns the wrong number type be noticed.
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Json::value_t::object: {
            // Equal sizes are needed before the loop below, which tests only ia against its end
            // and would otherwise step ib past the last member.
            if (a.size() != b.size()) return false;
            auto ia = a.begin();
            auto ib = b.begin();
            // Both objects are walked in step, so a key that turns up at a different position
            // counts as a difference, even when both hold the same members.
            for (; ia != a.end(); ++ia, ++ib) {
                if (ia.key() != ib.key() || !same(*ia, *ib)) return false;
            }
            return true;
        }
        case Json::value_t::array: {
            // The sizes must match first, because indexing a const array past its end is
            // undefined.
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (!same(a[i], b[i])) return false;
            }
            return true;
        }
        case Json::value_t::number_float: {
            // The sign bit separates 0.0 from -0.0, which == calls equal, and x != x holds only
            // for NaN, so two NaNs of the same sign pass as the same value.
            const double x = a.get<double>();
            const double y = b.get<double>();
            return std::signbit(x) == std::signbit(y) && (x == y || (x != x && y != y));
        }
        default:
            // Strings, booleans, null and both integer types end here. Their types are already
            // known to be equal, so == compares content alone.
            return a == b;
    }
}

void expect_like_reference(const std::string& text) {
    // With exceptions off, a bad document comes back as a discarded value instead of a throw, so
    // accepted and refused texts take the same path here.
    const Json reference = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    const auto ours = parse_json(text);
    if (reference.is_discarded()) {
        EXPECT_FALSE(ours) << "accepted: " << text;
    } else {
        // ASSERT leaves only this helper, before *ours is read from an empty result. The calling
        // loop goes on with its next document.
        ASSERT_TRUE(ours) << "rejected: " << text;
        EXPECT_TRUE(same(*ours, reference)) << text << "\n ours: " << to_json_text(*ours)
                                            << "\n reference: " << to_json_text(reference);
    }
}

// The table does not say which texts are valid, since the reference decides each one. A new row
// therefore needs no expected value. Raw literals carry JSON escapes as written, while ordinary
// literals are used where real control bytes or malformed UTF-8 must reach the reader.
TEST(JsonReader, AgreesWithTheReferenceOnATableOfDocuments) {
    const char* docs[] = {
        "{}",
        "[]",
        "null",
        "true",
        "false",
        "0",
        "-0",
        "1",
        "-1",
        "0.5",
        "-0.0",
        "1e5",
        "1E+5",
        "1e-5",
        "123456789012345678901234567890",
        "18446744073709551615",
        "18446744073709551616",
        "-9223372036854775808",
        "-9223372036854775809",
        "1e400",
        "-1e400",
        "1e-400",
        "2.2250738585072011e-308",
        "0.1",
        "3.141592653589793238462643383279",
        R"({"b":1,"a":2,"c":{"z":[1,2,{"y":null}]}})",
        R"({"a":1,"a":2})",
        R"(["\"\\\/\b\f\n\r\t"])",
        R"(["\u0041\u00e9\u20ac\ud83d\ude00"])",
        R"(["\u0000"])",
        R"(["\ud800"])",
        R"(["\udc00"])",
        R"(["\ud800\u0041"])",
        R"(["\uD83D\uDE00"])",
        R"(["\x"])",
        R"(["\u12"])",
        "[\"tab\there\"]",
        "[\"caf\xC3\xA9\"]",
        "[\"\xFF\"]",
        "[\"\xC0\xAF\"]",
        "[\"\xED\xA0\x80\"]",
        "  { \"a\" : [ 1 , 2 ] }  ",
        "\t\r\n[]\n",
        "\xEF\xBB\xBF{}",
        "{",
        "}",
        "[1,]",
        "[,1]",
        "{\"a\"}",
        "{\"a\":}",
        "{a:1}",
        "{\"a\":1,}",
        "01",
        "-",
        "1.",
        ".5",
        "1e",
        "1e+",
        "+1",
        "0x10",
        "NaN",
        "Infinity",
        "tru",
        "nul",
        "[1] [2]",
        "{} x",
        "\"unterminated",
        "[\"a\" \"b\"]",
        "",
        "   ",
        "[1 2]",
        "{\"a\" 1}",
        "[[[[[[[[[[]]]]]]]]]]",
        R"({"id":"n1","len":12,"title":"T","workspace_id":null})",
        "[\"\x7f\"]",
        "[\"\xF4\x8F\xBF\xBF\"]",
        "[\"\xF4\x90\x80\x80\"]",
        "[1.5e308, -2.5e-308]",
        "[9007199254740993, 0.30000000000000004]",
    };
    for (const char* doc : docs)
        expect_like_reference(doc);
}

TEST(JsonReader, ReadsNumbersBeyondADoublesRangeAlikeUnderACommaLocale) {
    // GTK sets the locale from the environment; the reader must not follow it.
    test_support::ScopedCommaLocale comma;
    // Without this check the test would pass under a point-decimal locale and prove nothing.
    ASSERT_TRUE(comma.active()) << "no comma-decimal locale could be made";
    for (const char* text : {"1.5e999", "-1.5e999", "1.5e-400", "[-2.5e-400,0.5]", "1e400"})
        expect_like_reference(text);
    // The two directions differ: a number too large for a double is refused, while one too small
    // is accepted and rounds to zero. These lines state it outright, so the test does not rest on
    // the reference alone.
    EXPECT_FALSE(parse_json("1.5e999"));
    const auto tiny = parse_json("1.5e-400");
    ASSERT_TRUE(tiny);
    EXPECT_EQ(tiny->get<double>(), 0.0);
}

TEST(JsonReader, AgreesWithTheReferenceOnRandomlyDamagedPayloads) {
    // Well-formed payloads of the shapes the log holds, then each cut, doubled or flipped at a
    // random byte.
    const char* seeds[] = {
        R"({"id":"2b5e4f0a-1c3d-4e5f-8a9b-0c1d2e3f4a5b","title":"Write the report","workspace_id":null})",
        R"({"habit_id":"h","day":"2024-02-29","skipped":false,"value":2.5})",
        R"({"ordered_ids":["a","b","c"],"workspace_id":"w"})",
        R"({"duration_ms":1500000,"name":"Focus \u00e9 \"x\"","task_id":null,"target":-1.25e-7})",
        R"({"id":"r","include_context":true,"model":"m","prompt":"caf\u00e9 \ud83d\ude00","response":"ok\n"})",
    };
    // The fixed seed gives the same documents on every run, so a failure can be repeated. Plain
    // remainders are used below because the results of the standard distributions may differ
    // between libraries.
    std::mt19937_64 rng(7);
    // Structural characters, digits, letters of the literals, white space, pieces of UTF-8 and
    // bytes that may not stand in a string: one replacement can break any layer of the grammar.
    const std::string alphabet = "{}[]\",:\\/0123456789-+.eEtrufalsn \t\nabu\xC3\xA9\xFF\x01";
    for (const char* seed : seeds) {
        const std::string base = seed;
        // The undamaged payload comes first, so a failure further down can be put down to the
        // damage.
        expect_like_reference(base);
        for (int i = 0; i < 400; ++i) {
            std::string doc = base;
            // doc is never empty here, so the remainder is defined and at always names an existing
            // byte, from 0 to size - 1.
            const std::size_t at = rng() % doc.size();
            switch (rng() % 4) {
                case 0:
                    // The byte at the cut goes too: at = 0 leaves the empty text, and the largest
                    // at drops just the last byte.
                    doc.resize(at);
                    break;
                case 1:
                    doc.insert(at, 1, doc[at]);
                    break;
                case 2:
                    // The new byte can equal the old one, in which case the document is simply
                    // checked again.
                    doc[at] = alphabet[rng() % alphabet.size()];
                    break;
                default:
                    doc.erase(at, 1);
                    break;
            }
            // Damage need not make a text invalid. A doubled letter inside a title still parses,
            // and then the values have to match.
            expect_like_reference(doc);
        }
    }
}

TEST(JsonReader, FindsTheFirstSpecialByteWhereverItSitsInAString) {
    // Plain text is passed over many bytes at a time: a byte that ends the string, starts an
    // escape, must not appear or starts a character of several bytes is placed at every offset
    // of a run, with runs after it of every length, so that it falls at every place of a block
    // and in the bytes read one at a time at the end of the text.
    const char* pieces[] = {
        "\"",
        "\\\"",
        "\\n",
        "\\u00e9",
        "\\ud83d\\ude00",
        "\\x",
        "\x01",
        "\x1f",
        " ",
        "\x7f",
        "\xC3\xA9",
        "\xE2\x82\xAC",
        "\xF0\x9F\x93\x9D",
        "\xFF",
        "\x80",
        "\xC3",
        "\xED\xA0\x80",
    };
    // 17 pieces, 34 offsets and 18 tail lengths, each in two wrappings, make 20808 texts.
    for (const char* piece : pieces) {
        for (std::size_t before = 0; before < 34; ++before) {
            for (std::size_t after = 0; after < 18; ++after) {
                // The parts are joined at run time. Inside one literal, a 'b' after \xC3 would be
                // read as another hex digit of the escape.
                const std::string text = std::string(before, 'a') + piece + std::string(after, 'b');
                // The array form puts the string one byte further on than the bare form, and
                // leaves a bracket after the closing quote where the bare form has nothing.
                expect_like_reference("[\"" + text + "\"]");
                expect_like_reference("\"" + text + "\"");
            }
        }
    }
}

TEST(JsonReader, BoundsTheNestingDepth) {
    // 500 levels stay within the limit of 512 that the error table below pins down. These texts
    // are not given to the reference, which has no such limit.
    const std::string shallow = std::string(500, '[') + std::string(500, ']');
    EXPECT_TRUE(parse_json(shallow));
    // The text is balanced and otherwise valid, so depth is the sole reason to refuse it. The
    // reader has to return rather than run out of stack.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_FALSE(parse_json(deep));
    // Objects must count towards the depth just as arrays do. The 1 in the innermost object keeps
    // the text well-formed.
    std::string deep_objects;
    for (int i = 0; i < 100000; ++i)
        deep_objects += "{\"a\":";
    deep_objects += "1" + std::string(100000, '}');
    EXPECT_FALSE(parse_json(deep_objects));
}

// What a refused text is told: what is wrong and at which byte (counted from 1), for the faults a
// hand-written or damaged request has.
TEST(JsonReader, SaysWhatIsWrongWithARefusedTextAndWhere) {
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"", "the text is empty"},
        {" \n\t", "the text is empty"},
        {"{", "the text ends inside a value, after byte 1"},
        {R"({"a":[1,2)", "the text ends inside a value, after byte 9"},
        {"tru", "the text ends inside a value, after byte 3"},
        {"-", "the text ends inside a value, after byte 1"},
        {"trve", "unexpected character 'v' at byte 3"},
        {"[1,]", "unexpected character ']' at byte 4"},
        {R"({"a" 1})", "unexpected character '1' at byte 6"},
        {R"({"a":1,})", "unexpected character '}' at byte 8"},
        {"{'a':1}", "unexpected character ''' at byte 2"},
        {"\xFF", "unexpected byte 0xFF at byte 1"},
        {"[1\x7F]", "unexpected byte 0x7F at byte 3"},
        {"{} x", "more text after the value at byte 4"},
        {"01", "more text after the value at byte 2"},
        {R"(["abc)", "a string without its closing quote at byte 2"},
        {"\"a\x01\"", "an unescaped control character 0x01 in a string at byte 3"},
        {R"("\q")", "an unknown escape \\q at byte 2"},
        {R"("\u12g4")", "a \\u escape without four hexadecimal digits at byte 2"},
        {R"("\ud800\u12")", "a \\u escape without four hexadecimal digits at byte 8"},
        {R"("\ud800")", "a lone surrogate U+D800 at byte 2"},
        {R"("x\udc00\ud800")", "a lone surrogate U+DC00 at byte 3"},
        {R"("\ud800\u0041")", "a lone surrogate U+D800 at byte 2"},
        {"\"a\xC3\"", "invalid UTF-8 at byte 3"},
        {"\"\xED\xA0\x80\"", "invalid UTF-8 at byte 2"},  // a surrogate written out in UTF-8
        {"1e400", "a number out of range at byte 1"},
        {"[1, -1e999]", "a number out of range at byte 5"},
        {std::string(513, '['), "nesting deeper than 512 levels at byte 513"},
    };
    // One document object serves all the cases, so each parse has to replace the error left by the
    // one before.
    JsonDocument doc;
    for (const auto& c : cases) {
        EXPECT_FALSE(doc.parse(c.text)) << c.text;
        EXPECT_EQ(doc.error(), c.error) << c.text;
        // read_json must give the same wording as the document. The ASSERT comes first because
        // error() may be read only from a failed result.
        const auto read = read_json(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error(), c.error) << c.text;
    }
    // A text that is read says nothing, also after one that was refused.
    EXPECT_TRUE(doc.parse(R"({"a":"\ud83d\ude00"})"));
    // The last case above left an error in doc, so this shows that a successful parse clears it.
    EXPECT_EQ(doc.error(), "");
    const auto read = read_json(R"({"a":[1,2.5,"x"]})");
    ASSERT_TRUE(read);
    EXPECT_EQ(to_json_text(*read), R"({"a":[1,2.5,"x"]})");
}

TEST(JsonReader, NamesTheKindOfAValue) {
    // All three number types share one name, while true and false are each named as themselves.
    const struct {
        const char* text;
        std::string_view kind;
    } cases[] = {
        {"{}", "an object"}, {"[]", "an array"}, {"\"\"", "a string"},
        {"-1", "a number"},  {"1", "a number"},  {"1.5", "a number"},
        {"true", "true"},    {"false", "false"}, {"null", "null"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_kind(*parse_json(c.text)), c.kind) << c.text;
}

}  // namespace
