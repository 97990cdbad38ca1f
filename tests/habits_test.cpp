/*
 * Exercises day-text stepping and the habit projection with the statistics computed from it. The
 * first tests call parse_iso_day, previous_day and next_day directly; the fixture tests feed
 * hand-built events to a projection and then read back habits, entries in a range or HabitStats
 * for a chosen "today". Neither a store nor a clock takes part: event times and the current day
 * are plain arguments, so results depend on the events alone. The order of events within a test
 * matters, because a later event replaces, edits or removes what earlier ones left. The closing
 * tests join both halves, checking that statistics which walk from day to day still end when a day
 * text cannot be stepped.
 */
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/records.hpp"
#include "habits/days.hpp"
#include "habits/habit_projection.hpp"
#include "habits/stats.hpp"

namespace orvix {
namespace {

// ---- day arithmetic ------------------------------------------------------------------------

struct ParseCase {
    std::string text;
    // An empty optional means the text must be rejected. A present value is compared field by
    // field, so {2024, 13, 45} asserts that the numbers come through unclamped.
    std::optional<std::array<std::int64_t, 3>> expected;  // year, month, day
};

// The layout is fixed by position: four characters of year, a separator, two of month, a
// separator, two of day. That is why "2024-1-05" fails although it reads like a date, while
// "+024-+1-+5" passes: each sign takes up one of the places of its field. At most one sign is
// accepted, and a minus is accepted in the year but not in month or day.
TEST(ParseIsoDay, AcceptsLenientFormsAndRejectsTheRest) {
    const std::vector<ParseCase> cases = {
        {"2024-01-15", {{2024, 1, 15}}},
        // Month and day are not range-checked; separators may be anything.
        {"2024-02-30", {{2024, 2, 30}}},
        {"2024/13/45", {{2024, 13, 45}}},
        {"0000-00-00", {{0, 0, 0}}},
        {"2024x01y15", {{2024, 1, 15}}},
        // Signed three-digit years and "+D" month and day.
        {"+024-+1-+5", {{24, 1, 5}}},
        {"-001-12-31", {{-1, 12, 31}}},
        {"-999-01-01", {{-999, 1, 1}}},
        {"-000-01-01", {{0, 1, 1}}},
        {"2024-1-05", std::nullopt},
        {"2024-01-5", std::nullopt},
        {"2024-01-015", std::nullopt},
        {"", std::nullopt},
        {"hello", std::nullopt},
        {"20a4-01-01", std::nullopt},
        {"++24-01-01", std::nullopt},
        {"+-24-01-01", std::nullopt},
        {"2024--1-01", std::nullopt},
        {"2024-01--1", std::nullopt},
        {"2024- 1-01", std::nullopt},
        {"-1000-12-31", std::nullopt},
        {"10000-01-01", std::nullopt},
        // Bytes 4 and 7 must begin a character: a continuation byte there does not.
        {"2024\x80"
         "01-05",
         std::nullopt},
        {"2024-01\xbf"
         "05",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = parse_iso_day(c.text);
        // Presence has to agree before the fields are compared, since reading either optional
        // while it is empty would be undefined. A rejected text that was expected to be rejected
        // ends its case on the next line.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (!got) continue;
        EXPECT_EQ(got->year, (*c.expected)[0]);
        EXPECT_EQ(got->month, (*c.expected)[1]);
        EXPECT_EQ(got->day, (*c.expected)[2]);
    }
}

// One step of a day text, used for both directions: `in` goes to the function under test and `out`
// is the exact text it must return.
struct StepCase {
    std::string in;
    std::string out;
};

// Month and year change when the day would fall below 1, and the new day is the length of the
// month stepped into. Month 13 counts as 30 days long, so "2024-14-01" becomes "2024-13-30", and
// month 0 steps to December of the year before. The year is padded to four characters with its
// sign included: year -1 is written "-001", while -1000 needs five characters and gives a text
// that parse_iso_day rejects.
TEST(PreviousDay, StepsBackAcrossMonthsYearsAndLeapDays) {
    const std::vector<StepCase> cases = {
        {"2024-03-01", "2024-02-29"},
        {"2023-03-01", "2023-02-28"},
        {"1900-03-01", "1900-02-28"},
        {"2000-03-01", "2000-02-29"},
        {"2024-01-01", "2023-12-31"},
        {"2024-05-01", "2024-04-30"},
        {"2024-01-15", "2024-01-14"},
        // Out-of-range fields are stepped as they are.
        {"2024-01-45", "2024-01-44"},
        {"2024-03-00", "2024-02-29"},
        {"2024-00-01", "2023-12-31"},
        {"2024-13-01", "2024-12-31"},
        {"2024-14-01", "2024-13-30"},
        // Results are always written in the plain form, whatever separators came in.
        {"2024/01/15", "2024-01-14"},
        {"+024-+3-+1", "0024-02-29"},
        {"0000-01-01", "-001-12-31"},
        {"-999-01-01", "-1000-12-31"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(previous_day(c.in), c.out) << c.in;
    }
}

// The day goes up by one unless it has reached the month's length. Months 0 and 13 count as 30
// days long, so "2024-00-30" rolls over to "2024-01-01" and "2024-13-30" to the next January,
// while "2024-00-00" just becomes day 1 of month 0. "9999-12-31" shows that the result may have a
// five-digit year, which parse_iso_day does not take back.
TEST(NextDay, StepsForwardAcrossMonthsYearsAndLeapDays) {
    const std::vector<StepCase> cases = {
        {"2024-02-28", "2024-02-29"},
        {"2023-02-28", "2023-03-01"},
        {"2024-02-29", "2024-03-01"},
        {"2024-04-30", "2024-05-01"},
        {"2024-12-31", "2025-01-01"},
        {"2024-01-15", "2024-01-16"},
        // A day at or past the month's length rolls over.
        {"2024-02-30", "2024-03-01"},
        {"2024-13-30", "2025-01-01"},
        {"2024-00-30", "2024-01-01"},
        {"2024-00-00", "2024-00-01"},
        {"2024+12+01", "2024-12-02"},
        {"-001-12-31", "0000-01-01"},
        {"9999-12-31", "10000-01-01"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(next_day(c.in), c.out) << c.in;
    }
}

TEST(DaySteps, MalformedTextIsReturnedUnchangedWithAWarning) {
    struct Case {
        // A function pointer lets both directions go through the same checks; they differ just in
        // the message expected in the log.
        std::string (*step)(std::string_view);
        std::string message;
    };
    const std::vector<Case> steps = {{previous_day, "previous_day: malformed ISO"},
                                     {next_day, "next_day: malformed ISO"}};
    for (const auto& s : steps) {
        for (const std::string bad : {"hello", "2024-1-05", ""}) {
            SCOPED_TRACE(s.message + " / " + bad);
            // The capture is made anew for each call, so the count of one below belongs to a
            // single step and not to the whole loop.
            log::ScopedLogCapture capture;
            EXPECT_EQ(s.step(bad), bad);
            const auto warnings = capture.with_message(s.message);
            // A fatal check, because the lines after it index the first record.
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0].level, log::Level::Warn);
            EXPECT_EQ(warnings[0].target, "orvix_lib::habits");
            // The offending text is attached to the warning as it came in, even when it is empty.
            EXPECT_EQ(warnings[0].field("day"), bad);
        }
    }
}

// Going back from 2024-03-01 gives 2024-02-29, and going forward returns to the start, so the two
// functions are inverses across a leap day.
TEST(DaySteps, WellFormedDaysDoNotWarn) {
    log::ScopedLogCapture capture;
    EXPECT_EQ(next_day(previous_day("2024-03-01")), "2024-03-01");
    // Asks for no records of any level, which is stricter than asking for no warnings.
    EXPECT_TRUE(capture.records().empty());
}

// ---- projection ----------------------------------------------------------------------------

Event event(std::string kind, Json payload, std::int64_t ts_ms = 0) {
    // The events are built by hand and never stored, so the first member is a fixed 0; the
    // projection tests vary the time, kind and payload.
    return Event{0, ts_ms, std::move(kind), std::move(payload)};
}

// Drives the projection purely through apply_habit_event, as a replay of a log would. GoogleTest
// builds a new fixture object for each test, so no habit or entry carries over from one test to
// another.
class HabitsFixture : public ::testing::Test {
  protected:
    void create(Json payload, std::int64_t ts_ms = 1000) {
        p.apply_habit_event(event("habit.created", std::move(payload), ts_ms));
    }
    // Leaves the target key out altogether when no target is given. Absent and 0 mean different
    // things: a count habit without a target is not done at value 0, but one whose target is 0 is.
    void create_kind(const std::string& id, const std::string& kind,
                     std::optional<double> target = std::nullopt) {
        Json payload = {{"id", id}, {"kind", kind}};
        if (target) payload["target"] = *target;
        create(std::move(payload));
    }
    // Writes the four payload keys on each call. Tests that need a missing key or a value of the
    // wrong type build the event themselves.
    void log_day(const std::string& id, const std::string& day, double value, bool skipped = false,
                 std::int64_t ts_ms = 2000) {
        p.apply_habit_event(
            event("habit.logged",
                  {{"habit_id", id}, {"day", day}, {"value", value}, {"skipped", skipped}}, ts_ms));
    }
    HabitStats stats(const std::string& id, const std::string& today) {
        // A fatal assertion cannot be used in a function that returns a value. A missing habit is
        // therefore recorded as a failure, and default statistics are returned so that the caller
        // never reads an empty optional.
        auto s = p.compute_habit_stats(id, today);
        EXPECT_TRUE(s.has_value());
        return s.value_or(HabitStats{});
    }

    HabitProjection p;
};

TEST_F(HabitsFixture, CreatedWithOnlyAnIdTakesTheDefaults) {
    create({{"id", "h1"}}, 42);
    const auto h = p.get_habit("h1");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->id, "h1");
    EXPECT_EQ(h->name, "Untitled");
    EXPECT_EQ(h->kind, HabitKind::Bool);
    EXPECT_EQ(h->color, "#7c9cff");
    EXPECT_FALSE(h->target);
    EXPECT_FALSE(h->unit);
    EXPECT_FALSE(h->workspace_id);
    // The creation time is the event's own timestamp and not a payload field.
    EXPECT_EQ(h->created_ms, 42);
    EXPECT_FALSE(h->archived);
}

// An empty name and an empty workspace id are kept as given and do not fall back to a default or
// to absent. An empty unit is treated differently, as the next test shows.
TEST_F(HabitsFixture, CreatedReadsEveryField) {
    create({{"id", "h1"},
            {"name", ""},
            {"kind", "amount"},
            {"target", 2.5},
            {"unit", "km"},
            {"color", "#000000"},
            {"workspace_id", ""}});
    const auto h = p.get_habit("h1");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->name, "");
    EXPECT_EQ(h->kind, HabitKind::Amount);
    EXPECT_EQ(h->target, 2.5);
    EXPECT_EQ(h->unit, "km");
    EXPECT_EQ(h->color, "#000000");
    EXPECT_EQ(h->workspace_id, "");
}

// Each of the three fields is judged separately, and a bad value falls back without rejecting the
// event. The kind must match exactly in lower case, otherwise it becomes Bool. The target must be
// a number of at least 0, so 0 stays while -1 and the text "5" are dropped. The unit must be a
// non-empty text.
TEST_F(HabitsFixture, CreatedKindAndTargetAndUnitRules) {
    struct Case {
        // Held as Json so that a case can supply a value of the wrong type, such as the number 1
        // for a kind.
        Json kind;
        Json target;
        Json unit;
        HabitKind want_kind;
        std::optional<double> want_target;
        std::optional<std::string> want_unit;
    };
    const std::vector<Case> cases = {
        {"count", 3, "reps", HabitKind::Count, 3.0, "reps"},
        {"amount", 0, nullptr, HabitKind::Amount, 0.0, std::nullopt},
        {"Count", -1, "", HabitKind::Bool, std::nullopt, std::nullopt},
        {"bool", "5", 7, HabitKind::Bool, std::nullopt, std::nullopt},
        {1, nullptr, "x", HabitKind::Bool, std::nullopt, "x"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& c = cases[i];
        // An id per case keeps the habits apart; under a shared id a later creation would replace
        // the earlier habit.
        const std::string id = "h" + std::to_string(i);
        create({{"id", id}, {"kind", c.kind}, {"target", c.target}, {"unit", c.unit}});
        const auto h = p.get_habit(id);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->kind, c.want_kind);
        EXPECT_EQ(h->target, c.want_target);
        EXPECT_EQ(h->unit, c.want_unit);
    }
}

// Creation needs a non-empty text id, and logging needs a non-empty text habit id and day. Kinds
// are matched exactly, so a capital letter or a missing last letter makes an event unknown. The
// logged events are not dropped for want of a habit "h1": entries without a habit are kept, so it
// is the faulty field that stops them.
TEST_F(HabitsFixture, EventsMissingWhatTheirKindNeedsAreIgnored) {
    create({{"id", ""}});
    create({{"id", 7}});
    create({{"name", "no id"}});
    create(nullptr);
    p.apply_habit_event(event("Habit.created", {{"id", "h1"}}));
    p.apply_habit_event(event("habit.create", {{"id", "h1"}}));
    p.apply_habit_event(event("habit.logged", {{"habit_id", "h1"}, {"day", ""}}));
    p.apply_habit_event(event("habit.logged", {{"habit_id", ""}, {"day", "2024-01-01"}}));
    p.apply_habit_event(event("habit.logged", {{"day", "2024-01-01"}}));
    p.apply_habit_event(event("habit.logged", {{"habit_id", "h1"}, {"day", 20240101}}));
    EXPECT_TRUE(p.habits().empty());
    EXPECT_TRUE(p.entries().empty());
}

// A second creation starts from the defaults and does not merge: the kind given first is lost, the
// archived flag is cleared and the creation time becomes 5000. Entries are held apart from the
// habit record, so the logged day survives.
TEST_F(HabitsFixture, CreatedAgainReplacesTheHabitAndKeepsItsEntries) {
    create({{"id", "h1"}, {"name", "old"}, {"kind", "count"}});
    p.apply_habit_event(event("habit.archived", {{"id", "h1"}}));
    log_day("h1", "2024-01-01", 1);
    create({{"id", "h1"}, {"name", "new"}}, 5000);
    const auto h = p.get_habit("h1");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->name, "new");
    EXPECT_EQ(h->kind, HabitKind::Bool);
    EXPECT_FALSE(h->archived);
    EXPECT_EQ(h->created_ms, 5000);
    EXPECT_EQ(p.habit_entries_in_range("h1", "2024-01-01", "2024-01-01").size(), 1u);
}

