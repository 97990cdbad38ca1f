/*
 * Pins the exact text that the JSON writer produces for numbers, strings, generic values and the
 * program's records, and the messages given when enum values are read. The number tests go through
 * f64_text and f32_text, which append to a fresh string. Records are written by to_json in a fixed
 * key order, whereas a generic Json value passed to to_json_text comes out with sorted keys. Both
 * rules meet where a record holds a Json member. The enum tests go the other way, from parsed JSON
 * to a value or an error text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/fields.hpp"
#include "core/json_writer.hpp"
#include "core/records.hpp"

using namespace orvix;

namespace {

// append_f64 adds to whatever the string already holds, so it starts empty here and the result is
// the number's text alone.
std::string f64_text(double v) {
    std::string s;
    append_f64(s, v);
    return s;
}

std::string f32_text(float v) {
    std::string s;
    append_f32(s, v);
    return s;
}

// The rows sit on both sides of the two switches to exponent form: 0.00001 is written out but
// 0.000001 becomes 1e-6, and 9999999999999998.0 is written out but 1e16 becomes 1e+16. A whole
// number keeps a ".0", so that it reads back as a float.
TEST(JsonNumbers, SixtyFourBitFloatsUseTheShortestFormInTheirRange) {
    const std::pair<double, const char*> cases[] = {
        {25.0, "25.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {0.25, "0.25"},
        {0.1, "0.1"},
        {-3.5, "-3.5"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {123456.789, "123456.789"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {2e16, "2e+16"},
        {1.5e16, "1.5e+16"},
        {3e20, "3e+20"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {2.220446049250313e-16, "2.220446049250313e-16"},
        {-1e-7, "-1e-7"},
    };
    for (const auto& [v, text] : cases)
        EXPECT_EQ(f64_text(v), text) << v;
}

// Widened to a double, 0.55f would print as 0.550000011920929, so the digits have to be chosen at
// 32 bits. The switches to exponent form differ from the 64-bit ones: 0.000001 is still written
// out, and 1e13 already takes an exponent.
TEST(JsonNumbers, ThirtyTwoBitFloatsAreWrittenAtTheirOwnWidth) {
    const std::pair<float, const char*> cases[] = {
        {0.55f, "0.55"},  {0.25f, "0.25"},         {1.0f, "1.0"},   {0.0f, "0.0"},
        {0.1f, "0.1"},    {0.000001f, "0.000001"}, {1e-7f, "1e-7"}, {1e12f, "1000000000000.0"},
        {1e13f, "1e+13"}, {-2.5f, "-2.5"},
    };
    for (const auto& [v, text] : cases)
        EXPECT_EQ(f32_text(v), text) << v;
}

// JSON has no spelling for NaN or an infinity. Null keeps the surrounding document valid.
TEST(JsonNumbers, NonFiniteValuesAreNull) {
    EXPECT_EQ(f64_text(std::numeric_limits<double>::quiet_NaN()), "null");
    EXPECT_EQ(f64_text(std::numeric_limits<double>::infinity()), "null");
    EXPECT_EQ(f32_text(-std::numeric_limits<float>::infinity()), "null");
}

TEST(JsonNumbers, ShortestTextsReadBackExactly) {
    // Sweep values of many magnitudes; each written text must parse to the same double.
    double v = 1.2345678901234567e-12;
    // 400 steps of 1.37 run from about 1e-12 to beyond 1e42, so the sweep crosses both switches
    // between plain and exponent form.
    for (int i = 0; i < 400; ++i, v *= 1.37) {
        const std::string text = f64_text(v);
        // The comparison is exact on purpose: one digit too few would give a neighbouring double.
        EXPECT_EQ(std::stod(text), v) << text;
        // Without a point or an exponent the text would be read back as an integer.
        EXPECT_NE(text.find_first_of(".e"), std::string::npos) << text;
    }
}

TEST(JsonStrings, EscapesOnlyWhatMustBeEscaped) {
    // The pairs hold std::string because the NUL row needs its length given; as a plain literal it
    // would be empty. In the malformed rows each byte that cannot be used is replaced separately,
    // so the three bytes of a surrogate give three U+FFFD, and a lone \xC3 gives one.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", R"("plain")"},
        {"tab\there", R"("tab\there")"},
        {std::string("\x1f", 1), R"("\u001f")"},
        {std::string("\0", 1), R"("\u0000")"},
        {"a/b \xC3\xA9", "\"a/b \xC3\xA9\""},
        {"q\"b\\", R"("q\"b\\")"},
        {"\b\f\n\r", R"("\b\f\n\r")"},
        {"\x7f", "\"\x7f\""},
        {"\xE2\x80\xA6\xF0\x9F\x98\x80", "\"\xE2\x80\xA6\xF0\x9F\x98\x80\""},
        // Malformed bytes become U+FFFD instead of failing.
        {"a\xFF"
         "b",
         "\"a\xEF\xBF\xBD"
         "b\""},
        {"\xC3", "\"\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
    };
    for (const auto& [in, out] : cases) {
        std::string s;
        append_json_string(s, in);
        EXPECT_EQ(s, out);
    }
}

TEST(JsonValues, ObjectsAreWrittenWithSortedKeysAndNestedValues) {
    // Keys sort by their bytes, so "Z" (0x5A) comes before the small letters, and "é", whose first
    // byte is 0xC3, comes last. The input lists them in another order, to show that the order is
    // not taken from it.
    auto parsed = parse_json(
        R"( {"title":"T","id":"n1","nested":{"b":1,"a":[1,-2,1.5,18446744073709551615]},"é":null,"Z":true} )");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(
        to_json_text(*parsed),
        R"({"Z":true,"id":"n1","nested":{"a":[1,-2,1.5,18446744073709551615],"b":1},"title":"T","é":null})");
    // A number with a fraction or exponent stays a float; an out-of-range integer becomes one.
    EXPECT_EQ(to_json_text(*parse_json("[1.0, 1e2, -9223372036854775808, 18446744073709551616]")),
              "[1.0,100.0,-9223372036854775808,1.8446744073709552e+19]");
}

TEST(JsonValues, ParseAcceptsOnlyOneCompleteDocument) {
    EXPECT_TRUE(parse_json(" {\"a\":1}\n"));
    EXPECT_FALSE(parse_json("{\"a\":1} x"));
    EXPECT_FALSE(parse_json(""));
    EXPECT_FALSE(parse_json("{\"a\":"));
    // Reading is stricter than writing: the byte that append_json_string replaces with U+FFFD
    // makes a document unreadable here.
    EXPECT_FALSE(parse_json("\"\xFF\""));
}

TEST(Records, AreWrittenWithEveryKeyInOrder) {
    // The members left alone show their defaults in the text: paused_total_ms is 0, and the
    // optional ids are null rather than left out.
    Timer t;
    t.id = "t1";
    t.name = "Focus";
    t.color = "#7c9cff";
    t.duration_ms = 1500000;
    t.status = TimerStatus::Running;
    t.started_at_ms = 10;
    t.task_id = "k";
    t.remaining_ms = 5;
    EXPECT_EQ(
        to_json(t),
        R"({"id":"t1","name":"Focus","color":"#7c9cff","duration_ms":1500000,"status":"running","started_at_ms":10,"paused_total_ms":0,"paused_at_ms":null,"workspace_id":null,"parent_id":null,"group_id":null,"task_id":"k","remaining_ms":5})");

    // Default-constructed states are written too, so changing a member's default breaks these
    // expectations as well.
    EXPECT_EQ(
        to_json(AudioState{}),
        R"({"volume":0.55,"muted":false,"available":true,"ambient":null,"ambient_volume":0.25,"sound":"classic"})");
    AudioState pink;
    pink.ambient = AmbientKind::Pink;
    pink.sound = CompletionSound::Soft;
    EXPECT_EQ(
        to_json(pink),
        R"({"volume":0.55,"muted":false,"available":true,"ambient":"pink","ambient_volume":0.25,"sound":"soft"})");

    EXPECT_EQ(to_json(FocusState{}), R"({"dnd":null,"supported":false})");
    // An empty workspace_id is written as "", distinct from the null that the summary below gives
    // for an absent one.
    EXPECT_EQ(to_json(Note{"n", "", "T", "b", 3}),
              R"({"id":"n","workspace_id":"","title":"T","body":"b","updated_ms":3})");
    EXPECT_EQ(to_json(NoteSummary{"n", std::nullopt, "T", 3}),
              R"({"id":"n","workspace_id":null,"title":"T","updated_ms":3})");
    EXPECT_EQ(to_json(SemanticHit{"n", "T", std::nullopt, 0.5f}),
              R"({"id":"n","title":"T","workspace_id":null,"score":0.5})");

    // The members are filled by position, so reordering or adding fields in Task shifts these
    // values.
    Task task{"k", std::nullopt, "Write", TaskStatus::Done, 1, 2, TaskPriority::High, std::nullopt};
    EXPECT_EQ(
        to_json(std::vector<Task>{task}),
        R"([{"id":"k","workspace_id":null,"title":"Write","status":"done","created_ms":1,"completed_ms":2,"priority":"high","due_ms":null}])");
    // An empty list and an absent record have different texts, [] and null.
    EXPECT_EQ(to_json(std::vector<Task>{}), "[]");
    EXPECT_EQ(to_json(std::optional<Workspace>{}), "null");

    TickResult tick{{"a", "b"}, {}};
    EXPECT_EQ(to_json(tick), R"({"completed":["a","b"],"timers":[]})");

    // The volume is a float and has to pass through the 32-bit writer to come out as 0.55.
    SettingsView view{
        "http://127.0.0.1:11434", "m", {}, {5, 25}, 0.55f, false, std::nullopt, false};
    EXPECT_EQ(
        to_json(view),
        R"({"ai_endpoint":"http://127.0.0.1:11434","ai_model":"m","installed_models":[],"timer_presets_min":[5,25],"audio_volume":0.55,"audio_muted":false,"focus_dnd":null,"focus_dnd_supported":false})");

    // to_json_value yields a generic Json, so the keys are sorted: content comes before role,
    // although role is the first member.
    EXPECT_EQ(to_json_text(to_json_value(ChatMessage{"user", "hi"})),
              R"({"content":"hi","role":"user"})");
}

TEST(Records, FloatListsKeepTheirLengthWhenAValueIsNotFinite) {
    HabitStats s;
    s.habit_id = "h";
    // The NaN becomes null in its own place. Dropping it would move each later rate one weekday
    // forward.
    s.weekday_rate = {0.5, std::nan(""), 1.0, 0.0, 0.0, 0.0, 0.25};
    s.sparkline_30d = {1.0, 2.5};
    EXPECT_EQ(
        to_json(s),
        R"({"habit_id":"h","current_streak":0,"best_streak":0,"completion_30d":0.0,"completion_all":0.0,"total_completions":0,"weekday_rate":[0.5,null,1.0,0.0,0.0,0.0,0.25],"sparkline_30d":[1.0,2.5]})");

    // An infinite target gives the same null as the absent unit beside it, so a reader of the text
    // cannot tell the two apart.
    Habit h{"h",
            std::nullopt,
            "Read",
            HabitKind::Count,
            std::numeric_limits<double>::infinity(),
            std::nullopt,
            "#7c9cff",
            9,
            false};
    EXPECT_EQ(
        to_json(h),
        R"({"id":"h","workspace_id":null,"name":"Read","kind":"count","target":null,"unit":null,"color":"#7c9cff","created_ms":9,"archived":false})");
}

TEST(Records, EventPayloadIsANestedValueWithSortedKeys) {
    // The payload arrives with title before id and is written with id first, while the event's own
    // keys keep the record's order.
    Event ev{4, 100, "note.saved", *parse_json(R"({"title":"T","id":"n"})")};
    EXPECT_EQ(to_json(ev),
              R"({"id":4,"ts_ms":100,"kind":"note.saved","payload":{"id":"n","title":"T"}})");
    // A null payload still has its key in the text.
    ev.payload = nullptr;
    EXPECT_EQ(to_json(ev), R"({"id":4,"ts_ms":100,"kind":"note.saved","payload":null})");
}

TEST(Enums, PriorityAndSoundReadFromAStringOrASingleKeyObject) {
    // Exactly one of ok and error is set in a row, and ok decides which branch of the loop checks
    // it.
    struct Case {
        const char* json;
        std::optional<TaskPriority> ok;
        const char* error;
    };
    // A name is accepted as a string or as the key of an object with one member whose value is
    // null. Zero and two members give the same message, a known name with a value other than null
    // complains about the value, and names are matched by case.
    const Case cases[] = {
        {R"("high")", TaskPriority::High, nullptr},
        {R"({"low":null})", TaskPriority::Low, nullptr},
        {R"("HIGH")", std::nullopt, "unknown variant `HIGH`, expected one of `high`, `med`, `low`"},
        {R"("urgent")", std::nullopt,
         "unknown variant `urgent`, expected one of `high`, `med`, `low`"},
        {R"({"high":1})", std::nullopt, "invalid type: integer `1`, expected unit"},
        {R"({"high":null,"low":null})", std::nullopt,
         "invalid value: map, expected map with a single key"},
        {R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
        {R"({"nope":null})", std::nullopt,
         "unknown variant `nope`, expected one of `high`, `med`, `low`"},
        {"1", std::nullopt, "invalid type: integer `1`, expected string or map"},
        {"null", std::nullopt, "invalid type: null, expected string or map"},
        {"[]", std::nullopt, "invalid type: sequence, expected string or map"},
        {"true", std::nullopt, "invalid type: boolean `true`, expected string or map"},
        {"-2.5", std::nullopt, "invalid type: floating point `-2.5`, expected string or map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // The result is dereferenced unchecked, so the text in each row must itself be valid JSON.
        const auto r = read_task_priority(*parse_json(c.json));
        if (c.ok) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, *c.ok);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
    // The sound reader takes the same two forms, and its message lists its own names.
    EXPECT_EQ(*read_completion_sound(*parse_json(R"({"bell":null})")), CompletionSound::Bell);
    EXPECT_EQ(read_completion_sound(*parse_json(R"("Bell")")).error(),
              "unknown variant `Bell`, expected one of `classic`, `chime`, `bell`, `beep`, `soft`");
}

TEST(Enums, OptionalAmbientKindReadsNullAsNone) {
    // nullptr turns into a JSON null. The outer result is a success that holds an empty optional,
    // so "no ambient sound" stays distinct from a failed read.
    EXPECT_EQ(*read_ambient_kind(nullptr), std::nullopt);
    EXPECT_EQ(*read_ambient_kind(*parse_json(R"("pink")")), AmbientKind::Pink);
    EXPECT_EQ(*read_ambient_kind(*parse_json(R"({"pink":null})")), AmbientKind::Pink);
    EXPECT_EQ(read_ambient_kind(*parse_json(R"("Pink")")).error(),
              "unknown variant `Pink`, expected one of `white`, `pink`, `brown`");
}

TEST(Enums, ValuesAreRenderedForMessages) {
    // These phrases are the ones that appear inside the "invalid type" messages.
    // 9223372036854775808 is 2^63, above the signed range, and is still called an integer. A float
    // is shown in the writer's form, so 0.000001 becomes 1e-6.
    const std::pair<const char*, const char*> cases[] = {
        {"null", "null"},
        {"false", "boolean `false`"},
        {"-5", "integer `-5`"},
        {"9223372036854775808", "integer `9223372036854775808`"},
        {"5.0", "floating point `5.0`"},
        {"0.000001", "floating point `1e-6`"},
        {R"("a\"b\\c\t\r\n\u0000\u0001\u001f")", R"(string "a\"b\\c\t\r\n\0\u{1}\u{1f}")"},
        // DEL and the C1 controls are escaped too; a no-break space and other characters are not.
        {R"("\u007f\u0080\u009f\u00a0\u00e9\u20ac")",
         "string \"\\u{7f}\\u{80}\\u{9f}\xC2\xA0\xC3\xA9\xE2\x82\xAC\""},
        {"[1]", "sequence"},
        {"{}", "map"},
    };
    for (const auto& [json, text] : cases)
        EXPECT_EQ(describe_json_value(*parse_json(json)), text);
}

}  // namespace
