#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "core/clock.hpp"
#include "core/data_home.hpp"
#include "core/fields.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/record_map.hpp"
#include "core/saturating.hpp"
#include "core/sorted_text_map.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"

using namespace orvix;

namespace {

TEST(Uuid, IsVersionFourLowerCaseAndUnique) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = new_uuid_v4();
        ASSERT_EQ(id.size(), 36u);
        for (std::size_t k = 0; k < id.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                ASSERT_EQ(id[k], '-') << id;
            } else {
                ASSERT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
            }
        }
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 2000u);
}

TEST(DataHome, OneRuleDecidesTheUsersDataFolder) {
    const struct {
        const char* xdg;
        const char* home;
        const char* account;   // the home in the password database
        const char* expected;  // null: none can be determined
    } cases[] = {
        {"/data", "/home/ann", "/home/acct", "/data"},
        {"/data/", "/home/ann", nullptr, "/data/"},
        // A relative XDG_DATA_HOME is ignored, as the base directory rules say.
        {"relative/data", "/home/ann", "/home/acct", "/home/ann/.local/share"},
        {"", "/home/ann", nullptr, "/home/ann/.local/share"},
        {nullptr, "/home/ann", nullptr, "/home/ann/.local/share"},
        // Without HOME, the user's own home.
        {nullptr, nullptr, "/home/acct", "/home/acct/.local/share"},
        {"relative", "relative-home", "/home/acct", "/home/acct/.local/share"},
        {nullptr, nullptr, nullptr, nullptr},
        {"relative", "", "relative-account", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("XDG_DATA_HOME=") + (c.xdg ? c.xdg : "(unset)") +
                     " HOME=" + (c.home ? c.home : "(unset)") +
                     " account=" + (c.account ? c.account : "(none)"));
        const auto found = user_data_home_from(c.xdg, c.home, c.account);
        if (!c.expected) {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error(),
                      "no data folder: XDG_DATA_HOME is not an absolute path and no home "
                      "directory is known");
            continue;
        }
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(*found, std::filesystem::path(c.expected));
    }
}

TEST(Clock, ReadsMillisecondsSinceTheEpoch) {
    const auto t = now_ms();
    EXPECT_GT(t, 1'700'000'000'000);  // after November 2023
    EXPECT_LT(t, 4'102'444'800'000);  // before 2100
}