// An update reaches name, color, target and unit. Kind, workspace, creation time and the archived
// flag stay as they were even when the payload names them.
TEST_F(HabitsFixture, UpdatedChangesOnlyTheKeysItHolds) {
    create({{"id", "h1"},
            {"name", "Run"},
            {"kind", "amount"},
            {"target", 5},
            {"unit", "km"},
            {"workspace_id", "w1"}},
           100);
    p.apply_habit_event(event("habit.archived", {{"id", "h1"}}));

    // Absent keys keep their fields; fields outside the update's reach never change.
    p.apply_habit_event(event("habit.updated", {{"id", "h1"},
                                                {"color", "#111111"},
                                                {"kind", "count"},
                                                {"workspace_id", "w2"},
                                                {"archived", false}}));
    auto h = p.get_habit("h1");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->name, "Run");
    EXPECT_EQ(h->color, "#111111");
    EXPECT_EQ(h->target, 5.0);
    EXPECT_EQ(h->unit, "km");
    EXPECT_EQ(h->kind, HabitKind::Amount);
    EXPECT_EQ(h->workspace_id, "w1");
    EXPECT_EQ(h->created_ms, 100);
    EXPECT_TRUE(h->archived);

    // A present key replaces, and a value that is not acceptable clears.
    p.apply_habit_event(
        event("habit.updated", {{"id", "h1"}, {"name", ""}, {"target", nullptr}, {"unit", ""}}));
    h = p.get_habit("h1");
    EXPECT_EQ(h->name, "");
    EXPECT_FALSE(h->target);
    EXPECT_FALSE(h->unit);

    // Zero is a real target and is stored, whereas the -0.5 in the following event clears the
    // target again.
    p.apply_habit_event(event("habit.updated", {{"id", "h1"}, {"target", 0}, {"unit", "m"}}));
    EXPECT_EQ(p.get_habit("h1")->target, 0.0);
    EXPECT_EQ(p.get_habit("h1")->unit, "m");
    p.apply_habit_event(event("habit.updated", {{"id", "h1"}, {"target", -0.5}, {"name", 3}}));
    EXPECT_FALSE(p.get_habit("h1")->target);
    EXPECT_EQ(p.get_habit("h1")->name, "");

    // An update never creates: an unknown id leaves the number of habits at one.
    p.apply_habit_event(event("habit.updated", {{"id", "nope"}, {"name", "x"}}));
    EXPECT_EQ(p.habits().size(), 1u);
}

