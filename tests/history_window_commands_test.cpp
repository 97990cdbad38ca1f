/*
 * Runs the history and window commands through a real dispatcher, over a started state with its
 * own event store, a fake host and a clock the tests set. Most tests append events at chosen
 * times, call a command and compare its JSON answer with worked-out values or with what the fake
 * host recorded. The randomised part grows a log of valid, misleading and unreadable rows and
 * compares the three commands that depend on the whole log with a plain rescan written here. It
 * does so on the running state and on a second one started over the same data folder, so the
 * answers must be the same however a state came to know the log.
 */
#include "ipc/history_window_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "audio/output.hpp"
#include "core/clock.hpp"
#include "core/saturating.hpp"
#include "ipc/timer_habit_commands.hpp"
#include "store/events.hpp"
#include "support/dispatch.hpp"
#include "support/fake_host.hpp"
#include "support/state.hpp"
#include "support/temp_dir.hpp"

using namespace orvix;
using ::testing::Contains;
using ::testing::Not;

namespace {

constexpr std::int64_t kDay = 86'400'000;
// 2023-11-14 22:13:20 UTC.
constexpr std::int64_t kStart = 1'700'000'000'000;
// Midnight UTC of the day that holds kStart: 19675 whole days, or 1'699'920'000'000 ms. The
// division truncates, which is the right rounding here because kStart is positive.
constexpr std::int64_t kToday = (kStart / kDay) * kDay;
// The two ends of the timestamp range. They serve as arguments, as event times and as durations,
// wherever a careless subtraction or addition would overflow.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// A started state over a database of the test's own, a fake host and a fake audio device, with
// these commands and the timer commands registered.
class HistoryWindowCommandsTest : public ::testing::Test {
  protected:
    // The commands are added and the state registered before the dispatcher is opened, and the
    // second dispatcher further down follows the same order.
    HistoryWindowCommandsTest() : host(dir.path() / "data"), dispatcher(host) {
        state = test_support::start_state(host, test_support::fake_audio_options(output));
        // Fatal assertions cannot be used in a constructor, and nothing in the tests can run
        // without a state, so the process stops here.
        if (!state) std::abort();
        ipc::add_timer_habit_commands(dispatcher);
        ipc::add_history_window_commands(dispatcher);
        dispatcher.register_state(state);
        dispatcher.open();
    }

    // Takes a success or an error, for calls where either is a proper outcome; `ok` and `error`
    // insist on one of them.
    test_support::Answer run(const std::string& command, Json args = Json::object()) {
        return test_support::expect_answer(dispatcher, command, std::move(args));
    }
    Json ok(const std::string& command, Json args = Json::object()) {
        return test_support::expect_ok(dispatcher, command, std::move(args));
    }
    std::string error(const std::string& command, Json args = Json::object()) {
        return test_support::expect_error(dispatcher, command, std::move(args));
    }

    // Appends an event stamped `ts_ms`; the clock reads `kStart` again afterwards.
    void append_at(std::int64_t ts_ms, const std::string& kind, Json payload = Json::object()) {
        // append_event has no time parameter: the stored time is whatever the clock reads, so the
        // clock is moved for the length of the append.
        clock.set(ts_ms);
        ASSERT_TRUE(append_event(*state->store, kind, std::move(payload)));
        clock.set(kStart);
    }
    // Stamps the event with the clock's present reading, which is kStart unless the test has moved
    // it.
    void append(const std::string& kind, Json payload = Json::object()) {
        ASSERT_TRUE(append_event(*state->store, kind, std::move(payload)));
    }

    // Without a value the key is left out, so the command's own default is what gets tested.
    Json momentum(std::optional<std::int64_t> days = std::nullopt) {
        Json args = Json::object();
        if (days) args["days"] = *days;
        return ok("momentum_snapshot", args);
    }
    // Pulls one number out of each row, in row order, so that a whole window can be compared at
    // once.
    static std::vector<std::int64_t> column(const Json& rows, const char* field) {
        std::vector<std::int64_t> out;
        for (const auto& row : rows)
            out.push_back(row[field].get<std::int64_t>());
        return out;
    }

    std::size_t event_count() { return replay_all(*state->store)->size(); }

    // The clock comes first so that the time is already fixed when the state starts and its first
    // events are stored. Members are destroyed in reverse order: the dispatcher and this reference
    // to the state go before the host and the temporary folder they use.
    ScopedFixedClock clock{kStart};
    test_support::TempDir dir;
    host::FakeHost host;
    std::shared_ptr<audio::FakeOutput> output = std::make_shared<audio::FakeOutput>();
    std::shared_ptr<AppState> state;
    ipc::Dispatcher dispatcher;
};

// ---- momentum_snapshot --------------------------------------------------------------------

TEST_F(HistoryWindowCommandsTest, MomentumGivesOneRowPerDayEndingToday) {
    struct Case {
        std::optional<std::int64_t> days;
        std::int64_t rows;
    };
    // An absent count means 7, and anything else is brought into 1 to 90, so 0 and the smallest
    // integer give one row and 91 gives 90.
    const Case cases[] = {
        {std::nullopt, 7}, {0, 1},   {-3, 1},   {1, 1},    {30, 30},
        {90, 90},          {91, 90}, {365, 90}, {kMin, 1}, {kMax, 90},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.days ? std::to_string(*c.days) : "absent");
        const Json rows = momentum(c.days);
        ASSERT_EQ(static_cast<std::int64_t>(rows.size()), c.rows);
        for (std::int64_t i = 0; i < c.rows; ++i) {
            const Json& row = rows[static_cast<std::size_t>(i)];
            // Rows run from oldest to newest and end today. With 7 rows, row 0 starts six days
            // before kToday and row 6 at kToday. Days without events still have a row, filled with
            // zeros.
            EXPECT_EQ(row["start_ms"], kToday - (c.rows - 1 - i) * kDay);
            EXPECT_EQ(row["completed_timers"], 0);
            EXPECT_EQ(row["completed_tasks"], 0);
            EXPECT_EQ(row["focus_ms"], 0);
        }
        EXPECT_EQ(rows.back()["date"], "2023-11-14");
    }
    EXPECT_EQ(momentum(3)[0]["date"], "2023-11-12");
}