TEST(Utf8, ValidatesStrictly) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"ascii", true},
        {"\xC3\xA9\xE2\x80\xA6\xF0\x9F\x98\x80", true},
        {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xC0\xAF", false},          // overlong "/"
        {"\xE0\x80\xAF", false},      // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\xC3", false},              // truncated
        {"\x80", false},              // lone continuation
        {"ok\xFF", false},
    };
    for (const auto& [text, valid] : cases)
        EXPECT_EQ(is_valid_utf8(text), valid) << text;
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnBothEnds) {
    const std::pair<std::string, std::string> cases[] = {
        {"  title  ", "title"},
        {"\t\n\v\f\r x \r\n", "x"},
        {"\xC2\xA0nbsp\xE3\x80\x80", "nbsp"},      // U+00A0 and U+3000
        {"\xE2\x80\xA8 a b \xE2\x80\x8A", "a b"},  // U+2028 and U+200A
        {"\xC2\x85"
         "x",
         "x"},  // U+0085
        {"\xE2\x80\x8B"
         "x",
         "\xE2\x80\x8B"
         "x"},  // U+200B is not White_Space
        {"\xEF\xBB\xBF"
         "x",
         "\xEF\xBB\xBF"
         "x"},  // nor is the byte order mark
        {"   ", ""},
        {"", ""},
        {" a\xFF ", "a\xFF"},  // malformed bytes are kept
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(trim_white_space(in), out) << in;
    EXPECT_TRUE(is_blank(" \xE3\x80\x80\t"));
    EXPECT_FALSE(is_blank(" . "));
}

// The readers behave the same over an owned value and over a view of the text, since the live
// projections read the one and the replay at start reads the other.
template <class Payload>
void check_readers(const Payload& obj) {
    EXPECT_EQ(text_field(obj, "s"), "text");
    EXPECT_EQ(text_field(obj, "esc"), "a\"b\u00e9\n");
    EXPECT_EQ(text_field(obj, "i"), std::nullopt);
    EXPECT_EQ(text_field(obj, "n"), std::nullopt);
    EXPECT_EQ(text_field(obj, "missing"), std::nullopt);
    EXPECT_EQ(text_field(obj, "dup"), "second");  // the last of a repeated key

    EXPECT_EQ(i64_field(obj, "i"), -7);
    EXPECT_EQ(i64_field(obj, "u"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(i64_field(obj, "big"), std::nullopt);
    EXPECT_EQ(i64_field(obj, "f"), std::nullopt);
    EXPECT_EQ(i64_field(obj, "whole"), std::nullopt);
    EXPECT_EQ(i64_field(obj, "s"), std::nullopt);

    EXPECT_EQ(f64_field(obj, "i"), -7.0);
    EXPECT_EQ(f64_field(obj, "f"), 1.5);
    EXPECT_EQ(f64_field(obj, "big"), 9223372036854775808.0);
    EXPECT_EQ(f64_field(obj, "b"), std::nullopt);

    EXPECT_EQ(bool_field(obj, "b"), true);
    EXPECT_EQ(bool_field(obj, "i"), std::nullopt);

    EXPECT_TRUE(has_member(obj, "n"));
    EXPECT_TRUE(has_member(obj, "k\u00e9y"));
    EXPECT_FALSE(has_member(obj, "missing"));

    std::vector<std::string> texts;
    const auto list = member(obj, "list");
    ASSERT_TRUE(list && list->is_array());
    for (const auto& element : *list) {
        if (const auto t = as_text(element)) texts.emplace_back(*t);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"a", "", "c"}));
}

TEST(Fields, ReadersAcceptOnlyTheirOwnJsonType) {
    const std::string text = R"({"s":"text","esc":"a\"b\u00e9\n","i":-7,"u":9223372036854775807,
        "big":9223372036854775808,"f":1.5,"whole":2.0,"b":true,"n":null,"dup":"first",
        "dup":"second","k\u00e9y":0,"list":["a",1,"",{"x":"y"},"c"]})";
    check_readers(*parse_json(text));
    JsonDocument doc;
    ASSERT_TRUE(doc.parse(text));
    check_readers(doc.root());
    EXPECT_EQ(to_json_text(doc.root().to_json()), to_json_text(*parse_json(text)));

    // Nothing is read from a value that is not an object.
    EXPECT_EQ(text_field(Json("s"), "s"), std::nullopt);
    EXPECT_EQ(member(Json(nullptr), "s"), nullptr);
    EXPECT_EQ(member(*parse_json("[1]"), "0"), nullptr);
    ASSERT_TRUE(doc.parse("[\"s\"]"));
    EXPECT_FALSE(member(doc.root(), "s"));
    // A text that does not parse leaves a document whose root is null.
    EXPECT_FALSE(doc.parse("{\"a\":"));
    EXPECT_TRUE(doc.root().is_null());
    EXPECT_FALSE(member(doc.root(), "a"));
}

// A document is parsed over the nodes of the one before: nothing of a longer earlier text may show
// through a shorter later one, nor of a text that parsed through one that did not.
TEST(Fields, ADocumentParsedAgainShowsOnlyTheNewText) {
    JsonDocument doc;
    ASSERT_TRUE(doc.parse(R"({"ab":"1","ac":[1,2,3,{"x":"y"}],"ad":{"e":true},"":"empty"})"));
    EXPECT_EQ(text_field(doc.root(), "ab"), "1");
    EXPECT_EQ(text_field(doc.root(), ""), "empty");
    EXPECT_EQ(member(doc.root(), "ac")->size(), 4u);

    ASSERT_TRUE(doc.parse(R"({"ac":"2"})"));
    EXPECT_EQ(doc.root().size(), 1u);
    EXPECT_EQ(text_field(doc.root(), "ac"), "2");
    EXPECT_FALSE(has_member(doc.root(), "ab"));  // keys of the same length, one byte apart
    EXPECT_FALSE(has_member(doc.root(), "ad"));
    EXPECT_FALSE(has_member(doc.root(), ""));
    EXPECT_EQ(to_json_text(doc.root().to_json()), R"({"ac":"2"})");

    ASSERT_TRUE(doc.parse("[]"));
    EXPECT_EQ(doc.root().size(), 0u);
    EXPECT_TRUE(doc.root().begin() == doc.root().end());
    ASSERT_TRUE(doc.parse("7"));
    EXPECT_EQ(as_i64(doc.root()), 7);
    EXPECT_EQ(doc.root().size(), 0u);

    EXPECT_FALSE(doc.parse(R"({"ab":"1","ac":)"));
    EXPECT_TRUE(doc.root().is_null());
    EXPECT_FALSE(has_member(doc.root(), "ab"));
    ASSERT_TRUE(doc.parse(R"({"\u0061b":"escaped","ab":"plain","a\u0062":"last"})"));
    EXPECT_EQ(text_field(doc.root(), "ab"), "last");
}