// Archived habits still appear in the list and still have statistics, so hiding them is left to
// the caller. Archiving an unknown id creates nothing.
TEST_F(HabitsFixture, ArchivingTogglesOnlyTheFlagAndKeepsTheHabitVisible) {
    create({{"id", "h1"}});
    log_day("h1", "2024-01-01", 1);
    p.apply_habit_event(event("habit.archived", {{"id", "h1"}}));
    p.apply_habit_event(event("habit.archived", {{"id", "unknown"}}));
    ASSERT_EQ(p.habit_list().size(), 1u);
    EXPECT_TRUE(p.habit_list()[0].archived);
    EXPECT_EQ(stats("h1", "2024-01-01").current_streak, 1u);
    p.apply_habit_event(event("habit.unarchived", {{"id", "h1"}}));
    EXPECT_FALSE(p.get_habit("h1")->archived);
    EXPECT_EQ(p.habits().size(), 1u);
}

// The second log of a day takes over value, skip flag and time together, so nothing of the first
// remains. A value that is not a number is read as 0, which is why the text "9" yields 0 and not
// 9; a skip flag that is not a boolean is read as false. Negative values are stored as they are.
TEST_F(HabitsFixture, LoggedReplacesTheDayWholeAndReadsValueLeniently) {
    log_day("h1", "2024-01-01", 3, /*skipped=*/true, 10);
    log_day("h1", "2024-01-01", 4.5, /*skipped=*/false, 20);
    p.apply_habit_event(
        event("habit.logged", {{"habit_id", "h1"}, {"day", "2024-01-02"}, {"value", "9"}}, 30));
    p.apply_habit_event(
        event("habit.logged",
              {{"habit_id", "h1"}, {"day", "2024-01-03"}, {"value", -7}, {"skipped", "yes"}}, 40));

    const auto got = p.habit_entries_in_range("h1", "2024-01-01", "2024-01-03");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].habit_id, "h1");
    EXPECT_EQ(got[0].day, "2024-01-01");
    EXPECT_EQ(got[0].value, 4.5);
    EXPECT_FALSE(got[0].skipped);
    EXPECT_EQ(got[0].updated_ms, 20);
    EXPECT_EQ(got[1].value, 0.0);
    EXPECT_EQ(got[2].value, -7.0);
    EXPECT_FALSE(got[2].skipped);
    // Logged without a habit: kept, but there is no habit to give statistics for.
    EXPECT_FALSE(p.get_habit("h1"));
    EXPECT_FALSE(p.compute_habit_stats("h1", "2024-01-03"));
}