// The day number is the time divided by a day and rounded down, then turned into a calendar date.
// Times -1 and -kDay both belong to day -1, 1969-12-31, and -kDay - 1 to day -2; plain truncation
// would put -1 on day 0. The leap days of 2000 and 2024 and a five-digit year test the calendar
// part.
TEST_F(HistoryWindowCommandsTest, MomentumDatesAreUtcCalendarDates) {
    struct Case {
        std::int64_t now;
        const char* date;  // of the last row
    };
    const Case cases[] = {
        {0, "1970-01-01"},
        {kDay - 1, "1970-01-01"},
        {19723 * kDay, "2024-01-01"},
        {19723 * kDay + kDay / 2, "2024-01-01"},
        {19782 * kDay, "2024-02-29"},
        {19783 * kDay, "2024-03-01"},
        {11016 * kDay, "2000-02-29"},
        {2932896 * kDay, "9999-12-31"},
        {2932897 * kDay, "10000-01-01"},
        // Before the epoch: the day of a negative time is rounded down.
        {-1, "1969-12-31"},
        {-kDay, "1969-12-31"},
        {-kDay - 1, "1969-12-30"},
        {-25508 * kDay, "1900-03-01"},
        {-719162 * kDay, "0001-01-01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now);
        clock.set(c.now);
        const Json rows = momentum(1);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]["date"], c.date);
        // Together with the next check this says that the row's day contains the present moment:
        // its start is not later than now and less than a day earlier.
        EXPECT_LE(rows[0]["start_ms"].get<std::int64_t>(), c.now);
        EXPECT_GT(rows[0]["start_ms"].get<std::int64_t>(), c.now - kDay);
    }

    // At the epoch a week runs from the last days of 1969 to 1970-01-01.
    clock.set(0);
    const Json week = momentum();
    ASSERT_EQ(week.size(), 7u);
    std::vector<std::string> dates;
    for (const auto& row : week)
        dates.push_back(row["date"].get<std::string>());
    EXPECT_EQ(dates,
              (std::vector<std::string>{"1969-12-26", "1969-12-27", "1969-12-28", "1969-12-29",
                                        "1969-12-30", "1969-12-31", "1970-01-01"}));
    EXPECT_EQ(week[0]["start_ms"], -6 * kDay);
}

TEST_F(HistoryWindowCommandsTest, MomentumCountsEventsInTheDayTheyWereStored) {
    // Start of the oldest row in the default window of seven days.
    const std::int64_t first = kToday - 6 * kDay;
    struct Case {
        std::int64_t ts;
        // The row that must gain the completion, or nothing when the time lies outside the window.
        std::optional<std::size_t> row;
    };
    const Case cases[] = {
        {first - 1, std::nullopt},
        {first, 0},
        {first + kDay - 1, 0},
        {first + kDay, 1},
        {kToday, 6},
        {kToday + kDay - 1, 6},
        {kToday + kDay, std::nullopt},
        {kMin, std::nullopt},
        {kMax, std::nullopt},
    };
    // Carried from case to case, since the events stay in the log. After each append the whole
    // column is compared, so an event counted in the wrong row or counted twice shows at once. It
    // ends as {2, 1, 0, 0, 0, 0, 2}.
    std::vector<std::int64_t> expected(7, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ts);
        append_at(c.ts, "timer.completed", {{"id", "gone"}});
        if (c.row) ++expected[*c.row];
        EXPECT_EQ(column(momentum(), "completed_timers"), expected);
    }

    // Tasks are counted whatever their payload; other kinds are not counted at all.
    append("task.completed", Json());
    append("task.completed", {{"id", 5}});
    append("task.created", {{"id", "t"}});
    append("timer.started", {{"id", "gone"}});
    const Json rows = momentum();
    EXPECT_EQ(column(rows, "completed_tasks"), (std::vector<std::int64_t>{0, 0, 0, 0, 0, 0, 2}));
    EXPECT_EQ(column(rows, "completed_timers"), expected);
    // The completions name the timer "gone", which does not exist, so they are counted but bring
    // no focus time.
    EXPECT_EQ(column(rows, "focus_ms"), (std::vector<std::int64_t>(7, 0)));
}