// The flat record map against an ordered map under random inserts, replacements and erasures:
// enough records to span several blocks and table sizes, and erasures inside probe runs, which
// move later slots back and the last record into the erased one's place.
TEST(RecordMap, AgreesWithAnOrderedMapUnderInsertsAndErasures) {
    struct Rec {
        std::string id;
        int value = 0;
    };
    std::mt19937_64 rng(7);
    RecordMap<Rec> map;
    std::map<std::string, int> model;
    const auto same = [&](const RecordMap<Rec>& m) {
        ASSERT_EQ(m.size(), model.size());
        std::map<std::string, int> seen;
        for (const auto& [id, rec] : m) {
            ASSERT_EQ(id, rec.id);
            ASSERT_TRUE(seen.emplace(id, rec.value).second) << id;
        }
        ASSERT_EQ(seen, model);
    };
    for (int round = 0; round < 40000; ++round) {
        // Short ids, UUID-long ones and longer ones, from a pool small enough that most
        // operations hit.
        const auto n = rng() % 3000;
        static const char* prefixes[] = {"task-", "0e5b2c1a-7d4f-4c3e-9a8b-",
                                         "an id longer than any the program makes, number "};
        const std::string id = prefixes[n % 3] + std::to_string(n);
        const auto op = rng() % 10;
        if (op < 6) {
            const int value = static_cast<int>(rng() % 1000);
            EXPECT_EQ(map.insert_or_assign(Rec{id, value}).value, value);
            model[id] = value;
        } else if (op < 9) {
            const auto it = map.find(id);
            ASSERT_EQ(it != map.end(), model.count(id) == 1) << id;
            if (it != map.end()) {
                map.erase(it);
                model.erase(id);
            }
        } else {
            ASSERT_EQ(map.count(id), model.count(id)) << id;
            if (model.count(id)) {
                EXPECT_EQ(map.at(id).value, model[id]);
            }
        }
        if (round % 5000 == 0) same(map);
    }
    same(map);
    EXPECT_FALSE(map.find("") != map.end());
    EXPECT_THROW(static_cast<void>(map.at("absent")), std::out_of_range);

    // Copies and moves keep every record reachable by its id, the copy also once the map it was
    // copied from is gone.
    auto original = std::make_unique<RecordMap<Rec>>(map);
    const RecordMap<Rec> copy = *original;
    original.reset();
    same(copy);
    for (const auto& [id, value] : model)
        ASSERT_EQ(copy.at(id).value, value);
    RecordMap<Rec> moved = std::move(map);
    same(moved);

    // Erasing everything, in an order unrelated to insertion, leaves an empty map that works.
    std::vector<std::string> ids;
    for (const auto& [id, value] : model)
        ids.push_back(id);
    std::shuffle(ids.begin(), ids.end(), rng);
    for (const auto& id : ids) {
        moved.erase(moved.find(id));
        model.erase(id);
        ASSERT_EQ(moved.count(id), 0u);
    }
    same(moved);
    moved.insert_or_assign(Rec{"again", 1});
    EXPECT_EQ(moved.at("again").value, 1);
}