// Deletion drops the entries stored under the id as well, even for "ghost", which never had a
// habit. It leaves no mark behind: a log that arrives afterwards is stored again, but gives no
// statistics until a habit with that id exists.
TEST_F(HabitsFixture, DeletingRemovesEntriesAndLaterLogsStayOrphaned) {
    create({{"id", "h1"}});
    log_day("h1", "2024-01-01", 1);
    log_day("ghost", "2024-01-01", 1);
    p.apply_habit_event(event("habit.deleted", {{"id", "h1"}}));
    p.apply_habit_event(event("habit.deleted", {{"id", "ghost"}}));
    EXPECT_TRUE(p.habits().empty());
    EXPECT_TRUE(p.entries().empty());

    log_day("h1", "2024-01-02", 1);
    EXPECT_FALSE(p.compute_habit_stats("h1", "2024-01-02"));
    EXPECT_EQ(p.habit_entries_in_range("h1", "2024-01-01", "2024-12-31").size(), 1u);
}

TEST_F(HabitsFixture, ClearedRemovesOneDay) {
    log_day("h1", "2024-01-01", 1);
    log_day("h1", "2024-01-02", 1);
    p.apply_habit_event(event("habit.cleared", {{"habit_id", "h1"}, {"day", "2024-01-01"}}));
    p.apply_habit_event(event("habit.cleared", {{"habit_id", "h1"}, {"day", "2030-01-01"}}));
    p.apply_habit_event(event("habit.cleared", {{"habit_id", "nope"}, {"day", "2024-01-02"}}));
    p.apply_habit_event(event("habit.cleared", {{"day", "2024-01-02"}}));
    // The bounds are compared as text and need not be real dates. These two enclose any day
    // written as four, two and two digits.
    const auto got = p.habit_entries_in_range("h1", "0000-00-00", "9999-99-99");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].day, "2024-01-02");
}

