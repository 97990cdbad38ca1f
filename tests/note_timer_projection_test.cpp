/*
 * Feeds hand-built events into the note and timer projections and checks the state they keep and
 * the values they compute from it. Timer tests usually create a timer, apply events with chosen
 * times, then read the stored record through `timers()`, a computed view through
 * `snapshot_timers(now)`, or the result of `tick_timers(now)`. The snapshot leaves stored timers
 * alone, while the tick writes remaining times and completions back, so the order of these calls
 * matters within a test. The last group builds timer records directly to check the elapsed,
 * remaining and run-out functions, including at the ends of the 64-bit range.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.hpp"
#include "state/note_projection.hpp"
#include "state/timer_projection.hpp"
#include "support/events.hpp"

namespace orvix {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

using test_support::make_event;

// Wraps the id in a minimal JSON object for events that need no other field. The id goes in
// unescaped, so it must not contain quotes or backslashes.
Event timer_ev(std::string kind, std::int64_t ts_ms, std::string_view id = "t") {
    return make_event(std::move(kind), R"({"id":")" + std::string(id) + "\"}", ts_ms);
}

// Payloads whose `id` does not name a record: absent, empty, not a text, or no object at all.
const std::vector<std::string_view> kBadIdPayloads = {
    R"({})",           R"({"id":""})",  R"({"id":7})", R"({"id":null})",
    R"({"id":["a"]})", R"(["id","a"])", R"("a")",      R"(not json)",
};

// A projection holding timer "t" of 60 s, brought into a state by events at the given times.
TimerProjection one_timer(std::initializer_list<std::pair<std::string, std::int64_t>> events) {
    // The events are applied in the order given, whatever their times, and they all address timer
    // "t". The creation is stamped 0, so the times in a test can be read as offsets from it.
    TimerProjection p;
    p.apply_timer_event(make_event("timer.created", R"({"id":"t","duration_ms":60000})", 0));
    for (const auto& [kind, ts] : events) {
        p.apply_timer_event(timer_ev(kind, ts));
    }
    return p;
}

TEST(Projections, EmptyProjectionsReturnEmptyLists) {
    NoteProjection notes;
    TimerProjection timers;
    EXPECT_TRUE(notes.note_list().empty());
    EXPECT_TRUE(timers.snapshot_timers(0).empty());
    // With no timers held, the result is empty whatever time these argument-free calls use, so the
    // checks do not depend on the clock.
    EXPECT_TRUE(timers.snapshot_timers().empty());
    EXPECT_TRUE(timers.tick_timers(kMax).empty());
    EXPECT_TRUE(timers.tick_timers().empty());
}

// ---- notes ---------------------------------------------------------------------------------

TEST(NoteProjection, SavedNeedsANonEmptyTextId) {
    // Note "n" is saved first with time 5. A bad save at 6 that touched it would show as a changed
    // title or time, and a bad delete at 7 would leave the map empty, so the three checks cover
    // both event kinds.
    for (const auto payload : kBadIdPayloads) {
        SCOPED_TRACE(payload);
        NoteProjection p;
        p.apply_note_event(make_event("note.saved", R"({"id":"n","title":"kept"})", 5));
        p.apply_note_event(make_event("note.saved", payload, 6));
        p.apply_note_event(make_event("note.deleted", payload, 7));
        ASSERT_EQ(p.notes().size(), 1u);
        EXPECT_EQ(p.notes().at("n").title, "kept");
        EXPECT_EQ(p.notes().at("n").updated_ms, 5);
    }
}

// A save replaces the record instead of merging into it: a payload without `workspace_id` clears
// the earlier "w". An empty workspace text stays a present value, distinct from an absent one,
// while a number counts as absent. A null title becomes the empty text.
TEST(NoteProjection, SavedReplacesTitleWorkspaceAndTime) {
    struct Case {
        std::string_view payload;
        std::optional<std::string> workspace_id;
        std::string_view title;
    };
    // Each save follows one that put the note in workspace "w" with title "first".
    const Case cases[] = {
        {R"({"id":"n","workspace_id":"v","title":"second","len":3})", "v", "second"},
        {R"({"id":"n","title":"second"})", std::nullopt, "second"},
        {R"({"id":"n","workspace_id":"","title":""})", "", ""},
        {R"({"id":"n","workspace_id":4,"title":null})", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        NoteProjection p;
        p.apply_note_event(
            make_event("note.saved", R"({"id":"n","workspace_id":"w","title":"first"})", 1));
        p.apply_note_event(make_event("note.saved", c.payload, 2));
        ASSERT_EQ(p.notes().size(), 1u);
        const NoteSummary& n = p.notes().at("n");
        EXPECT_EQ(n.id, "n");
        EXPECT_EQ(n.workspace_id, c.workspace_id);
        EXPECT_EQ(n.title, c.title);
        EXPECT_EQ(n.updated_ms, 2);
    }
}

// Deleting an id that is not held is a no-op. The capitalised "Note.deleted" must be ignored as an
// unknown kind, which is why "b" survives although its id matches.
TEST(NoteProjection, DeletedRemovesOnlyThatNote) {
    NoteProjection p;
    p.apply_note_event(make_event("note.saved", R"({"id":"a"})"));
    p.apply_note_event(make_event("note.saved", R"({"id":"b"})"));
    p.apply_note_event(make_event("note.deleted", R"({"id":"missing"})"));
    p.apply_note_event(make_event("note.deleted", R"({"id":"a"})"));
    p.apply_note_event(make_event("Note.deleted", R"({"id":"b"})"));
    ASSERT_EQ(p.notes().size(), 1u);
    EXPECT_EQ(p.notes().count("b"), 1u);
}

// The second save of "a" moves its time from 10 to 40, giving a=40, b=30, c=20. Sorting by the
// latest arrival instead would give a, c, b, so the times are chosen to tell the two orders apart.
TEST(NoteProjection, ListIsMostRecentlySavedFirst) {
    NoteProjection p;
    p.apply_note_event(make_event("note.saved", R"({"id":"a"})", 10));
    p.apply_note_event(make_event("note.saved", R"({"id":"b"})", 30));
    p.apply_note_event(make_event("note.saved", R"({"id":"c"})", 20));
    p.apply_note_event(make_event("note.saved", R"({"id":"a"})", 40));
    const auto list = p.note_list();
    std::vector<std::string> ids;
    for (const auto& n : list) {
        ids.push_back(n.id);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
}

// ---- timers: apply rules -------------------------------------------------------------------

TEST(TimerProjection, CreatedNeedsANonEmptyTextId) {
    for (const auto payload : kBadIdPayloads) {
        SCOPED_TRACE(payload);
        TimerProjection p;
        p.apply_timer_event(make_event("timer.created", payload));
        EXPECT_TRUE(p.timers().empty());
    }
}

// A duration that is not an integer fitting in 64 bits falls back to the default of 1500000 ms,
// which is 25 minutes. That covers 1.5, the text "60000" and 9223372036854775808, one above the
// maximum. A negative integer is accepted as it is, and empty texts count as given, so they do not
// trigger the defaults.
TEST(TimerProjection, CreatedTakesFieldsOrDefaults) {
    struct Case {
        std::string_view payload;
        std::string_view name;
        std::string_view color;
        std::int64_t duration_ms;
        std::optional<std::string> workspace_id;
        std::optional<std::string> task_id;
    };
    const Case cases[] = {
        {R"({"id":"t"})", "Timer", "#7c9cff", 1500000, std::nullopt, std::nullopt},
        {R"({"id":"t","duration_ms":1.5})", "Timer", "#7c9cff", 1500000, std::nullopt,
         std::nullopt},
        {R"({"id":"t","duration_ms":"60000"})", "Timer", "#7c9cff", 1500000, std::nullopt,
         std::nullopt},
        {R"({"id":"t","duration_ms":9223372036854775808})", "Timer", "#7c9cff", 1500000,
         std::nullopt, std::nullopt},
        {R"({"id":"t","name":"","color":"","duration_ms":-5,"workspace_id":"","task_id":""})", "",
         "", -5, "", ""},
        {R"({"id":"t","name":"Focus","color":"#fff","duration_ms":60000,"workspace_id":"w",)"
         R"("task_id":"k","parent_id":"p","group_id":"g"})",
         "Focus", "#fff", 60000, "w", "k"},
        {R"({"id":"t","name":1,"color":false,"workspace_id":2,"task_id":null})", "Timer", "#7c9cff",
         1500000, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        TimerProjection p;
        p.apply_timer_event(make_event("timer.created", c.payload));
        ASSERT_EQ(p.timers().count("t"), 1u);
        const Timer& t = p.timers().at("t");
        EXPECT_EQ(t.id, "t");
        EXPECT_EQ(t.name, c.name);
        EXPECT_EQ(t.color, c.color);
        EXPECT_EQ(t.duration_ms, c.duration_ms);
        // The stored remaining time starts as the raw duration, even when it is -5. Clamping to
        // zero happens when the remaining time is computed, not at creation.
        EXPECT_EQ(t.remaining_ms, c.duration_ms);
        EXPECT_EQ(t.workspace_id, c.workspace_id);
        EXPECT_EQ(t.task_id, c.task_id);
        // One payload carries `parent_id` and `group_id`, and creation still leaves both fields
        // unset.
        EXPECT_FALSE(t.parent_id);
        EXPECT_FALSE(t.group_id);
        EXPECT_EQ(t.status, TimerStatus::Idle);
        EXPECT_FALSE(t.started_at_ms);
        EXPECT_FALSE(t.paused_at_ms);
        EXPECT_EQ(t.paused_total_ms, 0);
    }
}

// The timer is paused when the second creation arrives. The new payload has no duration, so the
// default 1500000 must appear instead of the earlier 60000, which shows that nothing carries over
// from the old record.
TEST(TimerProjection, CreatedAgainReplacesARunningTimer) {
    TimerProjection p = one_timer({{"timer.started", 10}, {"timer.paused", 20}});
    p.apply_timer_event(make_event("timer.created", R"({"id":"t","name":"again"})", 30));
    const Timer& t = p.timers().at("t");
    EXPECT_EQ(t.name, "again");
    EXPECT_EQ(t.status, TimerStatus::Idle);
    EXPECT_FALSE(t.started_at_ms);
    EXPECT_FALSE(t.paused_at_ms);
    EXPECT_EQ(t.duration_ms, 1500000);
}

// Comparing the JSON text before and after catches a change in any field that `to_json` writes,
// not just the status. The last case ends with a reset, so that timer is idle and has no start
// time when the pause arrives.
TEST(TimerProjection, PauseAppliesOnlyToARunningTimer) {
    struct Case {
        std::string_view name;
        TimerProjection p;
    };
    Case cases[] = {
        {"idle", one_timer({})},
        {"paused", one_timer({{"timer.started", 10}, {"timer.paused", 20}})},
        {"completed", one_timer({{"timer.started", 10}, {"timer.completed", 20}})},
        {"running after reset", one_timer({{"timer.started", 10}, {"timer.reset", 20}})},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = to_json(c.p.timers().at("t"));
        c.p.apply_timer_event(timer_ev("timer.paused", 500));
        EXPECT_EQ(to_json(c.p.timers().at("t")), before);
    }
}

// Each kind is sent with an id that is not held, with no id, and with "t " to show that ids are
// compared exactly, without trimming. The size check also rules out an event creating a timer as a
// side effect.
TEST(TimerProjection, EventsForAnUnknownTimerChangeNothing) {
    for (const auto kind : {"timer.started", "timer.paused", "timer.resumed", "timer.reset",
                            "timer.completed", "timer.deleted", "Timer.started"}) {
        SCOPED_TRACE(kind);
        TimerProjection p = one_timer({{"timer.started", 10}});
        const std::string before = to_json(p.timers().at("t"));
        p.apply_timer_event(timer_ev(kind, 50, "other"));
        p.apply_timer_event(make_event(kind, R"({})", 50));
        p.apply_timer_event(make_event(kind, R"({"id":"t "})", 50));
        ASSERT_EQ(p.timers().size(), 1u);
        EXPECT_EQ(to_json(p.timers().at("t")), before);
    }
}

// A resume does work only when the timer is not already running. Otherwise a repeated resume could
// alter the start at 100 or the paused total and so shift the remaining time.
TEST(TimerProjection, ResumeOfARunningTimerKeepsItsTimes) {
    TimerProjection p = one_timer({{"timer.started", 100}});
    const std::string before = to_json(p.timers().at("t"));
    p.apply_timer_event(timer_ev("timer.resumed", 5000));
    EXPECT_EQ(to_json(p.timers().at("t")), before);
}

// Resuming from idle sets the status but supplies no start time, so elapsed time stays 0 at any
// clock value. Even a tick at the maximum time leaves the timer running with its full 60000 ms,
// until a start event gives it a start time.
TEST(TimerProjection, ResumeOfAnIdleTimerRunsWithoutAStartTime) {
    TimerProjection p = one_timer({{"timer.resumed", 100}});
    const Timer& t = p.timers().at("t");
    EXPECT_EQ(t.status, TimerStatus::Running);
    EXPECT_FALSE(t.started_at_ms);
    EXPECT_EQ(timer_elapsed_ms(t, kMax), 0);
    EXPECT_TRUE(p.tick_timers(kMax).empty());
    EXPECT_EQ(p.timers().at("t").status, TimerStatus::Running);
    EXPECT_EQ(p.timers().at("t").remaining_ms, 60000);
}

// A start discards the previous run whatever state it was in. In the last case the old run had
// 2000 ms of pause; if that total were kept, the remaining time at 130000 would be 32000 instead
// of 30000.
TEST(TimerProjection, StartingAgainRestartsFromZero) {
    struct Case {
        std::string_view name;
        TimerProjection p;
    };
    Case cases[] = {
        {"paused", one_timer({{"timer.started", 0}, {"timer.paused", 10000}})},
        {"completed", one_timer({{"timer.started", 0}, {"timer.completed", 70000}})},
        {"resumed after a pause",
         one_timer({{"timer.started", 0}, {"timer.paused", 1000}, {"timer.resumed", 3000}})},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.p.apply_timer_event(timer_ev("timer.started", 100000));
        const Timer& t = c.p.timers().at("t");
        EXPECT_EQ(t.status, TimerStatus::Running);
        EXPECT_EQ(t.started_at_ms, 100000);
        EXPECT_EQ(t.paused_total_ms, 0);
        EXPECT_FALSE(t.paused_at_ms);
        EXPECT_EQ(timer_remaining_ms(t, 100000), 60000);
        EXPECT_EQ(timer_remaining_ms(t, 130000), 30000);
    }
}

TEST(TimerProjection, PausedTimeIsLeftOutOfTheElapsedTime) {
    // Started at 0, paused 10 s later, resumed 5 s after that.
    TimerProjection p = one_timer({{"timer.started", 0}, {"timer.paused", 10000}});
    // While paused, elapsed time is measured to the pause at 10000 and not to the given time, so
    // both reads give 60000 - 10000 = 50000.
    EXPECT_EQ(p.snapshot_timers(12000).at(0).remaining_ms, 50000);
    EXPECT_EQ(p.snapshot_timers(14000).at(0).remaining_ms, 50000);
    p.apply_timer_event(timer_ev("timer.resumed", 15000));
    const Timer& t = p.timers().at("t");
    EXPECT_EQ(t.paused_total_ms, 5000);
    EXPECT_FALSE(t.paused_at_ms);
    EXPECT_EQ(t.status, TimerStatus::Running);
    // Once running again, elapsed time is now minus start minus paused total: 15000 - 0 - 5000 =
    // 10000. The remaining time therefore continues from 50000 with no jump at the moment of the
    // resume.
    EXPECT_EQ(p.snapshot_timers(15000).at(0).remaining_ms, 50000);
    EXPECT_EQ(p.snapshot_timers(16000).at(0).remaining_ms, 49000);

    // A second pause adds to the total.
    p.apply_timer_event(timer_ev("timer.paused", 20000));
    p.apply_timer_event(timer_ev("timer.resumed", 21000));
    EXPECT_EQ(p.timers().at("t").paused_total_ms, 6000);
    // The second pause adds 1000 to the earlier 5000, so elapsed time is 21000 - 6000 = 15000 and
    // 45000 is left.
    EXPECT_EQ(p.snapshot_timers(21000).at(0).remaining_ms, 45000);
}

// Both events bring the displayed time back to the whole duration, limited to zero from below, so
// -5 is shown as 0. The pause before them makes sure there is a partly used run to be replaced.
TEST(TimerProjection, ResetAndCompletedShowTheFullDuration) {
    struct Case {
        std::string_view name;
        std::int64_t duration_ms;
        std::string_view last_kind;
        TimerStatus status;
        std::int64_t remaining_ms;
    };
    const Case cases[] = {
        {"completed", 60000, "timer.completed", TimerStatus::Completed, 60000},
        {"reset", 60000, "timer.reset", TimerStatus::Idle, 60000},
        {"completed, negative duration", -5, "timer.completed", TimerStatus::Completed, 0},
        {"reset, zero duration", 0, "timer.reset", TimerStatus::Idle, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TimerProjection p;
        p.apply_timer_event(
            make_event("timer.created",
                       R"({"id":"t","duration_ms":)" + std::to_string(c.duration_ms) + "}", 0));
        p.apply_timer_event(timer_ev("timer.started", 0));
        p.apply_timer_event(timer_ev("timer.paused", 1000));
        // A paused timer is not completed by a tick, but its remaining time is stored: 59000 for
        // the 60 s cases. The event that follows must not leave that value behind.
        EXPECT_TRUE(p.tick_timers(2000).empty());
        p.apply_timer_event(timer_ev(std::string(c.last_kind), 3000));
        const auto snap = p.snapshot_timers(4000);
        ASSERT_EQ(snap.size(), 1u);
        EXPECT_EQ(snap[0].status, c.status);
        EXPECT_EQ(snap[0].remaining_ms, c.remaining_ms);
        // Neither an idle nor a completed timer can run out, so even the latest possible time
        // reports nothing, and the stored remaining time still agrees with the snapshot.
        EXPECT_TRUE(p.tick_timers(kMax).empty());
        EXPECT_EQ(p.timers().at("t").remaining_ms, c.remaining_ms);
    }
    // A reset also clears the run; completion keeps it.
    TimerProjection p = one_timer({{"timer.started", 0}, {"timer.paused", 10}});
    p.apply_timer_event(timer_ev("timer.reset", 20));
    EXPECT_FALSE(p.timers().at("t").started_at_ms);
    EXPECT_FALSE(p.timers().at("t").paused_at_ms);
    EXPECT_EQ(p.timers().at("t").paused_total_ms, 0);
    p = one_timer({{"timer.started", 0}, {"timer.paused", 10}, {"timer.completed", 20}});
    // Comparing the optional with 0 requires a value to be present, so a start time that had been
    // cleared would fail here and not pass as zero.
    EXPECT_EQ(p.timers().at("t").started_at_ms, 0);
    EXPECT_EQ(p.timers().at("t").paused_at_ms, 10);
}

TEST(TimerProjection, DeletedRemovesTheTimer) {
    TimerProjection p = one_timer({{"timer.started", 0}});
    p.apply_timer_event(timer_ev("timer.deleted", 10));
    EXPECT_TRUE(p.timers().empty());
    EXPECT_TRUE(p.tick_timers(kMax).empty());
}

// ---- timers: snapshot and tick -------------------------------------------------------------

TEST(TimerProjection, SnapshotPastTheEndLeavesTheStoredTimerRunning) {
    TimerProjection p = one_timer({{"timer.started", 0}});
    // At exactly 60000 the snapshot already reports the timer as completed, but only in the
    // returned copy. The stored record keeps its status and its 60000 ms until a tick makes the
    // change.
    const auto snap = p.snapshot_timers(60000);
    ASSERT_EQ(snap.size(), 1u);
    EXPECT_EQ(snap[0].remaining_ms, 0);
    EXPECT_EQ(snap[0].status, TimerStatus::Completed);
    EXPECT_EQ(p.timers().at("t").status, TimerStatus::Running);
    EXPECT_EQ(p.timers().at("t").remaining_ms, 60000);

    // The tick is what moves the stored timer to completed, and it returns the id once. The next
    // tick finds it no longer running and returns nothing, so a caller acting on the returned ids
    // sees one completion per run.
    EXPECT_EQ(p.tick_timers(61000), (std::vector<std::string>{"t"}));
    EXPECT_EQ(p.timers().at("t").status, TimerStatus::Completed);
    EXPECT_EQ(p.timers().at("t").remaining_ms, 0);
    EXPECT_TRUE(p.tick_timers(62000).empty());
    // Read back later, the completed timer shows its whole duration.
    EXPECT_EQ(p.snapshot_timers(63000).at(0).remaining_ms, 60000);
}

// Five timers share one tick at 75000 so that each status rule is checked beside the others.
// "done" has used 75000 of 60000, and "zero" has no time to use. "running" started at 30000 and
// has used 45000, leaving 15000; "paused" stopped at 45000 and also keeps 15000. "idle" keeps its
// whole duration.
TEST(TimerProjection, TickStoresRemainingTimeAndCompletesOnlyRunOutTimers) {
    TimerProjection p;
    for (const auto id : {"done", "running", "paused", "idle"}) {
        p.apply_timer_event(make_event(
            "timer.created", R"({"id":")" + std::string(id) + R"(","duration_ms":60000})", 0));
    }
    p.apply_timer_event(make_event("timer.created", R"({"id":"zero","duration_ms":0})", 0));
    for (const auto id : {"done", "paused", "zero"}) {
        p.apply_timer_event(timer_ev("timer.started", 0, id));
    }
    p.apply_timer_event(timer_ev("timer.started", 30000, "running"));
    p.apply_timer_event(timer_ev("timer.paused", 45000, "paused"));

    auto completed = p.tick_timers(75000);
    // Sorting first keeps the test from depending on the order in which the tick returns ids.
    std::sort(completed.begin(), completed.end());
    EXPECT_EQ(completed, (std::vector<std::string>{"done", "zero"}));

    struct Expect {
        std::string_view id;
        TimerStatus status;
        std::int64_t remaining_ms;
    };
    const Expect expected[] = {
        {"done", TimerStatus::Completed, 0},    {"running", TimerStatus::Running, 15000},
        {"paused", TimerStatus::Paused, 15000}, {"idle", TimerStatus::Idle, 60000},
        {"zero", TimerStatus::Completed, 0},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.id);
        const Timer& t = p.timers().at(std::string(e.id));
        EXPECT_EQ(t.status, e.status);
        EXPECT_EQ(t.remaining_ms, e.remaining_ms);
    }
}

// Bytes are compared as unsigned values: capitals come before lower-case letters, a prefix comes
// before the longer name, and the UTF-8 lead byte 0xC3 comes after all ASCII letters. With signed
// bytes the accented name would sort before "Timer".
TEST(TimerProjection, SnapshotSortsByNameByteByByte) {
    TimerProjection p;
    const std::string_view names[] = {"zeta", "alpha", "\xC3\x89tude", "Timer 2", "Timer", ""};
    int n = 0;
    for (const auto name : names) {
        // Ids t0 to t5 follow the order of insertion, which differs from the expected order, so
        // neither insertion order nor id order could pass for a sort by name.
        p.apply_timer_event(make_event(
            "timer.created",
            R"({"id":"t)" + std::to_string(n++) + R"(","name":")" + std::string(name) + "\"}"));
    }
    std::vector<std::string> listed;
    for (const auto& t : p.snapshot_timers(0)) {
        listed.push_back(t.name);
    }
    EXPECT_EQ(listed,
              (std::vector<std::string>{"", "Timer", "Timer 2", "alpha", "zeta", "\xC3\x89tude"}));
}

// ---- timers: elapsed and remaining time ----------------------------------------------------

Timer make_timer(TimerStatus status, std::int64_t duration, std::optional<std::int64_t> started,
                 std::int64_t paused_total = 0, std::optional<std::int64_t> paused_at = {}) {
    // Filling the record directly allows combinations that the event tests do not produce, such as
    // a paused timer without a pause time or a cancelled one.
    Timer t;
    t.id = "t";
    t.status = status;
    t.duration_ms = duration;
    t.started_at_ms = started;
    t.paused_total_ms = paused_total;
    t.paused_at_ms = paused_at;
    return t;
}

// In the first case elapsed time is 4000 - 1000 - 500 = 2500, leaving 7500 of 10000. Missing times
// and a clock before the start give an elapsed time of 0, never a negative one. Running out
// includes the exact end and needs the running status: a paused timer with nothing left is not run
// out, while a running one with duration 0 is, even without a start. Idle, completed and cancelled
// timers ignore their stored times and show the full duration, but not less than zero.
TEST(TimerTime, ElapsedAndRemainingByState) {
    using S = TimerStatus;
    struct Case {
        std::string_view name;
        Timer timer;
        std::int64_t now;
        std::int64_t elapsed;
        std::int64_t remaining;
        bool run_out;
    };
    const Case cases[] = {
        {"running", make_timer(S::Running, 10000, 1000, 500), 4000, 2500, 7500, false},
        {"running exactly at the end", make_timer(S::Running, 10000, 0), 10000, 10000, 0, true},
        {"running, clock before start", make_timer(S::Running, 10000, 5000), 1000, 0, 10000, false},
        {"running without start", make_timer(S::Running, 10000, std::nullopt), 99999, 0, 10000,
         false},
        {"running, non-positive duration", make_timer(S::Running, 0, std::nullopt), 0, 0, 0, true},
        {"paused is frozen", make_timer(S::Paused, 10000, 1000, 500, 4000), 999999, 2500, 7500,
         false},
        {"paused past the end", make_timer(S::Paused, 1000, 0, 0, 5000), 6000, 5000, 0, false},
        {"paused without pause time", make_timer(S::Paused, 10000, 1000), 5000, 0, 10000, false},
        {"paused without start", make_timer(S::Paused, 10000, std::nullopt, 0, 3000), 5000, 0,
         10000, false},
        {"idle with stale times", make_timer(S::Idle, 10000, 0, 0, 1), 5000, 0, 10000, false},
        {"completed", make_timer(S::Completed, 10000, 0), 50000, 0, 10000, false},
        {"cancelled", make_timer(S::Cancelled, 10000, 0), 50000, 0, 10000, false},
        {"completed, negative duration", make_timer(S::Completed, -1, 0), 5, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(timer_elapsed_ms(c.timer, c.now), c.elapsed);
        EXPECT_EQ(timer_remaining_ms(c.timer, c.now), c.remaining);
        EXPECT_EQ(timer_run_out(c.timer, c.now), c.run_out);
    }
}

// Times replayed from the log can hold any 64-bit value; the arithmetic saturates instead of
// overflowing (the sanitizer build traps on a wrapped result).
TEST(TimerTime, ExtremeStoredTimesSaturate) {
    using S = TimerStatus;
    struct Case {
        std::string_view name;
        Timer timer;
        std::int64_t now;
        std::int64_t elapsed;
        std::int64_t remaining;
        bool run_out;
    };
    // Expected values are the exact results brought back into range. From the minimum to the
    // maximum is 2^64 - 1 ms, stored as the maximum. With start and pauses both at the minimum and
    // now at 0, the exact elapsed time is 2^64, also stored as the maximum; a wrapped sum would
    // give 0 and hide that the timer ran out. A duration at the minimum less 10 would underflow,
    // so the remaining time must come out as 0.
    const Case cases[] = {
        {"start at the maximum", make_timer(S::Running, 1000, kMax), 0, 0, 1000, false},
        {"start at the minimum", make_timer(S::Running, 1000, kMin), kMax, kMax, 0, true},
        {"start plus pauses below the minimum", make_timer(S::Running, 1000, kMin, kMin), 0, kMax,
         0, true},
        {"start plus pauses above the maximum", make_timer(S::Running, 1000, 1, kMax), kMin, 0,
         1000, false},
        {"paused across the whole range", make_timer(S::Paused, kMax, kMin, 0, kMax), 0, kMax, 0,
         false},
        {"duration at the minimum", make_timer(S::Running, kMin, 0), 10, 10, 0, true},
        {"duration at the maximum", make_timer(S::Running, kMax, 0), 5, 5, kMax - 5, false},
        {"idle at the minimum duration", make_timer(S::Idle, kMin, kMin, kMin, kMin), kMax, 0, 0,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(timer_elapsed_ms(c.timer, c.now), c.elapsed);
        EXPECT_EQ(timer_remaining_ms(c.timer, c.now), c.remaining);
        EXPECT_EQ(timer_run_out(c.timer, c.now), c.run_out);
    }
}

// The pause from minimum to maximum is too long for 64 bits and is stored as the maximum; adding
// the same pause again must keep it there instead of wrapping to a negative total.
TEST(TimerTime, ReplayedPausesSaturateThePausedTotal) {
    TimerProjection p;
    p.apply_timer_event(
        make_event("timer.created", R"({"id":"t","duration_ms":-9223372036854775808})"));
    p.apply_timer_event(timer_ev("timer.started", kMin));
    p.apply_timer_event(timer_ev("timer.paused", kMin));
    p.apply_timer_event(timer_ev("timer.resumed", kMax));
    EXPECT_EQ(p.timers().at("t").paused_total_ms, kMax);
    p.apply_timer_event(timer_ev("timer.paused", kMin));
    p.apply_timer_event(timer_ev("timer.resumed", kMax));
    EXPECT_EQ(p.timers().at("t").paused_total_ms, kMax);
    // The duration is negative, so nothing remains at any clock value, whatever the saturated
    // times yield as elapsed time.
    for (const std::int64_t now : {kMin, std::int64_t{0}, kMax}) {
        const auto snap = p.snapshot_timers(now);
        EXPECT_EQ(snap.at(0).remaining_ms, 0);
    }
    // The last event was a resume, so the timer is running with nothing left and the tick
    // completes it.
    EXPECT_EQ(p.tick_timers(kMax), (std::vector<std::string>{"t"}));

    // A resume stamped before its pause (the clock went back) shrinks the total.
    TimerProjection q = one_timer({{"timer.started", 0}, {"timer.paused", 5000}});
    q.apply_timer_event(timer_ev("timer.resumed", 2000));
    // The pause counts as 2000 - 5000 = -3000. Subtracting a negative total lengthens the elapsed
    // time, so at 10000 it is 13000 and 47000 of the 60000 is left.
    EXPECT_EQ(q.timers().at("t").paused_total_ms, -3000);
    EXPECT_EQ(q.snapshot_timers(10000).at(0).remaining_ms, 47000);
    // ... and one stamped at the minimum saturates there.
    q.apply_timer_event(timer_ev("timer.paused", kMax));
    q.apply_timer_event(timer_ev("timer.resumed", kMin));
    EXPECT_EQ(q.timers().at("t").paused_total_ms, kMin);
    // Taking away a total at the minimum from 0 exceeds the range, so elapsed time becomes the
    // maximum and the remaining time is limited to 0.
    EXPECT_EQ(q.snapshot_timers(0).at(0).remaining_ms, 0);
}

}  // namespace
}  // namespace orvix