// The sorted text map against an ordered map: keys that come in order, in reverse and at random,
// enough of them for runs to fill and be cut many times, and keys that differ only in their
// length, in a zero byte or in a byte above 0x7F, which must sort as unsigned.
TEST(SortedTextMap, AgreesWithAnOrderedMapInOrderAndUnderChanges) {
    SortedTextMap<int> map;
    std::map<std::string, int> model;
    const auto same = [&] {
        ASSERT_EQ(map.size(), model.size());
        ASSERT_EQ(map.empty(), model.empty());
        auto it = map.begin();
        for (const auto& [key, value] : model) {
            ASSERT_TRUE(it != map.end());
            ASSERT_EQ(it->first, key);
            ASSERT_EQ(it->second, value);
            ++it;
        }
        ASSERT_TRUE(it == map.end());
    };
    const auto bounds_agree = [&](const std::string& key) {
        const auto lower = model.lower_bound(key);
        const auto got_lower = map.lower_bound(key);
        ASSERT_EQ(got_lower == map.end(), lower == model.end()) << key;
        if (lower != model.end()) {
            ASSERT_EQ(got_lower->first, lower->first) << key;
        }
        const auto upper = model.upper_bound(key);
        const auto got_upper = map.upper_bound(key);
        ASSERT_EQ(got_upper == map.end(), upper == model.end()) << key;
        if (upper != model.end()) {
            ASSERT_EQ(got_upper->first, upper->first) << key;
        }
        const auto found = map.find(key);
        ASSERT_EQ(found != map.end(), model.count(key) == 1) << key;
        if (found != map.end()) {
            ASSERT_EQ(found->second, model.at(key));
        }
    };

    // Days in calendar order, as they are usually logged, then the same days backwards.
    std::vector<std::string> days;
    for (int d = 0; d < 400; ++d) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", 2024 + d / 300, 1 + d / 25 % 12,
                      1 + d % 25);
        days.emplace_back(buf);
    }
    std::sort(days.begin(), days.end());
    for (const auto& day : days) {
        map.insert_or_assign(day, 1);
        model[day] = 1;
    }
    same();
    for (auto day = days.rbegin(); day != days.rend(); ++day) {
        map.insert_or_assign(*day + "x", 2);
        model[*day + "x"] = 2;
    }
    same();

    std::mt19937_64 rng(11);
    const std::string odd[] = {"",
                               std::string("a\0", 2),
                               "a",
                               "ab",
                               "\x7F",
                               "\x80",
                               "\xFF",
                               "\x01",
                               std::string(40, 'z'),
                               std::string(39, 'z')};
    for (int round = 0; round < 30000; ++round) {
        const auto n = rng() % 1200;
        const std::string key = n < 10    ? odd[n]
                                : n < 700 ? days[n % days.size()]
                                          : "k" + std::to_string(n * 7919 % 1000);
        const auto op = rng() % 10;
        if (op < 5) {
            const int value = static_cast<int>(rng() % 1000);
            EXPECT_EQ(map.insert_or_assign(key, value), value);
            model[key] = value;
        } else if (op < 8) {
            ASSERT_EQ(map.erase(key), model.erase(key) == 1) << key;
        } else {
            bounds_agree(key);
        }
        if (round % 3000 == 0) same();
    }
    same();
    for (const auto& key : odd)
        bounds_agree(key);
    bounds_agree("2024-06-15");
    bounds_agree("~");

    // Emptied in an order unrelated to the keys', it works again from nothing.
    std::vector<std::string> keys;
    for (const auto& [key, value] : model)
        keys.push_back(key);
    std::shuffle(keys.begin(), keys.end(), rng);
    for (const auto& key : keys) {
        ASSERT_TRUE(map.erase(key));
        model.erase(key);
    }
    same();
    EXPECT_FALSE(map.erase("a"));
    EXPECT_TRUE(map.lower_bound("") == map.end());
    map.insert_or_assign("again", 3);
    model["again"] = 3;
    same();
}

TEST(Saturating, ClampsInsteadOfWrapping) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(sat_add(max, 1), max);
    EXPECT_EQ(sat_add(min, -1), min);
    EXPECT_EQ(sat_add(2, 3), 5);
    EXPECT_EQ(sat_sub(min, 1), min);
    EXPECT_EQ(sat_sub(max, -1), max);
    EXPECT_EQ(sat_sub(0, min), max);
    EXPECT_EQ(sat_sub(5, 7), -2);
    EXPECT_EQ(sat_inc(std::numeric_limits<std::uint32_t>::max()),
              std::numeric_limits<std::uint32_t>::max());
}

TEST(Log, FilterDirectivesMatchTargetPrefixes) {
    log::set_filter("orvix=info");
    EXPECT_TRUE(log::enabled(log::Level::Info, "orvix_lib::store"));
    EXPECT_TRUE(log::enabled(log::Level::Warn, "orvix_lib"));
    EXPECT_FALSE(log::enabled(log::Level::Debug, "orvix_lib::store"));
    EXPECT_FALSE(log::enabled(log::Level::Error, "sqlite"));

    log::set_filter("warn,orvix_lib::store=debug, orvix_lib::habits = error,bogus=loud");
    EXPECT_TRUE(log::enabled(log::Level::Debug, "orvix_lib::store"));
    EXPECT_FALSE(log::enabled(log::Level::Warn, "orvix_lib::habits"));
    EXPECT_TRUE(log::enabled(log::Level::Warn, "anything"));
    EXPECT_FALSE(log::enabled(log::Level::Info, "anything"));
    log::set_filter("orvix=info");
}