// Insertion order is c, a, b, while the timestamps give a, b, c. The archived habit keeps its
// place among the others.
TEST_F(HabitsFixture, HabitListIsOrderedByCreationTime) {
    create({{"id", "c"}}, 300);
    create({{"id", "a"}}, 100);
    create({{"id", "b"}}, 200);
    p.apply_habit_event(event("habit.archived", {{"id", "b"}}));
    const auto list = p.habit_list();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, "a");
    EXPECT_EQ(list[1].id, "b");
    EXPECT_EQ(list[2].id, "c");
}

TEST_F(HabitsFixture, EntriesInRangeAreInclusiveAscendingAndByteOrdered) {
    // Two of these are not plain ISO days. "2024/01/02" must stay out of the dashed ranges
    // although it parses to a day within one of them, and "\xff\xff" sorts after the bound "\xff"
    // because it is longer, so the widest range below leaves it out.
    for (const std::string day :
         {"2024-01-03", "2024-01-01", "2024-01-02", "2024-01-04", "2024/01/02", "\xff\xff"}) {
        log_day("h1", day, 1);
    }
    // Reduces the entries to their days so that one comparison checks both membership and order.
    const auto days_of = [](const std::vector<HabitEntry>& list) {
        std::vector<std::string> out;
        for (const auto& e : list)
            out.push_back(e.day);
        return out;
    };
    EXPECT_EQ(days_of(p.habit_entries_in_range("h1", "2024-01-02", "2024-01-03")),
              (std::vector<std::string>{"2024-01-02", "2024-01-03"}));
    EXPECT_EQ(days_of(p.habit_entries_in_range("h1", "2024-01-04", "2024-01-04")),
              (std::vector<std::string>{"2024-01-04"}));
    // '/' sorts after '-', and a high byte after every ASCII one.
    EXPECT_EQ(days_of(p.habit_entries_in_range("h1", "2024-01-04", "\xff")),
              (std::vector<std::string>{"2024-01-04", "2024/01/02"}));
    EXPECT_TRUE(p.habit_entries_in_range("h1", "2023-01-01", "2023-12-31").empty());
    EXPECT_TRUE(p.habit_entries_in_range("nope", "0", "9").empty());
}

// In the first call both bounds are stored days; in the second neither is, and 2024-01-05 lies
// between them. A plain walk from the first key not below the start to the first key above the end
// would begin past its own end in both, so an inverted range has to be recognised.
TEST_F(HabitsFixture, InvertedRangeIsEmpty) {
    log_day("h1", "2024-01-01", 1);
    log_day("h1", "2024-01-05", 1);
    log_day("h1", "2024-01-09", 1);
    EXPECT_TRUE(p.habit_entries_in_range("h1", "2024-01-09", "2024-01-01").empty());
    EXPECT_TRUE(p.habit_entries_in_range("h1", "2024-01-06", "2024-01-04").empty());
}

// ---- statistics ----------------------------------------------------------------------------