TEST_F(HistoryWindowCommandsTest, MomentumSkipsEventsWhoseDistanceToTheFirstDayOverflows) {
    append_at(kMin, "timer.completed", {{"id", "x"}});
    append_at(kMax, "task.completed");
    // Which event overflows depends on the sign of the first day. After the epoch, kMin minus the
    // first day falls below the range; before it, kMax minus the first day rises above. Signed
    // overflow is undefined, so such events must be passed over before any row is worked out.
    for (const std::int64_t now : {kStart, std::int64_t{0}, -kDay * 1000}) {
        SCOPED_TRACE(now);
        clock.set(now);
        const Json rows = momentum(90);
        ASSERT_EQ(rows.size(), 90u);
        EXPECT_EQ(column(rows, "completed_timers"), std::vector<std::int64_t>(90, 0));
        EXPECT_EQ(column(rows, "completed_tasks"), std::vector<std::int64_t>(90, 0));
    }
}

TEST_F(HistoryWindowCommandsTest, MomentumFocusIsTheDurationOfCompletedTimersThatStillExist) {
    const Json timer =
        ok("timer_create", {{"args", {{"name", "Focus"}, {"duration_ms", 1'500'000}}}});
    const std::string id = timer["id"].get<std::string>();

    append("timer.completed", {{"id", id}});
    append_at(kToday - kDay, "timer.completed", {{"id", id}});
    append_at(kToday - kDay, "timer.completed", {{"id", id}});
    // A completion that names no timer, or not by a text, adds nothing.
    append("timer.completed", {{"id", "no-such-timer"}});
    append("timer.completed", {{"timer", id}});
    append("timer.completed", Json(id));
    // Yesterday has two completions of 1'500'000 ms each. Today has one of these and three that
    // lead to no timer, so four are counted while one brings focus time.
    Json rows = momentum(2);
    EXPECT_EQ(column(rows, "focus_ms"), (std::vector<std::int64_t>{3'000'000, 1'500'000}));
    EXPECT_EQ(column(rows, "completed_timers"), (std::vector<std::int64_t>{2, 4}));

    // Once the timer is deleted its completions still count, but bring no focus time.
    ok("timer_delete", {{"id", id}});
    rows = momentum(2);
    EXPECT_EQ(column(rows, "focus_ms"), (std::vector<std::int64_t>{0, 0}));
    EXPECT_EQ(column(rows, "completed_timers"), (std::vector<std::int64_t>{2, 4}));

    // Every answer reads the durations as the timers stand then: a timer made again under the
    // same id with another duration, and one made under an id completions named before it
    // existed, count with their new durations.
    const auto create = [&](const std::string& timer_id, std::int64_t duration) {
        // append_event is given just the store, so the new timer is also applied to the live timer
        // projection by hand. The command takes durations from there.
        auto created = append_event(*state->store, "timer.created",
                                    Json{{"id", timer_id}, {"duration_ms", duration}});
        ASSERT_TRUE(created);
        state->timers->with([&](TimerProjection& timers) { timers.apply_timer_event(*created); });
    };
    create(id, 60'000);
    rows = momentum(2);
    EXPECT_EQ(column(rows, "focus_ms"), (std::vector<std::int64_t>{120'000, 60'000}));
    // One completion stored earlier today named this id before there was such a timer. It now adds
    // its 7 ms, which makes 60'007.
    create("no-such-timer", 7);
    rows = momentum(2);
    EXPECT_EQ(column(rows, "focus_ms"), (std::vector<std::int64_t>{120'000, 60'007}));
    create(id, 1'000);
    EXPECT_EQ(column(momentum(2), "focus_ms"), (std::vector<std::int64_t>{2'000, 1'007}));
    // A completion stored since the last answer adds to its day's focus time.
    append("timer.completed", {{"id", id}});
    EXPECT_EQ(column(momentum(2), "focus_ms"), (std::vector<std::int64_t>{2'000, 2'007}));
}

// Two completions of the longest possible duration would pass the integer range. The sum stays at
// the maximum and does not wrap to a negative number.
TEST_F(HistoryWindowCommandsTest, MomentumFocusSaturates) {
    const Json timer = ok("timer_create", {{"args", {{"name", "Long"}, {"duration_ms", kMax}}}});
    const std::string id = timer["id"].get<std::string>();
    append("timer.completed", {{"id", id}});
    append("timer.completed", {{"id", id}});
    EXPECT_EQ(momentum(1)[0]["focus_ms"], kMax);
}

// ---- events_recent ------------------------------------------------------------------------

TEST_F(HistoryWindowCommandsTest, EventsRecentGivesTheNewestEventsNewestFirst) {
    for (int i = 0; i < 205; ++i)
        append("test.event", {{"n", i}});
    const std::size_t total = event_count();
    ASSERT_EQ(total, 207u);  // with the default workspace's two

    struct Case {
        Json args;
        std::size_t size;
    };
    // An absent or null limit means 200. Zero gives an empty list, a negative limit lifts the
    // bound, and a limit above the size of the log gives everything. No upper cap is applied,
    // unlike in ai_history.
    const Case cases[] = {
        {Json::object(), 200},      {{{"limit", nullptr}}, 200}, {{{"limit", 3}}, 3},
        {{{"limit", 0}}, 0},        {{{"limit", -1}}, total},    {{{"limit", kMin}}, total},
        {{{"limit", 1000}}, total},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        const Json events = ok("events_recent", c.args);
        ASSERT_EQ(events.size(), c.size);
        if (c.size == 0) continue;
        EXPECT_EQ(events[0]["kind"], "test.event");
        // The payloads were numbered 0 to 204 as they were appended, so the newest event carries
        // 204.
        EXPECT_EQ(events[0]["payload"], Json({{"n", 204}}));
        for (std::size_t i = 1; i < events.size(); ++i)
            EXPECT_LT(events[i]["id"].get<std::int64_t>(), events[i - 1]["id"].get<std::int64_t>());
    }
}

// ---- ai_history ---------------------------------------------------------------------------

TEST_F(HistoryWindowCommandsTest, AiHistoryGivesTheNewestExchangesUpToTheLimit) {
    // Ten more than the largest answer allowed, so the cap of 200 is visible.
    for (int i = 0; i < 210; ++i) {
        append(
            "ai.exchange.recorded",
            {{"id", "x" + std::to_string(i)}, {"prompt", "p"}, {"response", "r"}, {"model", "m"}});
    }
    // Newer events of other kinds neither appear nor use up the limit.
    for (int i = 0; i < 5; ++i)
        append("ai.asked", {{"id", "y"}});

    struct Case {
        Json args;
        std::size_t size;
    };
    // The default is 20 and any given limit is brought into 1 to 200, so zero and negative limits
    // still give one exchange, where events_recent gives none or the whole log.
    const Case cases[] = {
        {Json::object(), 20},    {{{"limit", 3}}, 3},    {{{"limit", 0}}, 1},
        {{{"limit", -7}}, 1},    {{{"limit", kMin}}, 1}, {{{"limit", 200}}, 200},
        {{{"limit", 500}}, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        const Json history = ok("ai_history", c.args);
        ASSERT_EQ(history.size(), c.size);
        for (std::size_t i = 0; i < history.size(); ++i)
            EXPECT_EQ(history[i]["id"], "x" + std::to_string(209 - i));
    }
}

// A field that is missing or not a text becomes an empty text, and an exchange whose payload is no
// object at all is still listed with its time. Damaged exchanges therefore keep their place in the
// history.
TEST_F(HistoryWindowCommandsTest, AiHistoryReadsTextFieldsAndLeavesTheRestEmpty) {
    struct Case {
        Json payload;
        Json expected;  // id, prompt, response, model
    };
    const Case cases[] = {
        {{{"id", "a"}, {"prompt", "why?"}, {"response", "because"}, {"model", "llama"}},
         {"a", "why?", "because", "llama"}},
        {{{"id", "b"}, {"prompt", "q"}, {"response", "r"}}, {"b", "q", "r", ""}},
        {{{"id", 7}, {"prompt", nullptr}, {"response", {{"text", "r"}}}, {"model", true}},
         {"", "", "", ""}},
        {Json("not an object"), {"", "", "", ""}},
        {Json({"a", "b"}), {"", "", "", ""}},
        {Json(), {"", "", "", ""}},
    };
    std::int64_t ts = kStart;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        // Each case is stored one second after the one before, so the ts_ms check proves that the
        // answer is for this payload and not an earlier one.
        ts += 1000;
        append_at(ts, "ai.exchange.recorded", c.payload);
        const Json newest = ok("ai_history", {{"limit", 1}});
        ASSERT_EQ(newest.size(), 1u);
        EXPECT_EQ(newest[0]["ts_ms"], ts);
        // Gathers the four texts into one array so that a failure prints them together.
        EXPECT_EQ(
            Json({newest[0]["id"], newest[0]["prompt"], newest[0]["response"], newest[0]["model"]}),
            c.expected);
    }
}

// ---- get_runtime_info ---------------------------------------------------------------------

TEST_F(HistoryWindowCommandsTest, RuntimeInfoReportsVersionDataDirAndEventCount) {
    Json info = ok("get_runtime_info");
    EXPECT_EQ(info["version"], "0.1.11");
    EXPECT_EQ(info["data_dir"], (dir.path() / "data").string());
    // A fresh state holds the default workspace's creation and activation.
    EXPECT_EQ(info["event_count"], 2);

    // The count takes in any kind, known or not, and an event whose payload is null.
    append("note.created", {{"id", "n"}});
    append("anything", Json());
    EXPECT_EQ(ok("get_runtime_info")["event_count"], 4);
}

// ---- a log that cannot be read ------------------------------------------------------------

TEST_F(HistoryWindowCommandsTest, ReadingCommandsAnswerTheStoreErrorUnchanged) {
    {
        // The connection handle lives just within this block, so it is gone before the reads that
        // follow.
        auto conn = state->store->connection();
        ASSERT_TRUE(conn);
        // The table disappears after the state has started and read its log. Results kept in
        // memory must not hide that: the commands still have to answer with an error.
        ASSERT_TRUE((*conn)->exec("DROP TABLE events;"));
    }
    // The expected texts come from calling the store directly on the same broken database, so the
    // test does not fix their wording, just that the commands pass them on unaltered.
    const auto replayed = replay_all(*state->store);
    ASSERT_FALSE(replayed);
    const auto recent = recent_events(*state->store, 200);
    ASSERT_FALSE(recent);

    struct Case {
        const char* command;
        std::string expected;
    };
    // The three commands that rest on the whole log answer with the replay's error, and
    // events_recent with that of its own query.
    const Case cases[] = {
        {"momentum_snapshot", replayed.error().display()},
        {"ai_history", replayed.error().display()},
        {"get_runtime_info", replayed.error().display()},
        {"events_recent", recent.error().display()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(error(c.command), c.expected);
    }
}

// ---- the whole log, read once and kept --------------------------------------------------

// What the three commands answer when they read the whole log on every call: straight from
// replay_all and the timer snapshot.
struct WholeLogScan {
    using Row = std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t, std::int64_t>;
    using Exchange = std::tuple<std::string, std::int64_t, std::string, std::string, std::string>;

    // Division rounded down for a positive divisor. The language truncates toward zero, so
    // floor_div(-1, kDay) starts from 0 with remainder -1 and is lowered to -1; for -kDay the
    // remainder is 0 and the quotient -1 stands.
    static std::int64_t floor_div(std::int64_t a, std::int64_t b) {
        return a / b - ((a % b != 0 && a < 0) ? 1 : 0);
    }

    // (date, start_ms, completed_timers, completed_tasks, focus_ms) per row; the dates are the
    // command's own, checked elsewhere.
    static std::vector<Row> momentum(AppState& state, const Json& answer,
                                     std::optional<std::int64_t> days) {
        const std::int64_t n = !days ? 7 : std::clamp<std::int64_t>(*days, 1, 90);
        const std::int64_t now = now_ms();
        // Start of the oldest row: today's midnight less n - 1 days. For n = 1 it is today's
        // midnight itself.
        const std::int64_t first = floor_div(now, kDay) * kDay - (n - 1) * kDay;
        // Durations as the timers stand now, looked up by id. A deleted timer is missing from the
        // snapshot, so its completions find nothing here.
        std::map<std::string, std::int64_t> durations;
        for (const Timer& timer :
             state.timers->with([&](const TimerProjection& p) { return p.snapshot_timers(now); })) {
            durations[timer.id] = timer.duration_ms;
        }
        std::vector<Row> rows;
        for (std::int64_t i = 0; i < n; ++i) {
            const auto at = static_cast<std::size_t>(i);
            // If the answer has too few rows the date is left empty, so the comparison fails on
            // unequal rows and nothing is read out of bounds.
            rows.emplace_back(at < answer.size() ? answer[at]["date"].get<std::string>() : "",
                              first + i * kDay, 0, 0, 0);
        }
        for (const Event& event : *replay_all(*state.store)) {
            std::int64_t offset = 0;
            // Skips an event whose distance from the first day does not fit in 64 bits; with n at
            // most 90 it could not lie in the window anyway.
            if (__builtin_sub_overflow(event.ts_ms, first, &offset)) continue;
            // The sign has to be tested separately: an event one millisecond before the window has
            // offset -1, and -1 / kDay truncates to 0, which would put it in the first row.
            if (offset < 0 || offset / kDay >= n) continue;
            // The names refer to the members of the stored tuple, so the increments below change
            // the row in place.
            auto& [date, start, timers, tasks, focus] =
                rows[static_cast<std::size_t>(offset / kDay)];
            if (event.kind == "task.completed") ++tasks;
            if (event.kind != "timer.completed") continue;
            // Counted before the payload is looked at, because a completion without a usable timer
            // id still counts as a completion.
            ++timers;
            if (!event.payload.is_object() || !event.payload.contains("id") ||
                !event.payload["id"].is_string()) {
                continue;
            }
            const auto it = durations.find(event.payload["id"].get<std::string>());
            if (it == durations.end()) continue;
            // Saturating, as two timers of the largest duration may end on the same day.
            focus = sat_add(focus, it->second);
        }
        return rows;
    }

    static std::vector<Exchange> ai_history(AppState& state, std::optional<std::int64_t> limit) {
        const std::size_t n =
            !limit ? 20 : static_cast<std::size_t>(std::clamp<std::int64_t>(*limit, 1, 200));
        const auto events = *replay_all(*state.store);
        // Gives the text under a key, or an empty text when the payload is no object, the key is
        // missing or the value is of another type.
        const auto text = [](const Json& payload, const char* key) {
            return payload.is_object() && payload.contains(key) && payload[key].is_string()
                       ? payload[key].get<std::string>()
                       : std::string();
        };
        std::vector<Exchange> out;
        // Walks from the newest event back and stops once n exchanges are collected. Events of
        // other kinds are stepped over without using up the limit.
        for (auto it = events.rbegin(); it != events.rend() && out.size() < n; ++it) {
            if (it->kind != "ai.exchange.recorded") continue;
            out.emplace_back(text(it->payload, "id"), it->ts_ms, text(it->payload, "prompt"),
                             text(it->payload, "response"), text(it->payload, "model"));
        }
        return out;
    }

    // Counts what a replay yields, so rows that the replay passes over are not included.
    static std::int64_t event_count(AppState& state) {
        return static_cast<std::int64_t>(replay_all(*state.store)->size());
    }
};

// Turns the command's answer into the tuples the rescan produces, with the fields in the same
// order, so both sides compare with a single equality.
std::vector<WholeLogScan::Row> momentum_rows(const Json& answer) {
    std::vector<WholeLogScan::Row> rows;
    for (const auto& row : answer) {
        rows.emplace_back(row["date"].get<std::string>(), row["start_ms"].get<std::int64_t>(),
                          row["completed_timers"].get<std::int64_t>(),
                          row["completed_tasks"].get<std::int64_t>(),
                          row["focus_ms"].get<std::int64_t>());
    }
    return rows;
}

// The same conversion for ai_history. Reading the fields as texts also demands that the command
// answers with a text even where the payload had none.
std::vector<WholeLogScan::Exchange> exchanges(const Json& answer) {
    std::vector<WholeLogScan::Exchange> out;
    for (const auto& x : answer) {
        out.emplace_back(x["id"].get<std::string>(), x["ts_ms"].get<std::int64_t>(),
                         x["prompt"].get<std::string>(), x["response"].get<std::string>(),
                         x["model"].get<std::string>());
    }
    return out;
}

// 1900-03-01, a day far before the epoch.
constexpr std::int64_t kFarPast = -25508 * kDay;

// Logs made of what the commands look at and what they must pass over: completions at the edges
// of UTC days, far in the past and the future and at the same millisecond; timers that exist,
// were deleted, have extreme or negative durations or are named by no text; exchanges with and
// without their texts; kinds that only look alike; and rows that cannot be read.
class WholeLogTest : public HistoryWindowCommandsTest {
  protected:
    // Evenly spread over 0 to below - 1. The bound must be at least 1, otherwise the
    // distribution's range is inverted.
    std::int64_t pick(std::int64_t below) {
        return std::uniform_int_distribution<std::int64_t>(0, below - 1)(rng);
    }
    template <class T>
    T one_of(const std::vector<T>& choices) {
        // The list must not be empty. An element listed twice is twice as likely to be chosen.
        return choices[static_cast<std::size_t>(pick(static_cast<std::int64_t>(choices.size())))];
    }

    std::int64_t some_time() {
        if (pick(5) == 0) return last_ts;  // a tie
        if (pick(8) == 0) {
            return one_of<std::int64_t>(
                {kMin, kMin + 1, kMax, kMax - 1, 0, -1, 1, -kDay, kToday + 400 * kDay});
        }
        // Around one of the last four days (so that days hold several completions), of the last
        // hundred, or of a few far in the past: its start, its last millisecond, one either side,
        // or anywhere in it.
        const std::int64_t choice = pick(4);
        // One choice in four falls from 2 days before to 5 days after kFarPast, one from 100 days
        // back to 2 days ahead of today, and the remaining two within today and the three days
        // before it. The days just ahead of today matter because the answers are also read with
        // the clock moved forward.
        const std::int64_t day = choice == 0   ? kFarPast + (pick(8) - 2) * kDay
                                 : choice == 1 ? kToday + (pick(103) - 100) * kDay
                                               : kToday + (pick(4) - 3) * kDay;
        if (pick(3) == 0) return day + pick(kDay);
        // Edges of the chosen day: -1 belongs to the day before and kDay to the day after, so an
        // error of one millisecond in the rounding moves a completion to another row.
        return day + one_of<std::int64_t>({0, -1, 1, kDay - 1, kDay});
    }

    Json some_timer_ref() {
        switch (pick(7)) {
            case 0:
                return Json{{"id", "no-such-timer"}};
            case 1:
                return Json{{"id", 7}};
            case 2:
                return Json::object();
            case 3:
                return Json("not an object");
            default:
                // Three picks in seven end here. The list also holds ids of deleted timers and one
                // that was never made, so even these references often lead to no timer.
                return Json{{"id", one_of(timer_ids)}};
        }
    }

    Json some_exchange() {
        // A payload that is an array, so reading its fields must give empty texts.
        if (pick(10) == 0) return Json({"a", "b"});
        Json x = Json::object();
        // Each field is left out now and then, independently of the others, and prompt and model
        // are sometimes of a type that is not text.
        if (pick(5) != 0) x["id"] = "x" + std::to_string(pick(1000));
        if (pick(5) != 0)
            x["prompt"] = pick(6) == 0 ? Json(3) : Json("why " + std::to_string(pick(99)));
        if (pick(5) != 0) x["response"] = "because";
        if (pick(3) != 0) x["model"] = pick(4) == 0 ? Json(nullptr) : Json("llama");
        return x;
    }

    void at(std::int64_t ts, const std::string& kind, Json payload) {
        // Remembered so that a later event can be given the very same millisecond. Rows written
        // through `raw` do not update it.
        last_ts = ts;
        append_at(ts, kind, std::move(payload));
    }

    // A row written past the event log's own writer: (ts_ms, kind, payload) as SQL.
    void raw(const std::string& ts, const std::string& kind, const std::string& payload) {
        auto conn = state->store->connection();
        ASSERT_TRUE(conn);
        // The three arguments are pasted in as SQL expressions, so callers bring their own quotes
        // and casts. That is what makes it possible to store a column with an unexpected type.
        const std::string sql = "INSERT INTO events(ts_ms, kind, payload) VALUES (" + ts + ", " +
                                kind + ", " + payload + ");";
        ASSERT_TRUE((*conn)->exec(sql.c_str())) << sql;
    }

    // A row of a counted kind that a replay passes over, or reads with a null payload.
    void some_raw_row() {
        // The kinds are quoted here because they go into the statement as SQL literals. They are
        // the ones the commands count, so a row wrongly let through would change an answer.
        const std::string kind = one_of<std::string>(
            {"'task.completed'", "'timer.completed'", "'ai.exchange.recorded'"});
        const std::string ts = std::to_string(some_time());
        const std::string payload =
            one_of<std::string>({"'{\"id\":\"x1\",\"prompt\":\"p\"}'", "'not json'"});
        // In order: a text as time, a fractional time, a blob as kind, a blob as payload, then a
        // payload and a kind that hold a byte FF, which cannot occur in UTF-8. The last case has
        // ordinary column types, and such a row must show up in the answers although the state did
        // not append it itself.
        switch (pick(7)) {
            case 0:
                return raw("'soon'", kind, payload);
            case 1:
                return raw(ts + ".5", kind, payload);
            case 2:
                return raw(ts, "CAST(" + kind + " AS BLOB)", payload);
            case 3:
                return raw(ts, kind, "CAST(" + payload + " AS BLOB)");
            case 4:
                return raw(ts, kind, "CAST(X'7B22696422FF7D' AS TEXT)");
            case 5:
                return raw(ts, "CAST(X'FF' AS TEXT)", payload);
            default:
                return raw(ts, kind, payload);
        }
    }

    void grow(int count) {
        for (int i = 0; i < count; ++i) {
            // Of the sixteen picks one makes a timer, one deletes one, three complete timers,
            // three complete tasks, two record exchanges, two use kinds that only resemble the
            // counted ones, and the remaining four write raw rows.
            switch (pick(16)) {
                case 0: {
                    // A timer through the command (its duration up to the largest), and now and
                    // then one with a negative duration that only a replay knows.
                    const std::int64_t duration =
                        one_of<std::int64_t>({1, 60'000, 1'500'000, kMax, kMax});
                    const Json made =
                        ok("timer_create", {{"args", {{"name", "T"}, {"duration_ms", duration}}}});
                    timer_ids.push_back(made["id"].get<std::string>());
                    if (pick(3) == 0) {
                        // The list only ever grows, so its size gives a name that has not been
                        // used before.
                        timer_ids.push_back("raw-" + std::to_string(timer_ids.size()));
                        // This event goes to the store and is not applied to the running timer
                        // projection. The running state thus knows no duration for the id, while a
                        // state started later over the same log does.
                        at(some_time(), "timer.created",
                           {{"id", timer_ids.back()}, {"duration_ms", -pick(5'000'000)}});
                    }
                    break;
                }
                // The id may belong to no timer or to one already deleted, so an error is as good
                // an outcome as a success. It stays in the list, which lets later completions
                // refer to a deleted timer.
                case 1:
                    (void)run("timer_delete", {{"id", one_of(timer_ids)}});
                    break;
                case 2:
                case 3:
                case 4:
                    at(some_time(), "timer.completed", some_timer_ref());
                    break;
                case 5:
                case 6:
                case 7:
                    at(some_time(), "task.completed", pick(4) == 0 ? Json() : Json{{"id", "t"}});
                    break;
                case 8:
                case 9:
                    at(some_time(), "ai.exchange.recorded", some_exchange());
                    break;
                case 10:
                case 11:
                    // Payloads shaped like real exchanges, so that the exact kind is the one thing
                    // keeping these events out of the answers.
                    at(some_time(),
                       one_of<std::string>({"task.completed.x", "Task.completed", "timer.complete",
                                            "ai.exchange.recorded.v2", "ai.exchange",
                                            "task.created", "timer.started"}),
                       some_exchange());
                    break;
                default:
                    some_raw_row();
                    break;
            }
        }
        clock.set(kStart);
    }

    // Every answer of the three commands on `s` equals the whole-log scan's, at several times of
    // day and far from now.
    void expect_whole_log_answers(AppState& s, ipc::Dispatcher& d) {
        // Includes the first and last millisecond of one day and two neighbouring milliseconds on
        // either side of a midnight before the epoch. The times also jump backwards, so an answer
        // must not depend on the clock having moved forward since the last call.
        const std::int64_t nows[] = {kStart,
                                     kToday,
                                     kToday + kDay - 1,
                                     kToday - 50 * kDay,
                                     kToday + 2 * kDay,
                                     kFarPast + 3 * kDay,
                                     kFarPast + 3 * kDay - 1,
                                     0};
        for (const std::int64_t now : nows) {
            clock.set(now);
            for (const std::optional<std::int64_t> days :
                 {std::optional<std::int64_t>(), std::optional<std::int64_t>(0),
                  std::optional<std::int64_t>(1), std::optional<std::int64_t>(2),
                  std::optional<std::int64_t>(7), std::optional<std::int64_t>(90),
                  std::optional<std::int64_t>(365)}) {
                SCOPED_TRACE("now " + std::to_string(now) + " days " +
                             (days ? std::to_string(*days) : "absent"));
                Json args = Json::object();
                if (days) args["days"] = *days;
                const Json answer = test_support::expect_ok(d, "momentum_snapshot", args);
                // The answer is handed to the rescan just for its dates; starts, counts and focus
                // times are worked out independently.
                EXPECT_EQ(momentum_rows(answer), WholeLogScan::momentum(s, answer, days));
            }
        }
        clock.set(kStart);
        for (const std::optional<std::int64_t> limit :
             {std::optional<std::int64_t>(), std::optional<std::int64_t>(0),
              std::optional<std::int64_t>(1), std::optional<std::int64_t>(3),
              std::optional<std::int64_t>(200), std::optional<std::int64_t>(500)}) {
            SCOPED_TRACE("limit " + (limit ? std::to_string(*limit) : "absent"));
            Json args = Json::object();
            if (limit) args["limit"] = *limit;
            // The same limits as in the direct test, below, within and above the permitted range,
            // now over a log with damaged and misleading rows.
            EXPECT_EQ(exchanges(test_support::expect_ok(d, "ai_history", args)),
                      WholeLogScan::ai_history(s, limit));
        }
        EXPECT_EQ(test_support::expect_ok(d, "get_runtime_info")["event_count"].get<std::int64_t>(),
                  WholeLogScan::event_count(s));
    }

    // Seeded at the start of each round, so a failing round can be repeated from the seed in its
    // trace.
    std::mt19937_64 rng;
    // Never empty, so there is an id to pick before the first timer has been made.
    std::vector<std::string> timer_ids{"never-made"};
    std::int64_t last_ts = kStart;
};

TEST_F(WholeLogTest, AnswersEqualAWholeLogScanAsTheLogGrowsAndAfterARestart) {
    // The rounds share one fixture, so the log keeps growing: the second and third seed build on
    // the rows and timers of the rounds before.
    for (const std::uint64_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        rng.seed(seed);
        // The running state has taken every event in as it was appended.
        grow(300);
        expect_whole_log_answers(*state, dispatcher);

        // A state started over the same log has it from the replay at start, and takes in what
        // either state appends afterwards.
        host::FakeHost second_host(dir.path() / "data");
        // Started from the same folder while the first state is still running, so both work on one
        // log at the same time.
        auto second =
            test_support::start_state(second_host, test_support::fake_audio_options(output));
        ASSERT_TRUE(second);
        ipc::Dispatcher second_dispatcher(second_host);
        ipc::add_timer_habit_commands(second_dispatcher);
        ipc::add_history_window_commands(second_dispatcher);
        second_dispatcher.register_state(second);
        second_dispatcher.open();
        expect_whole_log_answers(*second, second_dispatcher);

        // These events are appended through the first state alone. The second has to notice them
        // without being told.
        grow(200);
        expect_whole_log_answers(*state, dispatcher);
        // Each state is compared with a rescan that uses its own timers, because the two
        // projections may hold different ones: timers changed through one state's commands or
        // known from the replay at start need not match in the other.
        expect_whole_log_answers(*second, second_dispatcher);
    }
}

// ---- reveal_data_dir ----------------------------------------------------------------------

TEST_F(HistoryWindowCommandsTest, RevealDataDirOpensTheDataFolder) {
    // Success carries no data, so the answer is a null value.
    EXPECT_EQ(ok("reveal_data_dir"), Json());
    EXPECT_THAT(host.calls(), Contains("open_folder " + state->data_dir.string()));

    // The host's own message is kept in parentheses inside the command's error, so the cause still
    // reaches the caller.
    host.fail("open_folder", "xdg-open: not found");
    EXPECT_EQ(error("reveal_data_dir"),
              "invalid: reveal_data_dir: no file manager available (xdg-open: not found)");
}

// ---- windows ------------------------------------------------------------------------------

TEST_F(HistoryWindowCommandsTest, CloseAndHideIgnoreAMissingWindowAndReportHostFailures) {
    struct Case {
        const char* command;
        const char* operation;
        const char* failure;
        // Closing takes the window away, while hiding leaves it in place but not visible.
        bool removes;
    };
    const Case cases[] = {
        {"window_close", "close_window", "invalid: close(widget): busy", true},
        {"window_hide", "hide_window", "invalid: hide(widget): busy", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const Json args{{"label", "widget"}};

        // No window: nothing is asked of it.
        EXPECT_EQ(ok(c.command, args), Json());
        // Success alone would not show that the host was left in peace, so the record of calls is
        // checked too.
        EXPECT_THAT(host.calls(), Not(Contains(std::string(c.operation) + " widget")));

        ASSERT_TRUE(host.create_window({.label = "widget"}));
        // The named operation keeps failing until clear_failures, which is called before the
        // successful attempt.
        host.fail(c.operation, "busy");
        EXPECT_EQ(error(c.command, args), c.failure);
        // A failed close or hide must leave the window in existence, so the caller can try again.
        EXPECT_TRUE(host.window("widget"));
        host.clear_failures();

        EXPECT_EQ(ok(c.command, args), Json());
        const auto window = host.window("widget");
        if (c.removes) {
            EXPECT_FALSE(window);
        } else {
            ASSERT_TRUE(window);
            EXPECT_FALSE(window->visible);
            // A hidden window still exists. It is removed here so that a following case would
            // again begin without one.
            ASSERT_TRUE(host.destroy_window("widget"));
        }
    }
}

TEST_F(HistoryWindowCommandsTest, SetAlwaysOnTopNeedsTheWindowAndReportsHostFailures) {
    // Unlike closing and hiding, this reports a missing window as an error: the flag has nothing
    // to apply to, whereas a window that is not there already counts as closed or hidden.
    EXPECT_EQ(error("window_set_always_on_top", {{"label", "sticky"}, {"on", true}}),
              "invalid: window not found: sticky");
    EXPECT_THAT(host.calls(), Not(Contains("set_always_on_top sticky")));

    ASSERT_TRUE(host.create_window({.label = "sticky"}));
    // Both values are tried on the same window, so the second pass proves that the flag can be
    // taken off again and is not merely set.
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on);
        const Json args{{"label", "sticky"}, {"on", on}};
        EXPECT_EQ(ok("window_set_always_on_top", args), Json());
        EXPECT_EQ(host.window("sticky")->always_on_top, on);

        host.fail("set_always_on_top", "denied");
        // The message names the window and the value that was asked for, so the failed request can
        // be told from its opposite.
        EXPECT_EQ(error("window_set_always_on_top", args),
                  std::string("invalid: set_always_on_top(sticky,") + (on ? "true" : "false") +
                      "): denied");
        host.clear_failures();
    }
}

}  // namespace
