/*
 * Pins down how JSON arguments turn into typed records and the exact text of each failure. Literal
 * JSON goes through `json`, then `decode_args`, `decode_args_members` or a single-value reader,
 * and the result is compared with an expected record or message. `check_record` runs one shared
 * set of checks on a record from a `RecordCase`, while rows of `ErrorCase` reach any record type
 * through `outcome`. The tests share no mutable state, so they can run in any order. Messages are
 * compared whole, so a change of wording in the decoder breaks rows here.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/args.hpp"
#include "ipc/value_readers.hpp"

using namespace orvix;

namespace {

// Turns literal test text into a value. A parse failure is recorded and a default `Json` is
// returned, so the caller goes on and its own expectation runs against that default value.
Json json(std::string_view text) {
    auto value = parse_json(text);
    // A fatal ASSERT cannot be used here: it expands to a plain `return;`, which a function
    // returning a value does not allow.
    EXPECT_TRUE(value) << "not JSON: " << text;
    return value ? std::move(*value) : Json();
}

// Decodes and compares with the record's own `==`. The ASSERT leaves only this helper, so a caller
// such as `check_record` carries on with its next check after a failure.
template <ArgsRecord R>
void expect_value_decodes(const Json& value, const R& expected) {
    const auto r = decode_args<R>(value);
    // Must stay fatal: the next line dereferences the result, which holds no record when decoding
    // failed.
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(*r == expected);
}

// Text front end of `expect_value_decodes`. `R` must be named by the caller wherever the expected
// record is a braced list, since a braced list gives the compiler nothing to deduce it from.
template <ArgsRecord R>
void expect_decodes(std::string_view text, const R& expected) {
    // The comparison sits in a shared helper, so without this trace a failure would point at the
    // helper's line and not say which input caused it.
    SCOPED_TRACE(text);
    expect_value_decodes<R>(json(text), expected);
}

// Counterpart of `expect_value_decodes` for failures. It stops if decoding succeeded, because
// there is then no error text to read, and otherwise compares the whole message, not a part of it.
template <ArgsRecord R>
void expect_error(const Json& value, const std::string& error) {
    const auto r = decode_args<R>(value);
    ASSERT_FALSE(r) << "decoded";
    EXPECT_EQ(r.error(), error);
}

// The outcome of decoding as one text, so that one table can hold rows of every record.
template <ArgsRecord R>
std::string outcome(const Json& value) {
    // A success gives the fixed text `decoded`, so an error row whose input unexpectedly decodes
    // shows up as a plain text mismatch, with no need for a separate check.
    const auto r = decode_args<R>(value);
    return r ? std::string("decoded") : r.error();
}

// One row of an error table: a decoder, its input and the message it must give.
struct ErrorCase {
    // Holds `&outcome<R>`. Each instantiation has this same signature whatever `R` is, which lets
    // rows for different records sit in one array.
    std::string (*decode)(const Json&);
    const char* json;
    const char* error;
};

// Runs the rows with non-fatal expectations, so one bad row does not hide the rows after it.
void check_errors(std::span<const ErrorCase> cases) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Gives the row's index and input, since the failing line is the same for the whole table.
        // Indexes start at 0.
        SCOPED_TRACE(testing::Message() << "row " << i << ": " << cases[i].json);
        EXPECT_EQ(cases[i].decode(json(cases[i].json)), cases[i].error);
    }
}

// One record with every field set, in both forms, and its required fields.
template <ArgsRecord R>
struct RecordCase {
    // Also goes into the expected messages, as in `struct AskArgs with 3 elements`, so it must
    // match the name the decoder prints.
    std::string name;
    // Each key must begin with a lower-case ASCII letter, because `check_record` upper-cases the
    // first character by arithmetic.
    const char* object;  // every field present
    const char* array;   // the same values in declaration order
    R expected;
    // `check_record` removes these and puts them back one at a time in this order, so a wrong
    // order here fails the test. Empty when no field is required.
    std::vector<std::string> required;  // in declaration order
    // Set when the last field is a plain boolean, which an array may leave off. An optional last
    // field does not count: it still needs its place in the array, if only as null.
    bool ends_with_flag = false;
};

// Starts from the two complete forms and then changes copies of them: extra keys, missing required
// fields, arrays too short and too long, and finally values that are neither form. The originals
// stay untouched, so each step starts from known good input.
template <ArgsRecord R>
void check_record(const RecordCase<R>& c) {
    SCOPED_TRACE(c.name);
    const Json object = json(c.object);
    const Json array = json(c.array);
    // The field count comes from the array form, so that text must list all fields, optional ones
    // and the flag included. A missing element would skew the length messages below.
    const std::size_t fields = array.size();
    expect_value_decodes<R>(object, c.expected);
    expect_value_decodes<R>(array, c.expected);

    // Keys that name no field are passed over whatever they hold, also when they sort first or
    // differ from a field name only in case.
    Json extended = object;
    // The three added keys land on different sides of the field names: the empty key sorts before
    // everything, `A` before lower-case letters, and `~` after them. Their values are a list, a
    // null and a nested object, so a decoder that tried to read them could not pass them all as
    // one field type.
    extended[""] = json("[1,2]");
    extended["A"] = nullptr;
    extended["~"] = json(R"({"deep":{"er":[null,{"x":"y"}]}})");
    // Iterates over `object` while adding to `extended`, so the insertions cannot disturb the
    // loop.
    for (const auto& [key, value] : object.items()) {
        std::string shouted = key;
        // Shifts the first letter to upper case: `id` becomes `Id` and `duration_ms` becomes
        // `Duration_ms`. The rest of the key is kept, so the match must be sensitive to the case
        // of a single letter.
        shouted[0] = static_cast<char>(shouted[0] - 'a' + 'A');
        extended[shouted] = 1.5;
    }
    expect_value_decodes<R>(extended, c.expected);

    // Required fields are reported missing in declaration order, whatever the key order.
    Json partial = object;
    // All required fields go first, so that several are missing at once and the message shows
    // which one is reported. For `CreateTimerArgs` that is `name`, although `duration_ms` sorts
    // before it.
    for (const auto& f : c.required)
        partial.erase(f);
    for (const auto& f : c.required) {
        SCOPED_TRACE(f);
        expect_error<R>(partial, "missing field `" + f + "`");
        // Putting the field back only after its check moves the next expected error on to the
        // following required field. After the last one the object is complete again, which the
        // decode below the loop confirms.
        partial[f] = object.at(f);
    }
    expect_value_decodes<R>(partial, c.expected);

    // A short array names the missing element's index and the record's length text; only a
    // trailing flag may be left off.
    const std::string length = "struct " + c.name + " with " + std::to_string(fields) +
                               (fields == 1 ? " element" : " elements");
    // Tries each shorter length, from the empty array up to one element less than the full record.
    // With two fields, `k` is 0 and then 1, and both messages still say `with 2 elements`.
    for (std::size_t k = 0; k < fields; ++k) {
        SCOPED_TRACE(testing::Message() << k << " elements");
        Json truncated = Json::array();
        // Copies valid leading elements, so nothing but the length can be at fault.
        for (std::size_t i = 0; i < k; ++i)
            truncated.push_back(array[i]);
        // True only for the array that lacks just the flag: `AskArgs` has three fields, so this is
        // `k` = 2. Its shorter arrays still have to fail.
        if (c.ends_with_flag && k + 1 == fields) {
            EXPECT_TRUE(decode_args<R>(truncated));
        } else {
            expect_error<R>(truncated,
                            "invalid length " + std::to_string(k) + ", expected " + length);
        }
    }
    Json longer = array;
    // One element past the end. For a record of two fields the message counts 3 and, unlike the
    // one for short arrays, does not name the struct.
    longer.push_back(nullptr);
    expect_error<R>(longer, "invalid length " + std::to_string(fields + 1) +
                                ", expected fewer elements in array");

    // Anything but an array or an object is the wrong type for the whole record.
    const std::pair<const char*, const char*> others[] = {
        {"null", "null"},
        {"3", "integer `3`"},
        {"true", "boolean `true`"},
        {R"("x")", R"(string "x")"},
    };
    for (const auto& [text, rendering] : others) {
        // The message puts the value's kind before its text, except for null, which stands alone.
        // The struct name comes without an element count here, unlike in the length errors.
        expect_error<R>(json(text),
                        std::string("invalid type: ") + rendering + ", expected struct " + c.name);
    }
}

// Each call fills a `RecordCase` in member order: name, object text, array text, expected record,
// required fields and, where the record ends in a boolean, `true`. The array text and the expected
// record follow declaration order, so swapping two fields of a record shows up here even when they
// have the same type.
TEST(ArgsRecords, EveryRecordReadsBothFormsAndReportsMissingFieldsInDeclarationOrder) {
    check_record<SaveNoteArgs>({"SaveNoteArgs",
                                R"({"id":"n1","title":"T","body":"B","workspace_id":"w1"})",
                                R"(["n1","T","B","w1"])",
                                {"n1", "T", "B", "w1"},
                                {"title", "body"}});
    check_record<SemanticSearchArgs>(
        {"SemanticSearchArgs", R"({"query":"q","limit":3})", R"(["q",3])", {"q", 3}, {"query"}});
    check_record<CreateWorkspaceArgs>({"CreateWorkspaceArgs",
                                       R"({"name":"Deep","color":"#fff"})",
                                       R"(["Deep","#fff"])",
                                       {"Deep", "#fff"},
                                       {"name"}});
    check_record<CreateTaskArgs>({"CreateTaskArgs",
                                  R"({"title":"t","workspace_id":"w"})",
                                  R"(["t","w"])",
                                  {"t", "w"},
                                  {"title"}});
    check_record<RenameTaskArgs>({"RenameTaskArgs",
                                  R"({"id":"t1","title":"x"})",
                                  R"(["t1","x"])",
                                  {"t1", "x"},
                                  {"id", "title"}});
    check_record<CreateTimerArgs>(
        {"CreateTimerArgs",
         R"({"name":"Focus","duration_ms":1500000,"color":"red","workspace_id":"w","task_id":"t"})",
         R"(["Focus",1500000,"red","w","t"])",
         {"Focus", 1500000, "red", "w", "t"},
         {"name", "duration_ms"}});
    check_record<SetTaskPriorityArgs>({"SetTaskPriorityArgs",
                                       R"({"id":"t","priority":"high"})",
                                       R"(["t","high"])",
                                       {"t", TaskPriority::High},
                                       {"id", "priority"}});
    check_record<SetTaskDueArgs>(
        {"SetTaskDueArgs", R"({"id":"t","due_ms":-1})", R"(["t",-1])", {"t", -1}, {"id"}});
    // The ids are deliberately out of alphabetical order, so a decoder that sorted them would
    // fail.
    check_record<ReorderTasksArgs>({"ReorderTasksArgs",
                                    R"({"ordered_ids":["b","a"],"workspace_id":"w"})",
                                    R"([["b","a"],"w"])",
                                    {{"b", "a"}, "w"},
                                    {"ordered_ids"}});
    // With no required field the missing-field loop does nothing. The single field also exercises
    // the singular `1 element` in the length message.
    check_record<AmbientArgs>(
        {"AmbientArgs", R"({"kind":"brown"})", R"(["brown"])", {AmbientKind::Brown}, {}});
    // The final `true` marks `include_context` as a flag that may be left off the array.
    check_record<AskArgs>({"AskArgs",
                           R"({"request_id":"r","prompt":"p","include_context":true})",
                           R"(["r","p",true])",
                           {"r", "p", true},
                           {"request_id", "prompt"},
                           true});
    // The last preset is the largest unsigned 32-bit value, so reading through a signed 32-bit
    // type would not give the expected list.
    check_record<TimerPresetsArgs>({"TimerPresetsArgs",
                                    R"({"presets_min":[5,25,4294967295]})",
                                    R"([[5,25,4294967295]])",
                                    {{5, 25, 4294967295u}},
                                    {"presets_min"}});
    check_record<CrashReadArgs>({"CrashReadArgs",
                                 R"({"name":"crash-1.log"})",
                                 R"(["crash-1.log"])",
                                 {"crash-1.log"},
                                 {"name"}});
    check_record<CreateHabitArgs>(
        {"CreateHabitArgs",
         R"({"name":"Read","kind":"amount","target":2.5,"unit":"pages","color":"#0f0","workspace_id":"w"})",
         R"(["Read","amount",2.5,"pages","#0f0","w"])",
         {"Read", "amount", 2.5, "pages", "#0f0", "w"},
         {"name", "kind"}});
    // Here `color` comes before `target` and `unit`, while in `CreateHabitArgs` it comes after
    // them, so the array forms of the two habit records are not interchangeable. The integer `1`
    // must arrive as the double 1.0.
    check_record<UpdateHabitArgs>({"UpdateHabitArgs",
                                   R"({"id":"h","name":"n","color":"c","target":1,"unit":"u"})",
                                   R"(["h","n","c",1,"u"])",
                                   {"h", "n", "c", 1.0, "u"},
                                   {"id"}});
    // `value` is required although `skipped` is not, so a skipped day still has to carry a number.
    check_record<LogHabitArgs>({"LogHabitArgs",
                                R"({"habit_id":"h","day":"2024-03-01","value":2.5,"skipped":true})",
                                R"(["h","2024-03-01",2.5,true])",
                                {"h", "2024-03-01", 2.5, true},
                                {"habit_id", "day", "value"},
                                true});
    check_record<ClearHabitArgs>({"ClearHabitArgs",
                                  R"({"habit_id":"h","day":"d"})",
                                  R"(["h","d"])",
                                  {"h", "d"},
                                  {"habit_id", "day"}});
    check_record<EntriesRangeArgs>({"EntriesRangeArgs",
                                    R"({"habit_id":"h","from_day":"a","to_day":"b"})",
                                    R"(["h","a","b"])",
                                    {"h", "a", "b"},
                                    {"habit_id", "from_day", "to_day"}});
    check_record<StatsArgs>({"StatsArgs",
                             R"({"habit_id":"h","today":"d"})",
                             R"(["h","d"])",
                             {"h", "d"},
                             {"habit_id", "today"}});
}

// Inputs at the edge of what decoding lets through. An empty `{}` in an expected record stands for
// an optional field without a value, or for an empty list.
TEST(ArgsRecords, AcceptedValuesOfEveryFieldType) {
    // Optional fields are none when absent or null; only shape and JSON type are checked.
    expect_decodes<CreateTimerArgs>(R"({"name":"Focus","duration_ms":1500000})",
                                    {"Focus", 1500000, {}, {}, {}});
    // A negative duration decodes, so a caller that needs a positive one has to check for it after
    // decoding.
    expect_decodes<CreateTimerArgs>(R"({"name":"Focus","duration_ms":-5,"task_id":null})",
                                    {"Focus", -5, {}, {}, {}});
    // In array form an optional field is left empty by a null in its place, not by a shorter
    // array, which would be a length error.
    expect_decodes<CreateTimerArgs>(R"(["Focus",1500000,null,null,null])",
                                    {"Focus", 1500000, {}, {}, {}});
    expect_decodes<SaveNoteArgs>(R"([null,"t","b",null])", {{}, "t", "b", {}});
    expect_decodes<RenameTaskArgs>(R"({"id":"","title":""})", {"", ""});
    expect_decodes<RenameTaskArgs>(R"({"id":"  a\u0000b ","title":"\u00e9"})",
                                   {std::string("  a\0b ", 6), "\xC3\xA9"});
    // This and the next row are the two ends of the signed 64-bit range, which a detour through a
    // double could not hold exactly at the upper end.
    expect_decodes<SetTaskDueArgs>(R"({"id":"t","due_ms":-9223372036854775808})",
                                   {"t", std::numeric_limits<std::int64_t>::min()});
    expect_decodes<SetTaskDueArgs>(R"({"id":"t","due_ms":9223372036854775807})",
                                   {"t", std::numeric_limits<std::int64_t>::max()});
    expect_decodes<SetTaskDueArgs>(R"({"id":"t","due_ms":null})", {"t", {}});
    expect_decodes<SemanticSearchArgs>(R"(["q",null])", {"q", {}});
    // Integers become the nearest double.
    expect_decodes<CreateHabitArgs>(R"({"name":"n","kind":"bool","target":3})",
                                    {"n", "bool", 3.0, {}, {}, {}});
    expect_decodes<CreateHabitArgs>(R"({"name":"n","kind":"bool","target":null})",
                                    {"n", "bool", {}, {}, {}, {}});
    // The input is 2^64 - 1, which a double cannot hold. Both the decoder and the C++ literal
    // round it to 2^64, so the comparison is exact.
    expect_decodes<LogHabitArgs>(R"({"habit_id":"h","day":"d","value":18446744073709551615})",
                                 {"h", "d", 18446744073709551615.0, false});
    expect_decodes<LogHabitArgs>(R"({"habit_id":"h","day":"d","value":-7})",
                                 {"h", "d", -7.0, false});
    // Lists keep their order; empty lists are accepted (the bodies judge them).
    expect_decodes<ReorderTasksArgs>(R"({"ordered_ids":[]})", {{}, {}});
    expect_decodes<TimerPresetsArgs>(R"({"presets_min":[5,25]})", {{5, 25}});
    // Both ends of the unsigned 32-bit range are accepted. One step beyond either end is an error.
    expect_decodes<TimerPresetsArgs>(R"({"presets_min":[0,4294967295]})", {{0, 4294967295u}});
    expect_decodes<TimerPresetsArgs>(R"({"presets_min":[]})", {{}});
    // Enums: a name, or an object whose only member names a variant and holds null.
    expect_decodes<SetTaskPriorityArgs>(R"({"id":"t","priority":{"low":null}})",
                                        {"t", TaskPriority::Low});
    expect_decodes<AmbientArgs>("{}", {{}});
    expect_decodes<AmbientArgs>(R"({"kind":null})", {{}});
    // A one-element array holding null is complete and leaves the kind empty, while `[]` is an
    // error because the element itself is missing.
    expect_decodes<AmbientArgs>("[null]", {{}});
    expect_decodes<AmbientArgs>(R"({"kind":{"pink":null}})", {AmbientKind::Pink});
}

// A boolean flag differs from an optional field: leaving it out means false, but an explicit null
// is a type error. Callers must therefore omit an unset flag rather than send null.
TEST(ArgsRecords, FlagsDefaultToFalseInBothFormsButNullIsRejected) {
    expect_decodes<AskArgs>(R"(["r","p"])", {"r", "p", false});
    expect_decodes<AskArgs>(R"({"request_id":"r","prompt":"p"})", {"r", "p", false});
    expect_decodes<AskArgs>(R"({"request_id":"r","prompt":"p","include_context":false})",
                            {"r", "p", false});
    expect_decodes<LogHabitArgs>(R"({"habit_id":"h","day":"d","value":2})", {"h", "d", 2.0, false});
    expect_decodes<LogHabitArgs>(R"(["h","d",2])", {"h", "d", 2.0, false});

    // In the row with one element the message asks for 3 elements, although two would be enough,
    // because the text gives the record's full field count. Neither the number 1 nor the text
    // `true` is converted to a boolean.
    const ErrorCase cases[] = {
        {&outcome<AskArgs>, R"(["r","p",null])", "invalid type: null, expected a boolean"},
        {&outcome<AskArgs>, R"({"request_id":"r","prompt":"p","include_context":null})",
         "invalid type: null, expected a boolean"},
        {&outcome<AskArgs>, R"({"request_id":"r","prompt":"p","include_context":"true"})",
         R"(invalid type: string "true", expected a boolean)"},
        {&outcome<AskArgs>, R"({"request_id":"r","prompt":"p","include_context":1})",
         "invalid type: integer `1`, expected a boolean"},
        {&outcome<AskArgs>, "{}", "missing field `request_id`"},
        {&outcome<AskArgs>, R"({"include_context":true})", "missing field `request_id`"},
        {&outcome<AskArgs>, R"(["r"])",
         "invalid length 1, expected struct AskArgs with 3 elements"},
        {&outcome<AskArgs>, R"(["r","p",true,1])",
         "invalid length 4, expected fewer elements in array"},
        {&outcome<LogHabitArgs>, R"({"habit_id":"h","day":"d","value":2,"skipped":null})",
         "invalid type: null, expected a boolean"},
        {&outcome<LogHabitArgs>, R"(["h","d"])",
         "invalid length 2, expected struct LogHabitArgs with 4 elements"},
    };
    check_errors(cases);
}

// Covers the wording per field type. An integer outside the target range is an `invalid value`,
// while a value of another JSON kind is an `invalid type`. A number written with a fraction or
// exponent counts as floating point even when it is whole, so `5.0` and `1e3` are refused for
// integer fields.
TEST(ArgsRecords, MalformedFieldsGiveTheExactMessage) {
    const ErrorCase cases[] = {
        // Field names are exact: a camel-case key names no field.
        {&outcome<CreateTimerArgs>, R"({"name":"Focus","durationMs":1500000})",
         "missing field `duration_ms`"},
        {&outcome<CreateTimerArgs>, R"({"name":"Focus","DURATION_MS":1})",
         "missing field `duration_ms`"},
        // Signed 64-bit integers.
        {&outcome<CreateTimerArgs>, R"({"name":"Focus","duration_ms":1.5})",
         "invalid type: floating point `1.5`, expected i64"},
        {&outcome<CreateTimerArgs>, R"({"name":"Focus","duration_ms":5.0})",
         "invalid type: floating point `5.0`, expected i64"},
        {&outcome<CreateTimerArgs>, R"({"name":"Focus","duration_ms":1e3})",
         "invalid type: floating point `1000.0`, expected i64"},
        {&outcome<CreateTimerArgs>, R"({"name":"Focus","duration_ms":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {&outcome<CreateTimerArgs>, R"({"name":"Focus","duration_ms":18446744073709551615})",
         "invalid value: integer `18446744073709551615`, expected i64"},
        {&outcome<CreateTimerArgs>, R"({"name":"Focus","duration_ms":"1500000"})",
         R"(invalid type: string "1500000", expected i64)"},
        {&outcome<CreateTimerArgs>, R"({"name":"Focus","duration_ms":null})",
         "invalid type: null, expected i64"},
        {&outcome<SetTaskDueArgs>, R"({"id":"t","due_ms":true})",
         "invalid type: boolean `true`, expected i64"},
        {&outcome<SemanticSearchArgs>, R"({"query":"q","limit":[]})",
         "invalid type: sequence, expected i64"},
        // Texts.
        {&outcome<CreateTimerArgs>, R"({"name":null,"duration_ms":1})",
         "invalid type: null, expected a string"},
        {&outcome<CreateTimerArgs>, R"({"name":"Focus","duration_ms":1,"color":{}})",
         "invalid type: map, expected a string"},
        {&outcome<SaveNoteArgs>, R"({"title":"t","body":"b\u0001","id":-2})",
         "invalid type: integer `-2`, expected a string"},
        {&outcome<CrashReadArgs>, R"([false])", "invalid type: boolean `false`, expected a string"},
        // 64-bit floats.
        {&outcome<LogHabitArgs>, R"({"habit_id":"h","day":"d","value":null})",
         "invalid type: null, expected f64"},
        {&outcome<CreateHabitArgs>, R"({"name":"n","kind":"k","target":"3"})",
         R"(invalid type: string "3", expected f64)"},
        {&outcome<UpdateHabitArgs>, R"({"id":"h","target":true})",
         "invalid type: boolean `true`, expected f64"},
        // Lists of text.
        {&outcome<ReorderTasksArgs>, R"({"ordered_ids":["a",1]})",
         "invalid type: integer `1`, expected a string"},
        {&outcome<ReorderTasksArgs>, R"({"ordered_ids":"a"})",
         R"(invalid type: string "a", expected a sequence)"},
        {&outcome<ReorderTasksArgs>, R"({"ordered_ids":null})",
         "invalid type: null, expected a sequence"},
        {&outcome<ReorderTasksArgs>, R"({"ordered_ids":{"a":1}})",
         "invalid type: map, expected a sequence"},
        // Lists of unsigned 32-bit integers.
        {&outcome<TimerPresetsArgs>, R"({"presets_min":[5,-5]})",
         "invalid value: integer `-5`, expected u32"},
        {&outcome<TimerPresetsArgs>, R"({"presets_min":[2.5]})",
         "invalid type: floating point `2.5`, expected u32"},
        {&outcome<TimerPresetsArgs>, R"({"presets_min":[4294967296]})",
         "invalid value: integer `4294967296`, expected u32"},
        {&outcome<TimerPresetsArgs>, R"({"presets_min":[-9223372036854775808]})",
         "invalid value: integer `-9223372036854775808`, expected u32"},
        {&outcome<TimerPresetsArgs>, R"({"presets_min":[1,"2",true]})",
         R"(invalid type: string "2", expected u32)"},
        {&outcome<TimerPresetsArgs>, R"({"presets_min":[null]})",
         "invalid type: null, expected u32"},
        {&outcome<TimerPresetsArgs>, R"({"presets_min":5})",
         "invalid type: integer `5`, expected a sequence"},
        {&outcome<TimerPresetsArgs>, "[]",
         "invalid length 0, expected struct TimerPresetsArgs with 1 element"},
        {&outcome<TimerPresetsArgs>, "[[5],[6]]",
         "invalid length 2, expected fewer elements in array"},
        // Task priority.
        {&outcome<SetTaskPriorityArgs>, R"({"id":"t","priority":"urgent"})",
         "unknown variant `urgent`, expected one of `high`, `med`, `low`"},
        {&outcome<SetTaskPriorityArgs>, R"({"id":"t","priority":"High"})",
         "unknown variant `High`, expected one of `high`, `med`, `low`"},
        {&outcome<SetTaskPriorityArgs>, R"({"id":"t","priority":{}})",
         "invalid value: map, expected map with a single key"},
        {&outcome<SetTaskPriorityArgs>, R"({"id":"t","priority":{"high":null,"low":null}})",
         "invalid value: map, expected map with a single key"},
        {&outcome<SetTaskPriorityArgs>, R"({"id":"t","priority":1})",
         "invalid type: integer `1`, expected string or map"},
        {&outcome<SetTaskPriorityArgs>, R"({"id":"t","priority":null})",
         "invalid type: null, expected string or map"},
        {&outcome<SetTaskPriorityArgs>, R"({"id":"t","priority":{"high":1}})",
         "invalid type: integer `1`, expected unit"},
        {&outcome<SetTaskPriorityArgs>, R"({"id":"t","priority":{"top":1}})",
         "unknown variant `top`, expected one of `high`, `med`, `low`"},
        // Ambient kind.
        {&outcome<AmbientArgs>, "[]",
         "invalid length 0, expected struct AmbientArgs with 1 element"},
        {&outcome<AmbientArgs>, R"(["pink",1])",
         "invalid length 2, expected fewer elements in array"},
        {&outcome<AmbientArgs>, R"(["Pink"])",
         "unknown variant `Pink`, expected one of `white`, `pink`, `brown`"},
        {&outcome<AmbientArgs>, R"({"kind":3})",
         "invalid type: integer `3`, expected string or map"},
        {&outcome<AmbientArgs>, R"({"kind":{"white":[]}})",
         "invalid type: sequence, expected unit"},
        // Arrays: an element's own error comes before the length check.
        {&outcome<CreateTimerArgs>, R"(["Focus",1500000])",
         "invalid length 2, expected struct CreateTimerArgs with 5 elements"},
        {&outcome<CreateTimerArgs>, R"(["Focus",1500000,null,null,null,null])",
         "invalid length 6, expected fewer elements in array"},
        {&outcome<CreateTimerArgs>, R"(["Focus","x",null,null,null,null])",
         R"(invalid type: string "x", expected i64)"},
        {&outcome<CreateTimerArgs>, R"(["Focus",1500000,null,null,5])",
         "invalid type: integer `5`, expected a string"},
        {&outcome<SaveNoteArgs>, R"(["t","b"])",
         "invalid length 2, expected struct SaveNoteArgs with 4 elements"},
        {&outcome<CreateHabitArgs>, R"(["n","k","3"])",
         R"(invalid type: string "3", expected f64)"},
        // Rendering of strings in messages.
        {&outcome<CreateTimerArgs>, R"({"name":"Focus","duration_ms":"a\"b\\\t\n\u0000\u001b"})",
         R"(invalid type: string "a\"b\\\t\n\0\u{1b}", expected i64)"},
    };
    check_errors(cases);
}

// An object is walked in sorted key order, whatever order the text gives, and the first bad member
// ends the walk. Missing fields are looked for only once all present members have decoded, and are
// then reported in declaration order.
TEST(ArgsRecords, ObjectMembersAreDecodedInKeyOrderSoTheSmallestBadKeyWins) {
    // In `{"name":5,"color":7}` both values are bad, but `color` sorts first, so the message is
    // about the 7. With `workspace_id`, `task_id` and `duration_ms` all bad, `duration_ms` wins,
    // and without it `task_id` does. The numbers in the rows differ so that the message reveals
    // which member was read.
    const ErrorCase cases[] = {
        {&outcome<CreateTimerArgs>, "{}", "missing field `name`"},
        {&outcome<CreateTimerArgs>, R"({"name":"Focus"})", "missing field `duration_ms`"},
        // A type error of a present member wins over a missing field.
        {&outcome<CreateTimerArgs>, R"({"duration_ms":"x"})",
         R"(invalid type: string "x", expected i64)"},
        {&outcome<CreateTimerArgs>, R"({"name":5,"color":7})",
         "invalid type: integer `7`, expected a string"},
        {&outcome<CreateTimerArgs>, R"({"workspace_id":2,"task_id":1,"duration_ms":"x"})",
         R"(invalid type: string "x", expected i64)"},
        {&outcome<CreateTimerArgs>, R"({"workspace_id":2,"task_id":1})",
         "invalid type: integer `1`, expected a string"},
        // Upper case sorts before lower case; an unknown key is skipped even with a bad value.
        {&outcome<CreateTimerArgs>, R"({"name":1,"Zebra":2,"aaa":[1]})",
         "invalid type: integer `1`, expected a string"},
        {&outcome<UpdateHabitArgs>, R"({"unit":1,"color":2,"target":"x"})",
         "invalid type: integer `2`, expected a string"},
        {&outcome<UpdateHabitArgs>, R"({"unit":1,"target":"x"})",
         R"(invalid type: string "x", expected f64)"},
        {&outcome<LogHabitArgs>, R"({"day":"d","habit_id":"h"})", "missing field `value`"},
        {&outcome<LogHabitArgs>, R"({"value":2})", "missing field `habit_id`"},
        {&outcome<LogHabitArgs>, R"({"habit_id":"h","value":2})", "missing field `day`"},
        {&outcome<LogHabitArgs>, R"({"skipped":0})",
         "invalid type: integer `0`, expected a boolean"},
        {&outcome<SetTaskPriorityArgs>, R"({"id":"t"})", "missing field `priority`"},
        {&outcome<SetTaskPriorityArgs>, R"({"priority":"urgent"})",
         "unknown variant `urgent`, expected one of `high`, `med`, `low`"},
    };
    check_errors(cases);
}

// Uses `decode_args_members`, which takes key and value pairs directly, so a test can repeat a key
// and choose the order itself.
TEST(ArgsRecords, AMemberListIsWalkedAsGivenAndRejectsARepeatedField) {
    // These are named variables because the member lists hold pointers to them, so they must
    // outlive each decode call.
    const Json name = "Focus", other = "Other", one = 1, text = "x", bad = 5;
    using Members = std::vector<ArgsMember>;
    // Same idea as `outcome`, fixed to `CreateTimerArgs` and taking a member list instead of a
    // JSON value.
    const auto decode = [](const Members& members) {
        const auto r = decode_args_members<CreateTimerArgs>(members);
        return r ? std::string("decoded") : r.error();
    };
    // The second `name` holds valid text, so only the repetition can cause the error. The value is
    // neither replaced by the later one nor ignored.
    EXPECT_EQ(decode({{"duration_ms", &one}, {"name", &name}, {"name", &other}}),
              "duplicate field `name`");
    // The repeat is found before its value is looked at.
    EXPECT_EQ(decode({{"duration_ms", &one}, {"duration_ms", &text}}),
              "duplicate field `duration_ms`");
    // A bad first value stops the walk before the repeat.
    EXPECT_EQ(decode({{"duration_ms", &text}, {"duration_ms", &one}}),
              R"(invalid type: string "x", expected i64)");
    // Keys that name no field may repeat.
    EXPECT_EQ(decode({{"extra", &bad}, {"extra", &bad}, {"name", &name}}),
              "missing field `duration_ms`");
    // The walk takes the order given: here `name` comes before `color`.
    EXPECT_EQ(decode({{"name", &bad}, {"color", &one}}),
              "invalid type: integer `5`, expected a string");

    // The full success case: the members are not in sorted order, and the unknown key holds a 5
    // that is passed over.
    const auto r = decode_args_members<CreateTimerArgs>(
        Members{{"name", &name}, {"duration_ms", &one}, {"unknown", &bad}});
    ASSERT_TRUE(r) << r.error();
    // The inner parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // commas of the braced list would split the macro argument.
    EXPECT_TRUE(*r == (CreateTimerArgs{"Focus", 1, {}, {}, {}}));
}

// Calls the single-value readers directly, with no record around them. Each lambda flattens a
// result to one text so that successes and errors can share a table.
TEST(ValueReaders, TopLevelKindsForTheDispatcher) {
    // The `text ` prefix keeps a value that was read apart from an error message, and it makes an
    // empty string visible as a success.
    const auto text_outcome = [](const Json& v) {
        const auto r = read_text(v);
        return r ? "text " + *r : r.error();
    };
    // The result has two layers: the outer one says whether reading succeeded, the inner one
    // whether there was a number.
    const auto i64_outcome = [](const Json& v) {
        const auto r = read_optional_i64(v);
        // Has to come before the inner optional is touched, since a failed result has none.
        if (!r) return r.error();
        return *r ? "i64 " + std::to_string(**r) : std::string("none");
    };
    const auto flag_outcome = [](const Json& v) {
        const auto r = read_flag(v);
        // The inner `*r` matters: `r` alone tells only that reading succeeded, which is also the
        // case for a flag that is false.
        return r ? (*r ? std::string("true") : std::string("false")) : r.error();
    };
    // Text is taken as it is: the spaces around `a` survive, which gives two spaces after the
    // prefix in the expected outcome.
    const std::pair<const char*, const char*> texts[] = {
        {R"("")", "text "},
        {R"(" a ")", "text  a "},
        {"5", "invalid type: integer `5`, expected a string"},
        {"null", "invalid type: null, expected a string"},
        {"[]", "invalid type: sequence, expected a string"},
    };
    for (const auto& [in, out] : texts)
        EXPECT_EQ(text_outcome(json(in)), out) << in;
    // The two rows just outside the range fail differently. 9223372036854775808 still fits an
    // unsigned 64-bit integer, so it is an integer with an invalid value. -9223372036854775809
    // fits no 64-bit integer, is held as a double and is therefore reported as a floating point
    // type error with rounded digits.
    const std::pair<const char*, const char*> integers[] = {
        {"null", "none"},
        {"-3", "i64 -3"},
        {"9223372036854775807", "i64 9223372036854775807"},
        {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
        {"1.5", "invalid type: floating point `1.5`, expected i64"},
        {"-9223372036854775809",
         "invalid type: floating point `-9.223372036854776e+18`, expected i64"},
        {R"("5")", R"(invalid type: string "5", expected i64)"},
        {"{}", "invalid type: map, expected i64"},
    };
    for (const auto& [in, out] : integers)
        EXPECT_EQ(i64_outcome(json(in)), out) << in;
    // Null is refused here, while the optional integer reader above takes it as none.
    const std::pair<const char*, const char*> flags[] = {
        {"true", "true"},
        {"false", "false"},
        {"null", "invalid type: null, expected a boolean"},
        {R"("yes")", R"(invalid type: string "yes", expected a boolean)"},
        {"0", "invalid type: integer `0`, expected a boolean"},
    };
    for (const auto& [in, out] : flags)
        EXPECT_EQ(flag_outcome(json(in)), out) << in;

    // Values built in code hold non-negative integers as signed ones; they read the same.
    EXPECT_EQ(*read_u32_list(Json::array({std::int64_t{0}, std::int64_t{4294967295}})),
              (std::vector<std::uint32_t>{0, 4294967295u}));
    // One above the largest unsigned 32-bit value. The range has to be checked before narrowing,
    // because a bare cast would turn 4294967296 into 0.
    EXPECT_EQ(read_u32_list(Json::array({std::int64_t{4294967296}})).error(),
              "invalid value: integer `4294967296`, expected u32");
    // A bare cast would likewise turn -1 into 4294967295, which is a valid list element and would
    // go unnoticed.
    EXPECT_EQ(read_u32_list(Json::array({std::int64_t{-1}})).error(),
              "invalid value: integer `-1`, expected u32");
}

}  // namespace