TEST_F(HabitsFixture, StatsOfAHabitWithoutEntriesAreAllZero) {
    create({{"id", "h1"}});
    // The first pass has never seen an entry; the second logs one day and clears it again. Both
    // must give the same zeros and no division by an empty count.
    for (bool emptied : {false, true}) {
        SCOPED_TRACE(emptied);
        if (emptied) {
            // An entry map that exists but is empty behaves like none at all.
            log_day("h1", "2024-01-01", 1);
            p.apply_habit_event(
                event("habit.cleared", {{"habit_id", "h1"}, {"day", "2024-01-01"}}));
        }
        const auto s = stats("h1", "2024-01-01");
        EXPECT_EQ(s.habit_id, "h1");
        EXPECT_EQ(s.current_streak, 0u);
        EXPECT_EQ(s.best_streak, 0u);
        EXPECT_EQ(s.completion_30d, 0.0);
        EXPECT_EQ(s.completion_all, 0.0);
        EXPECT_EQ(s.total_completions, 0u);
        EXPECT_EQ(s.weekday_rate, (std::array<double, 7>{}));
        // Even without entries the series has its full 30 points, so a caller may rely on the
        // length.
        EXPECT_EQ(s.sparkline_30d, std::vector<double>(30, 0.0));
    }
    // An unknown habit gives no statistics at all, which keeps it distinct from a known habit
    // whose figures are zero.
    EXPECT_FALSE(p.compute_habit_stats("unknown", "2024-01-01"));
}

// With a target, a day is done when its value reaches it, so 3.0 meets 3.0, 2.99 does not, and a
// target of 0 is met by 0 but not by -1. Without one, a bool needs more than 0.5 and is met by 1,
// while count and amount need a value above zero by a margin: epsilon is enough, 1e-300 is not. A
// skip overrides the value.
TEST_F(HabitsFixture, DoneDependsOnKindTargetAndSkip) {
    struct Case {
        const char* kind;
        std::optional<double> target;
        double value;
        bool skipped;
        bool done;
    };
    const std::vector<Case> cases = {
        {"bool", std::nullopt, 1.0, false, true},
        {"bool", std::nullopt, 0.5, false, false},
        {"count", std::nullopt, 0.001, false, true},
        {"count", std::nullopt, 0.0, false, false},
        {"amount", std::nullopt, 1e-300, false, false},
        {"amount", std::nullopt, std::numeric_limits<double>::epsilon(), false, true},
        {"count", 0.0, 0.0, false, true},
        {"count", 0.0, -1.0, false, false},
        {"bool", 0.0, 5.0, true, false},
        {"count", 3.0, 3.0, false, true},
        {"count", 3.0, 2.99, false, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(i);
        const std::string id = "h" + std::to_string(i);
        create_kind(id, c.kind, c.target);
        log_day(id, "2024-01-10", c.value, c.skipped);
        const auto s = stats(id, "2024-01-10");
        // The one logged day is also today, so a done day shows up in the total and in the current
        // streak alike.
        EXPECT_EQ(s.total_completions, c.done ? 1u : 0u);
        EXPECT_EQ(s.current_streak, c.done ? 1u : 0u);
    }
}

// The walk starts at today and goes back through previous_day. A done day adds one, a skipped day
// is passed without adding, and a miss or a day without an entry ends it. In the leap-day case
// 03-01 and 02-29 count, 02-28 is passed, 02-27 counts and 02-26 has no entry, which gives 3.
TEST_F(HabitsFixture, CurrentStreakWalksBackFromToday) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, double>> done;  // value -1 marks a skipped day
        std::string today;
        std::uint32_t streak;
    };
    const std::vector<Case> cases = {
        {"today not logged", {{"2024-01-09", 1}, {"2024-01-08", 1}}, "2024-01-10", 0},
        {"today skipped",
         {{"2024-01-10", -1}, {"2024-01-09", 1}, {"2024-01-08", 1}},
         "2024-01-10",
         2},
        {"stops at a miss",
         {{"2024-01-10", 1}, {"2024-01-09", 0}, {"2024-01-08", 1}},
         "2024-01-10",
         1},
        {"stops at a gap", {{"2024-01-10", 1}, {"2024-01-08", 1}}, "2024-01-10", 1},
        {"crosses a leap day and a skip",
         {{"2024-03-01", 1}, {"2024-02-29", 1}, {"2024-02-28", -1}, {"2024-02-27", 1}},
         "2024-03-01",
         3},
        {"crosses new year", {{"2024-01-01", 1}, {"2023-12-31", 1}}, "2024-01-01", 2},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string id = "h" + std::to_string(i);
        create({{"id", id}});
        // A skipped day is logged with value 1, which would count as done if the skip flag were
        // ignored.
        for (const auto& [day, v] : c.done)
            log_day(id, day, v < 0 ? 1 : v, v < 0);
        EXPECT_EQ(stats(id, c.today).current_streak, c.streak);
    }
}