TEST(Log, AFilterThatDoesNotParseIsRefusedWhole) {
    log::set_filter("orvix=info");
    for (const char* bad : {"", " , ", "orvix=loud", "=debug", "orvix_lib=debug,store=sometimes"}) {
        EXPECT_FALSE(log::try_set_filter(bad)) << bad;
        EXPECT_TRUE(log::enabled(log::Level::Info, "orvix_lib")) << bad;
        EXPECT_FALSE(log::enabled(log::Level::Debug, "orvix_lib")) << bad;
    }
    EXPECT_TRUE(log::try_set_filter("orvix_lib=debug"));
    EXPECT_TRUE(log::enabled(log::Level::Debug, "orvix_lib::ipc"));
    log::set_filter("orvix=info");
}

TEST(Log, LinesCarryTimeLevelMessageAndFields) {
    // 2023-11-14T22:13:20.000042Z
    const std::int64_t micros = 1'700'000'000'000'042;
    const std::vector<std::pair<std::string, std::string>> fields = {{"count", "3"},
                                                                     {"path", "/tmp/x y"}};
    const struct {
        log::Level level;
        log::ConsoleOptions options;
        std::string line;
    } cases[] = {
        {log::Level::Info,
         {false, false},
         "2023-11-14T22:13:20.000042Z  INFO replaying events count=3 path=/tmp/x y"},
        {log::Level::Warn,
         {false, false},
         "2023-11-14T22:13:20.000042Z  WARN replaying events count=3 path=/tmp/x y"},
        {log::Level::Error,
         {false, true},
         "2023-11-14T22:13:20.000042Z ERROR orvix_lib::state: replaying events count=3 "
         "path=/tmp/x y"},
        {log::Level::Debug,
         {true, false},
         "2023-11-14T22:13:20.000042Z \x1b[34mDEBUG\x1b[0m replaying events count=3 path=/tmp/x y"},
        {log::Level::Trace,
         {false, false},
         "2023-11-14T22:13:20.000042Z TRACE replaying events count=3 path=/tmp/x y"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(log::format_line(micros, c.level, "orvix_lib::state", "replaying events", fields,
                                   c.options),
                  c.line);
    }
    // Text from a page cannot end the line or reach the terminal as a control sequence.
    const std::vector<std::pair<std::string, std::string>> hostile = {
        {"title", "a\n2023-11-14T22:13:20.000000Z ERROR forged"},
        {"k\ry", "\x1b]0;owned\x07\x1b[2J"},
        {"rest", std::string("tab\there nul\0 del\x7f csi\xc2\x9b ok \xc3\xa9 \xc2\xa0", 33)},
    };
    EXPECT_EQ(log::format_line(micros, log::Level::Info, "t\x1b[31m", "m\r\nforged", hostile,
                               {false, true}),
              "2023-11-14T22:13:20.000042Z  INFO t\\x1b[31m: m\\r\\nforged "
              "title=a\\n2023-11-14T22:13:20.000000Z ERROR forged "
              "k\\ry=\\x1b]0;owned\\x07\\x1b[2J "
              "rest=tab\\there nul\\x00 del\\x7f csi\\u009b ok \xc3\xa9 \xc2\xa0");
    // Before the epoch the fraction still counts forward from the whole second.
    EXPECT_EQ(log::format_line(-1, log::Level::Info, "t", "m", {}, {false, false}),
              "1969-12-31T23:59:59.999999Z  INFO m");
}

TEST(Log, CaptureSeesEventsWithTheirFields) {
    log::ScopedLogCapture capture;
    log::warn("orvix_lib::habits", "previous_day: malformed ISO", {{"day", "hello"}});
    log::debug("orvix_lib::store", "filtered out of the output but still captured");
    const auto recs = capture.with_message("previous_day: malformed ISO");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].target, "orvix_lib::habits");
    EXPECT_EQ(recs[0].level, log::Level::Warn);
    EXPECT_EQ(recs[0].field("day"), "hello");
    EXPECT_EQ(capture.records().size(), 2u);
}

}  // namespace