// A run links days through next_day, and a skip keeps it going without adding to it: done,
// skipped, done gives 2. In the month-end case 02-28 to 03-01 is a run of 3, and the two days
// around New Year form a separate run of 2.
TEST_F(HabitsFixture, BestStreakCountsConsecutiveDoneDays) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, double>> entries;  // value -1 marks a skipped day
        std::uint32_t best;
    };
    const std::vector<Case> cases = {
        {"gap ends a run", {{"2024-01-01", 1}, {"2024-01-02", 1}, {"2024-01-04", 1}}, 2},
        {"skip bridges a run", {{"2024-01-01", 1}, {"2024-01-02", -1}, {"2024-01-03", 1}}, 2},
        {"miss ends a run",
         {{"2024-01-01", 1},
          {"2024-01-02", 0},
          {"2024-01-03", 1},
          {"2024-01-04", 1},
          {"2024-01-05", 1}},
         3},
        {"runs across month ends",
         {{"2024-02-28", 1},
          {"2024-02-29", 1},
          {"2024-03-01", 1},
          {"2024-12-31", 1},
          {"2025-01-01", 1}},
         3},
        {"only misses", {{"2024-01-01", 0}, {"2024-01-02", 0}}, 0},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string id = "h" + std::to_string(i);
        create({{"id", id}});
        for (const auto& [day, v] : c.entries)
            log_day(id, day, v < 0 ? 1 : v, v < 0);
        // Today lies years after the entries, so the current streak is 0 and cannot raise the best
        // streak being tested.
        EXPECT_EQ(stats(id, "2030-01-01").best_streak, c.best);
    }
}

// The denominator begins at the first entry, not 30 days back: three done days out of three give
// 1.0 and not 3/30.
TEST_F(HabitsFixture, Completion30dCountsFromTheFirstEntry) {
    create({{"id", "all"}});
    for (const std::string day : {"2024-01-08", "2024-01-09", "2024-01-10"}) {
        log_day("all", day, 1);
    }
    EXPECT_DOUBLE_EQ(stats("all", "2024-01-10").completion_30d, 1.0);

    // Not logged yet today: a miss once earlier entries exist.
    create({{"id", "notyet"}});
    log_day("notyet", "2024-01-08", 1);
    log_day("notyet", "2024-01-09", 1);
    EXPECT_DOUBLE_EQ(stats("notyet", "2024-01-10").completion_30d, 2.0 / 3.0);

    // Skipped days leave the denominator; days older than 30 days take no part.
    create({{"id", "mixed"}});
    // This entry lies outside the window and is not counted, but it sets the start of the history.
    // The whole window therefore counts, which is 30 days less the skipped one.
    log_day("mixed", "2023-01-01", 1);
    log_day("mixed", "2024-01-08", 0);
    log_day("mixed", "2024-01-09", 1, /*skipped=*/true);
    log_day("mixed", "2024-01-10", 1);
    // 2024-01-10 done, 2024-01-08 missed, 27 days without an entry: 1 of 29.
    EXPECT_DOUBLE_EQ(stats("mixed", "2024-01-10").completion_30d, 1.0 / 29.0);
}

TEST_F(HabitsFixture, EntriesAfterTodayCountOnlyInWholeHistoryFigures) {
    create({{"id", "h1"}});
    log_day("h1", "2024-01-10", 1);  // a Wednesday: today
    log_day("h1", "2024-01-11", 1);
    log_day("h1", "2024-01-12", 1);
    log_day("h1", "2024-01-13", 0);
    // Current streak, 30-day rate and sparkline stop at today, while the best streak (10th to
    // 12th), the totals and the weekday rates take in the later entries. The first entry is today,
    // so the 30-day rate is 1 of 1, while the whole history is 3 of 4.
    const auto s = stats("h1", "2024-01-10");
    EXPECT_EQ(s.current_streak, 1u);
    EXPECT_EQ(s.best_streak, 3u);
    EXPECT_EQ(s.total_completions, 3u);
    EXPECT_DOUBLE_EQ(s.completion_all, 0.75);
    EXPECT_DOUBLE_EQ(s.completion_30d, 1.0);
    EXPECT_EQ(s.weekday_rate, (std::array<double, 7>{0, 0, 1, 1, 1, 0, 0}));
    std::vector<double> spark(30, 0.0);
    spark[29] = 1.0;
    EXPECT_EQ(s.sparkline_30d, spark);
}

TEST_F(HabitsFixture, BestStreakIsAtLeastTheCurrentStreak) {
    // The current walk steps from "2024-00-01" to 2023-12-31, which the ascending walk, going
    // through next_day, never links: only the current streak sees this run of 2.
    create({{"id", "h1"}});
    log_day("h1", "2023-12-31", 1);
    log_day("h1", "2024-00-01", 1);
    const auto s = stats("h1", "2024-00-01");
    EXPECT_EQ(s.current_streak, 2u);
    // next_day turns "2023-12-31" into "2024-01-01", not "2024-00-01", so the ascending walk alone
    // finds runs of 1. The best streak is lifted to the current one to keep the two figures
    // consistent.
    EXPECT_EQ(s.best_streak, 2u);
}

TEST_F(HabitsFixture, WeekdayRateUsesMondayFirstSlots) {
    create({{"id", "h1"}});
    log_day("h1", "2024-01-01", 1);  // Monday
    log_day("h1", "2024-01-08", 0);  // Monday
    log_day("h1", "2024-01-15", 1, /*skipped=*/true);
    log_day("h1", "2024-03-03", 1);  // Sunday
    log_day("h1", "2000-02-29", 1);  // Tuesday; January and February use the previous year
    log_day("h1", "2024-07-04", 0);  // Thursday
    // Years before 1 go through the same formula; the slot stays in 0..6.
    log_day("h1", "-100-03-01", 1);  // slot 4
    // Taking no part: unparseable, month 0 or 13.
    log_day("h1", "someday", 1);
    log_day("h1", "2024-00-10", 1);
    log_day("h1", "2024-13-10", 1);
    const auto s = stats("h1", "2024-01-01");
    // Monday has one done and one missed day, since the skipped one does not count, hence 0.5.
    // Slots without entries give 0, the same as Thursday's lone miss.
    EXPECT_EQ(s.weekday_rate, (std::array<double, 7>{0.5, 1, 0, 0, 1, 0, 1}));
    // The days that have no weekday still count here: four dated days and the three odd texts are
    // done. With the two misses that makes nine days that were not skipped, the denominator of the
    // next figure.
    EXPECT_EQ(s.total_completions, 7u);
    EXPECT_DOUBLE_EQ(s.completion_all, 7.0 / 9.0);
}

TEST_F(HabitsFixture, SparklineIsOldestFirstWithRawValues) {
    create({{"id", "h1"}, {"kind", "count"}});
    log_day("h1", "2024-03-01", 2.5);                  // today -> last point
    log_day("h1", "2024-02-29", 7, /*skipped=*/true);  // skipped -> 0
    log_day("h1", "2024-02-28", -3);                   // not done, still shown
    log_day("h1", "2024-02-01", 4);                    // 29 days back -> first point
    log_day("h1", "2024-01-31", 9);                    // 30 days back: outside the window
    const auto s = stats("h1", "2024-03-01");
    ASSERT_EQ(s.sparkline_30d.size(), 30u);
    // A day's index is 29 minus its distance from today: 2024-02-28 is two days back and lands at
    // 27. Index 28 stays 0 because the day there was skipped, whatever its value.
    std::vector<double> want(30, 0.0);
    want[0] = 4;
    want[27] = -3;
    want[29] = 2.5;
    EXPECT_EQ(s.sparkline_30d, want);
}

// ---- days that do not step ---------------------------------------------------------------

TEST_F(HabitsFixture, MalformedTodayWithADoneEntryEndsAndCountsItOnce) {
    create({{"id", "h1"}});
    log_day("h1", "soon", 3);
    log::ScopedLogCapture capture;
    // previous_day returns "soon" unchanged, so a walk that waited for a gap would never end. It
    // has to stop once a step leaves the text as it was, after counting the entry once.
    const auto s = stats("h1", "soon");
    EXPECT_EQ(s.current_streak, 1u);
    EXPECT_EQ(s.best_streak, 1u);
    // The 30-day window visits the same text every time.
    EXPECT_DOUBLE_EQ(s.completion_30d, 1.0);
    // Unlike the streak, the window makes a fixed 30 visits. Each finds the same entry, so the
    // value 3 fills the series and the rate is 30 of 30.
    EXPECT_EQ(s.sparkline_30d, std::vector<double>(30, 3.0));
    EXPECT_FALSE(capture.with_message("previous_day: malformed ISO").empty());
}

TEST_F(HabitsFixture, MalformedTodayWithASkippedEntryEnds) {
    create({{"id", "h1"}});
    log_day("h1", "soon", 3, /*skipped=*/true);
    // A skipped day neither adds to the streak nor ends it, so the unchanged text is the one thing
    // that can stop this walk. With each visit skipped the rate has nothing to divide by and must
    // come out as 0.0.
    const auto s = stats("h1", "soon");
    EXPECT_EQ(s.current_streak, 0u);
    EXPECT_EQ(s.completion_30d, 0.0);
    EXPECT_EQ(s.sparkline_30d, std::vector<double>(30, 0.0));
}

TEST_F(HabitsFixture, WalkEndsWhereTheYearNoLongerParses) {
    // Stepping back from -999-01-01 writes "-1000-12-31", which does not parse; an entry stored
    // under that text is counted once and the walk stops there.
    create({{"id", "h1"}});
    log_day("h1", "-999-01-01", 1);
    log_day("h1", "-1000-12-31", 1);
    const auto s = stats("h1", "-999-01-01");
    // The first step leads to the second entry and counts it. The next step returns the same text,
    // which ends the walk at 2.
    EXPECT_EQ(s.current_streak, 2u);
    EXPECT_GE(s.best_streak, 2u);
    // The rest of the 30-day window stays on "-1000-12-31" and finds its done entry each time.
    EXPECT_DOUBLE_EQ(s.completion_30d, 1.0);
}

}  // namespace
}  // namespace orvix
