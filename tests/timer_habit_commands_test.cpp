/*
 * Runs the timer and habit commands through a dispatcher over a real application state, and
 * compares the JSON answers, the events appended to the store's log and the state held by the
 * projections. Time stands still until a test advances the clock by hand, so remaining times and
 * due moments are exact numbers. Sounds are counted from what the audio thread reports through a
 * callback. SQL triggers make chosen inserts fail, to show what a command does when its write is
 * refused. When a test ends, the event log is replayed into fresh projections and compared with
 * the live ones, so a live change that no stored event explains fails the test.
 */
#include "ipc/timer_habit_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <tuple>

#include "audio/output.hpp"
#include "core/clock.hpp"
#include "core/fields.hpp"
#include "core/log.hpp"
#include "store/events.hpp"
#include "store/queries.hpp"
#include "support/dispatch.hpp"
#include "support/fake_host.hpp"
#include "support/state.hpp"
#include "support/temp_dir.hpp"

using namespace orvix;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace {

// The fixed clock's first reading, in milliseconds. Tests get to later moments through
// `clock.advance`, so their expected values are plain differences and do not depend on this
// number.
constexpr std::int64_t kStart = 1'700'000'000'000;

// What the audio thread carried out, in order.
class AudioLog {
  public:
    // Called by the audio engine as it applies a command, while the test thread may be waiting or
    // counting, hence the lock. Only the tag is kept, as the tests ask how many commands of a kind
    // ran and not what they carried.
    void record(AudioCommand command) {
        std::lock_guard lock(mutex_);
        tags_.push_back(command.tag());
        changed_.notify_all();
    }

    // Waits until the thread has carried out `count` commands of this tag.
    bool wait_for(AudioCommand::Tag tag, std::size_t count) {
        // The condition is tested before the first sleep, so commands recorded before this call
        // count and their missed notifications do no harm. A wake-up for another tag just counts
        // again. After ten seconds the answer is false, so a silent audio thread fails the test
        // instead of hanging it.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
            return static_cast<std::size_t>(std::count(tags_.begin(), tags_.end(), tag)) >= count;
        });
    }

    // A snapshot of this moment. It says something definite only about commands known to have been
    // applied, so wait for a later command first, as `completion_sounds` does.
    std::size_t count(AudioCommand::Tag tag) {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(tags_.begin(), tags_.end(), tag));
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by `mutex_`. Nothing is removed from it, so counts are totals since the state was
    // started and a test's expected sound count grows from check to check.
    std::vector<AudioCommand::Tag> tags_;
};

// A real state over a database of the test's own, a fake host and a fake audio device, with the
// timer and habit bodies registered. After every script the log, replayed into fresh
// projections, must give the timers, habits and tasks the live state holds.
class TimerHabitCommandsTest : public ::testing::Test {
  protected:
    // The callback has to be in the options before the state starts, because the audio engine is
    // set up from them. The bodies and the state are registered before the dispatcher is opened,
    // so that the first command a test sends finds both.
    TimerHabitCommandsTest() : host(dir.path() / "data"), dispatcher(host) {
        auto options = test_support::fake_audio_options(output);
        // The callback holds its own shared pointer to the log and does not capture the fixture,
        // so the log stays alive for as long as the audio engine can call it, whatever order the
        // members are destroyed in.
        auto sounds = audio_log;
        options.audio.on_applied = [sounds](AudioCommand c) { sounds->record(c); };
        state = test_support::start_state(host, std::move(options));
        ipc::add_timer_habit_commands(dispatcher);
        dispatcher.register_state(state);
        dispatcher.open();
    }

    void TearDown() override {
        // Start-up failed and `start_state` has already recorded why; there is no store to replay.
        if (!state) return;
        ProjectionSet replayed;
        // The outcome is asserted because a replay that broke off halfway would leave partial
        // projections, and the comparisons below would then report misleading differences.
        ASSERT_TRUE(replay_views(*state->store, [&](const EventView& e) { replayed.apply(e); }));
        // One moment serves both sides, since the remaining time of a running timer depends on
        // when it is asked for.
        const std::int64_t now = now_ms();
        EXPECT_EQ(timers_text(replayed.timers, now),
                  state->timers->with([&](auto& p) { return timers_text(p, now); }));
        EXPECT_EQ(habits_text(replayed.habits),
                  state->habits->with([&](auto& p) { return habits_text(p); }));
        // Tasks are compared in the order `list_tasks` gives, without sorting, so a difference in
        // order between the replayed and the live list fails too.
        EXPECT_EQ(to_json(replayed.tasks.list_tasks()),
                  state->tasks->with([](auto& p) { return to_json(p.list_tasks()); }));
    }

    // Timers at `now`, ordered by name and then id (equal names keep no fixed order).
    static std::string timers_text(const TimerProjection& p, std::int64_t now) {
        auto timers = p.snapshot_timers(now);
        std::stable_sort(timers.begin(), timers.end(), [](const Timer& a, const Timer& b) {
            return std::tie(a.name, a.id) < std::tie(b.name, b.id);
        });
        return to_json(timers);
    }

    // Every habit with all its entries, by id.
    static std::string habits_text(const HabitProjection& p) {
        auto habits = p.habit_list();
        std::sort(habits.begin(), habits.end(),
                  [](const Habit& a, const Habit& b) { return a.id < b.id; });
        std::string out = to_json(habits);
        // The bounds take in all days under byte-wise comparison: nothing sorts before the empty
        // string, and "\xff" sorts after text that begins with a smaller byte. Odd days such as
        // "xxxxxxxxxx", which one test logs, are therefore compared as well.
        for (const auto& h : habits)
            out += to_json(p.habit_entries_in_range(h.id, "", "\xff"));
        return out;
    }

    // `args` is the whole argument object of the command. Create, update, log and preset commands
    // expect their fields nested under a further "args" key, while timer state changes and both
    // deletes take "id" at the top level.
    Json ok(const std::string& command, Json args = Json::object()) {
        return test_support::expect_ok(dispatcher, command, std::move(args));
    }
    std::string error(const std::string& command, Json args = Json::object()) {
        return test_support::expect_error(dispatcher, command, std::move(args));
    }

    // Reads the complete log from the store at each call, so the sizes before and after a command
    // show how many events it appended.
    std::vector<Event> log() { return *replay_all(*state->store); }
    // Needs a log with at least one event in it.
    Event last_event() { return log().back(); }

    // Needs an active workspace, as the pointer is followed unchecked. The test that deletes the
    // workspace reads the id beforehand.
    std::string active_workspace() {
        return state->workspaces->with([](auto& w) { return w.active_workspace()->id; });
    }

    std::string create_timer(const std::string& name, std::int64_t duration_ms,
                             std::optional<std::string> task = std::nullopt) {
        Json args{{"name", name}, {"duration_ms", duration_ms}};
        // The key is left out when there is no task, so the command sees an absent field and not a
        // null.
        if (task) args["task_id"] = *task;
        return ok("timer_create", {{"args", args}})["id"].get<std::string>();
    }

    // A task as the task commands would leave it: appended, then the stored row applied.
    void add_task(const std::string& id, bool done = false) {
        // Appending writes to the store alone; the live projection has to be handed the event as
        // well, or the comparison in `TearDown` would find the task on the replayed side only. The
        // returned event is used because it carries the stored timestamp.
        auto created = append_event(*state->store, "task.created", Json{{"id", id}, {"title", id}});
        // A failed ASSERT leaves this helper but not the test that called it, which goes on with
        // the failure recorded.
        ASSERT_TRUE(created);
        state->tasks->with([&](auto& p) { p.apply_task_event(*created); });
        if (!done) return;
        auto completed = append_event(*state->store, "task.completed", Json{{"id", id}});
        ASSERT_TRUE(completed);
        state->tasks->with([&](auto& p) { p.apply_task_event(*completed); });
    }

    // The task must exist: `at` throws for an unknown id.
    TaskStatus task_status(const std::string& id) {
        return state->tasks->with([&](auto& p) { return p.tasks().at(id).status; });
    }

    // Makes the database refuse inserts that match `when` (an SQL condition on NEW).
    void refuse(const std::string& table, const std::string& when) {
        // The trigger becomes part of the database's schema, so it also stops inserts made over
        // other connections. RAISE(ABORT) fails the insert and undoes that statement. The trigger
        // is named after the table, so a table can have one refusal at a time: call `allow` before
        // refusing again with another condition.
        auto conn = state->store->connection();
        ASSERT_TRUE(conn);
        const std::string sql = "CREATE TRIGGER refuse_" + table + " BEFORE INSERT ON " + table +
                                " WHEN " + when + " BEGIN SELECT RAISE(ABORT, 'refused'); END;";
        ASSERT_TRUE((*conn)->exec(sql.c_str()));
    }
    void allow(const std::string& table) {
        auto conn = state->store->connection();
        ASSERT_TRUE(conn);
        ASSERT_TRUE((*conn)->exec(("DROP TRIGGER refuse_" + table + ";").c_str()));
    }

    // The completion sounds played so far: every command sent before this call has been
    // carried out once the marker sent here has.
    std::size_t completion_sounds() {
        // `markers` counts the AmbientStop commands sent so far, so the third call waits for the
        // third one to be applied. This relies on commands being applied in the order sent and on
        // nothing else in the test sending AmbientStop, which would end the wait too early. The
        // result is a total for the whole test.
        ++markers;
        state->audio->send(AudioCommand::ambient_stop());
        EXPECT_TRUE(audio_log->wait_for(AudioCommand::Tag::AmbientStop, markers));
        return audio_log->count(AudioCommand::Tag::PlayCompletion);
    }

    // Members are built in this order and destroyed in reverse. The clock is fixed before the
    // state starts and until after it is gone, and the directory exists before the host that is
    // given a path in it and is removed after the host and the state have been released.
    ScopedFixedClock clock{kStart};
    test_support::TempDir dir;
    host::FakeHost host;
    std::shared_ptr<audio::FakeOutput> output = std::make_shared<audio::FakeOutput>();
    std::shared_ptr<AudioLog> audio_log = std::make_shared<AudioLog>();
    std::size_t markers = 0;
    std::shared_ptr<AppState> state;
    ipc::Dispatcher dispatcher;
};

// ---- timers -------------------------------------------------------------------------------

TEST_F(TimerHabitCommandsTest, TimerCreateStoresWhatItWasGivenAndDefaultsTheRest) {
    const std::string active = active_workspace();
    struct Case {
        Json args;
        Json stored;  // the payload less its id
    };
    // Each row gives the arguments and the payload they must lead to. An absent colour or
    // workspace is filled in before the event is stored, so a replay needs neither the default nor
    // the workspace that was active at the time.
    const Case cases[] = {
        {{{"name", "Focus"}, {"duration_ms", 1'500'000}},
         {{"name", "Focus"},
          {"duration_ms", 1'500'000},
          {"color", "#7c9cff"},
          {"workspace_id", active},
          {"task_id", nullptr}}},
        // Nulls count as absent; the name is kept untrimmed.
        {{{"name", "  Deep  "},
          {"duration_ms", 1},
          {"color", nullptr},
          {"workspace_id", nullptr},
          {"task_id", nullptr}},
         {{"name", "  Deep  "},
          {"duration_ms", 1},
          {"color", "#7c9cff"},
          {"workspace_id", active},
          {"task_id", nullptr}}},
        // Empty texts are kept as given; the task is not looked up.
        {{{"name", ""},
          {"duration_ms", 60'000},
          {"color", ""},
          {"workspace_id", ""},
          {"task_id", "no-such-task"}},
         {{"name", ""},
          {"duration_ms", 60'000},
          {"color", ""},
          {"workspace_id", ""},
          {"task_id", "no-such-task"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        const Json timer = ok("timer_create", {{"args", c.args}});
        const std::string id = timer["id"].get<std::string>();
        // The command makes up the id, so only its length can be fixed here. It is copied into the
        // expected payload below.
        EXPECT_EQ(id.size(), 36u);
        EXPECT_EQ(timer["status"], "idle");
        // An idle timer has its whole duration left.
        EXPECT_EQ(timer["remaining_ms"], c.stored["duration_ms"]);
        EXPECT_EQ(timer["name"], c.stored["name"]);
        EXPECT_EQ(timer["color"], c.stored["color"]);
        EXPECT_EQ(timer["workspace_id"], c.stored["workspace_id"]);
        EXPECT_EQ(timer["task_id"], c.stored["task_id"]);
        const Event event = last_event();
        EXPECT_EQ(event.kind, "timer.created");
        // The whole payload is compared, so an extra or missing key fails just like a wrong value.
        Json expected = c.stored;
        expected["id"] = id;
        EXPECT_EQ(event.payload, expected);
    }

    // With no active workspace the timer has none.
    auto deleted = append_event(*state->store, "workspace.deleted", Json{{"id", active}});
    ASSERT_TRUE(deleted);
    // The live projection is given the event by hand, because appending it does not change which
    // workspace the state holds as active.
    state->workspaces->with([&](auto& w) { w.apply_workspace_event(*deleted); });
    EXPECT_EQ(
        ok("timer_create", {{"args", {{"name", "Loose"}, {"duration_ms", 5}}}})["workspace_id"],
        nullptr);
    EXPECT_EQ(last_event().payload["workspace_id"], nullptr);
}

TEST_F(TimerHabitCommandsTest, TimerCreateRefusesADurationBelowOneAndAppendsNothing) {
    // The duration has to be checked before the event is appended. An event stored for a refused
    // timer would make the timer appear at the next replay.
    const std::size_t before = log().size();
    for (const std::int64_t duration :
         {std::int64_t{0}, std::int64_t{-5}, std::numeric_limits<std::int64_t>::min()}) {
        EXPECT_EQ(error("timer_create", {{"args", {{"name", "x"}, {"duration_ms", duration}}}}),
                  "invalid: duration_ms must be > 0");
    }
    EXPECT_EQ(log().size(), before);
    EXPECT_TRUE(ok("timer_list").empty());
}

TEST_F(TimerHabitCommandsTest, StateChangesAnswerTheTimerAsItStandsAtTheCall) {
    const std::string id = create_timer("Focus", 60'000);
    struct Step {
        // The clock moves by this much before the command is sent; the remaining fields describe
        // the event and the answer that must follow.
        std::int64_t advance_ms;
        const char* command;
        const char* kind;
        const char* status;
        std::int64_t remaining_ms;
        std::int64_t paused_total_ms;
    };
    // The steps build on one another. The timer starts with 60,000 ms and runs for 10,000, which
    // leaves 50,000 at the pause. After 5,000 paused it resumes. At the second resume 35,000 have
    // passed since the start, 5,000 of them paused, so 30,000 were used and 30,000 are left;
    // resuming a running timer adds no paused time. The reset returns to the full duration and
    // clears the paused total.
    const Step steps[] = {
        // Pausing an idle timer changes nothing, yet its event is logged.
        {0, "timer_pause", "timer.paused", "idle", 60'000, 0},
        {0, "timer_start", "timer.started", "running", 60'000, 0},
        // No tick in between: the answer is computed at the call, not left from the last tick.
        {10'000, "timer_pause", "timer.paused", "paused", 50'000, 0},
        {5'000, "timer_resume", "timer.resumed", "running", 50'000, 5'000},
        {20'000, "timer_resume", "timer.resumed", "running", 30'000, 5'000},
        {1'000, "timer_reset", "timer.reset", "idle", 60'000, 0},
        {2'000, "timer_start", "timer.started", "running", 60'000, 0},
        // Run out but not yet ticked: the answer shows it completed, the stored timer runs on.
        {61'000, "timer_resume", "timer.resumed", "completed", 0, 0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(s.command) + " after " + std::to_string(s.advance_ms));
        clock.advance(s.advance_ms);
        const Json timer = ok(s.command, {{"id", id}});
        EXPECT_EQ(timer["status"], s.status);
        EXPECT_EQ(timer["remaining_ms"], s.remaining_ms);
        EXPECT_EQ(timer["paused_total_ms"], s.paused_total_ms);
        const Event event = last_event();
        EXPECT_EQ(event.kind, s.kind);
        // The payload names the timer and nothing else. When the change happened is told by the
        // event's own timestamp.
        EXPECT_EQ(event.payload, (Json{{"id", id}}));
    }
    // The start time is the stored event's.
    const auto events = log();
    // The search runs from the end because the timer was started twice, and its start time must be
    // that of the later run.
    const auto started = std::find_if(events.rbegin(), events.rend(),
                                      [](const Event& e) { return e.kind == "timer.started"; });
    EXPECT_EQ(ok("timer_list")[0]["started_at_ms"], started->ts_ms);

    // The timer is now 121,000 ms into a 60,000 ms run. With no tick to complete it, it is still
    // stored as running and can be paused; the remaining time stops at 0 and does not go negative.
    clock.advance(60'000);
    const Json paused_late = ok("timer_pause", {{"id", id}});
    EXPECT_EQ(paused_late["status"], "paused");
    EXPECT_EQ(paused_late["remaining_ms"], 0);
}

TEST_F(TimerHabitCommandsTest, UnknownTimersAreNotFoundAfterTheirEventIsLogged) {
    const std::pair<const char*, const char*> commands[] = {
        {"timer_start", "timer.started"},
        {"timer_pause", "timer.paused"},
        {"timer_resume", "timer.resumed"},
        {"timer_reset", "timer.reset"},
    };
    // The event is appended before the timer is looked up, so the log may hold events for timers
    // that do not exist. A replay has to pass over them, which `TearDown` checks here.
    for (const auto& [command, kind] : commands) {
        SCOPED_TRACE(command);
        EXPECT_EQ(error(command, {{"id", "nope"}}), "not found: nope");
        const Event event = last_event();
        EXPECT_EQ(event.kind, kind);
        EXPECT_EQ(event.payload, (Json{{"id", "nope"}}));
    }
    // Deleting differs from the other commands: an unknown id is answered with null and not with
    // an error, though its event is logged too.
    EXPECT_EQ(ok("timer_delete", {{"id", "nope"}}), nullptr);
    EXPECT_EQ(last_event().kind, "timer.deleted");

    const std::string id = create_timer("Gone", 1000);
    EXPECT_EQ(ok("timer_delete", {{"id", id}}), nullptr);
    EXPECT_TRUE(ok("timer_list").empty());
    // A deleted timer is treated like one that was never created.
    EXPECT_EQ(error("timer_start", {{"id", id}}), "not found: " + id);
}

TEST_F(TimerHabitCommandsTest, TimerListIsSortedByNameWithRemainingTimeAtTheCall) {
    create_timer("alpha", 1000);
    const std::string running = create_timer("Timer 2", 30'000);
    create_timer("Timer", 1000);
    ok("timer_start", {{"id", running}});
    clock.advance(12'000);
    const Json list = ok("timer_list");
    ASSERT_EQ(list.size(), 3u);
    // Names compare by byte, so capital "T" comes before small "a", and "Timer" comes before the
    // longer "Timer 2". The timers were created in another order, so creation order would not
    // pass.
    EXPECT_EQ(list[0]["name"], "Timer");
    EXPECT_EQ(list[1]["name"], "Timer 2");
    EXPECT_EQ(list[1]["remaining_ms"], 18'000);
    EXPECT_EQ(list[2]["name"], "alpha");
}

TEST_F(TimerHabitCommandsTest, ATickWithNothingDueStoresAndPlaysNothing) {
    const std::string idle = create_timer("Idle", 1000);
    const std::string running = create_timer("Long", 60'000);
    ok("timer_start", {{"id", running}});
    // One millisecond short of the end: 60,000 less 59,999 leaves the 1 expected below.
    clock.advance(59'999);
    const std::size_t before = log().size();

    const Json tick = ok("timer_tick");
    EXPECT_EQ(tick["completed"], Json::array());
    ASSERT_EQ(tick["timers"].size(), 2u);
    EXPECT_EQ(tick["timers"][0]["id"], idle);
    EXPECT_EQ(tick["timers"][1]["remaining_ms"], 1);
    EXPECT_EQ(log().size(), before);
    EXPECT_EQ(completion_sounds(), 0u);
}

TEST_F(TimerHabitCommandsTest, ATickCompletesRunOutTimersTheirOpenTasksAndPlaysOneSound) {
    add_task("shared");
    add_task("finished", /*done=*/true);
    // Each timer stands for one case. A and B share an open task, which must be completed once.
    // C's task is already done, D's does not exist and E has none. "Later" is linked to the shared
    // task too but is not due, and its running on does not keep the task open.
    const std::string a = create_timer("A", 10'000, "shared");
    const std::string b = create_timer("B", 5'000, "shared");
    const std::string c = create_timer("C", 10'000, "finished");
    const std::string d = create_timer("D", 10'000, "vanished");
    const std::string e = create_timer("E", 10'000);
    const std::string later = create_timer("Later", 60'000, "shared");
    for (const auto& id : {a, b, c, d, e, later})
        ok("timer_start", {{"id", id}});
    // A, C, D and E have exactly 0 ms left, which counts as run out; B is 5,000 ms overdue;
    // "Later" has 50,000 left.
    clock.advance(10'000);
    const std::size_t before = log().size();

    const Json tick = ok("timer_tick");
    // The order in which timers that are due together complete is left open.
    EXPECT_THAT(tick["completed"].get<std::vector<std::string>>(),
                UnorderedElementsAre(a, b, c, d, e));
    ASSERT_EQ(tick["timers"].size(), 6u);
    for (const auto& timer : tick["timers"]) {
        SCOPED_TRACE(timer.dump());
        const bool done = timer["id"] != later;
        EXPECT_EQ(timer["status"], done ? "completed" : "running");
        // A completed timer reads as its whole duration again.
        EXPECT_EQ(timer["remaining_ms"], done ? timer["duration_ms"].get<std::int64_t>() : 50'000);
    }

    const auto events = log();
    std::vector<std::string> completed_timers;
    std::vector<std::string> completed_tasks;
    // Starts at the old log size, so only the events this tick appended are looked at.
    for (std::size_t i = before; i < events.size(); ++i) {
        const std::string id(*text_field(events[i].payload, "id"));
        if (events[i].kind == "timer.completed") completed_timers.push_back(id);
        if (events[i].kind == "task.completed") completed_tasks.push_back(id);
        EXPECT_EQ(events[i].payload.size(), 1u);
    }
    // Five timers and one task.
    EXPECT_EQ(events.size() - before, 6u);
    EXPECT_THAT(completed_timers, UnorderedElementsAre(a, b, c, d, e));
    // The shared task once, after every timer's event; the done and the missing task untouched.
    EXPECT_THAT(completed_tasks, ElementsAre("shared"));
    EXPECT_EQ(events.back().kind, "task.completed");
    EXPECT_EQ(task_status("shared"), TaskStatus::Done);
    // The completion time is the stored event's timestamp, so a replay arrives at the same value.
    EXPECT_EQ(state->tasks->with([](auto& p) { return *p.tasks().at("shared").completed_ms; }),
              events.back().ts_ms);
    // One sound for the tick, although five timers ran out in it.
    EXPECT_EQ(completion_sounds(), 1u);

    // Nothing is completed twice.
    EXPECT_EQ(ok("timer_tick")["completed"], Json::array());
    EXPECT_EQ(log().size(), events.size());
    EXPECT_EQ(completion_sounds(), 1u);
}

TEST_F(TimerHabitCommandsTest, ATimerWhoseCompletionIsNotStoredRunsOnUntilALaterTick) {
    add_task("linked");
    const std::string refused = create_timer("Refused", 1000, "linked");
    ok("timer_start", {{"id", refused}});
    clock.advance(1000);
    // The condition looks for this timer's id in the payload, so completions of other timers can
    // still be stored while this one is refused.
    refuse("events", "NEW.kind = 'timer.completed' AND NEW.payload LIKE '%" + refused + "%'");

    // At the due time its end is announced once: the sound plays and the failure is logged.
    log::ScopedLogCapture capture;
    // A timer is listed as completed only once its event is stored.
    EXPECT_EQ(ok("timer_tick")["completed"], Json::array());
    const auto warnings = capture.with_message("timer completion not stored");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, log::Level::Warn);
    EXPECT_EQ(warnings[0].target, "orvix_lib::ipc");
    EXPECT_EQ(warnings[0].field("timer"), refused);
    EXPECT_EQ(completion_sounds(), 1u);
    // Back to what the log says: running, and its task still open.
    EXPECT_EQ(state->timers->with([&](auto& p) { return p.timers().at(refused).status; }),
              TimerStatus::Running);
    EXPECT_EQ(task_status("linked"), TaskStatus::Todo);
    EXPECT_NE(log().back().kind, "timer.completed");

    // The later ticks try again quietly: no second warning, no second sound.
    for (int i = 0; i < 5; ++i) {
        // By the last of these ticks the timer is 1,250 ms overdue and has been refused six times
        // in all.
        clock.advance(250);
        EXPECT_EQ(ok("timer_tick")["completed"], Json::array());
    }
    EXPECT_EQ(capture.with_message("timer completion not stored").size(), 1u);
    EXPECT_EQ(completion_sounds(), 1u);

    // Another timer running out meanwhile has its own sound, its retrying one none.
    const std::string stored = create_timer("Stored", 1000);
    ok("timer_start", {{"id", stored}});
    clock.advance(1000);
    EXPECT_EQ(ok("timer_tick")["completed"], Json::array({stored}));
    // The total is now two: one sound when "Refused" first ran out and one for "Stored".
    EXPECT_EQ(completion_sounds(), 2u);
    EXPECT_EQ(capture.with_message("timer completion not stored").size(), 1u);

    // Once it can be written, it completes, with its task, and without a sound of its own.
    allow("events");
    // No time has passed since the last tick. The timer was still stored as running and overdue,
    // so the next tick picks it up without being started again.
    EXPECT_EQ(ok("timer_tick")["completed"], Json::array({refused}));
    EXPECT_EQ(log().back().kind, "task.completed");
    EXPECT_EQ(task_status("linked"), TaskStatus::Done);
    EXPECT_EQ(completion_sounds(), 2u);

    // Started again and refused again, it is a new run: announced again.
    ok("timer_start", {{"id", refused}});
    // The new run is as long as the first, so the timer is due at exactly this moment.
    clock.advance(1000);
    // This time the condition covers completions of all timers. `allow` dropped the earlier
    // trigger, so its name is free again.
    refuse("events", "NEW.kind = 'timer.completed'");
    EXPECT_EQ(ok("timer_tick")["completed"], Json::array());
    EXPECT_EQ(capture.with_message("timer completion not stored").size(), 2u);
    EXPECT_EQ(completion_sounds(), 3u);
    allow("events");

    // A task whose completion is not stored stays open; its timer completes all the same.
    add_task("kept-open");
    const std::string third = create_timer("Third", 1000, "kept-open");
    ok("timer_start", {{"id", third}});
    clock.advance(1000);
    // Timer completions can be stored again and only those of tasks fail, so "Refused", still
    // overdue from its second run, completes in this tick along with "Third".
    refuse("events", "NEW.kind = 'task.completed'");
    EXPECT_THAT(ok("timer_tick")["completed"].get<std::vector<std::string>>(),
                UnorderedElementsAre(refused, third));
    EXPECT_EQ(task_status("kept-open"), TaskStatus::Todo);
    // The refused task event left no trace in the log. The task of "Refused" was completed
    // earlier, so no task event is due for that one.
    EXPECT_EQ(log().back().kind, "timer.completed");
    // The one new sound belongs to "Third"; the second run of "Refused" was announced when it
    // first ran out.
    EXPECT_EQ(completion_sounds(), 4u);
}

TEST_F(TimerHabitCommandsTest, APresetListIsFilteredSortedAndStoredAsText) {
    struct Case {
        std::vector<std::uint32_t> given;
        std::vector<std::uint32_t> stored;
        const char* text;
    };
    // Values from 1 to 1440 are kept, sorted, and freed of repeats. In the first row 0 and 2000
    // are out of range and the second 30 is a repeat, which leaves 5, 30 and 1440. The third row
    // tries 1441, just above the limit, and the largest 32-bit value.
    const Case cases[] = {
        {{30, 0, 5, 30, 2000, 1440}, {5, 30, 1440}, "5,30,1440"},
        {{1}, {1}, "1"},
        {{4294967295u, 1441, 25, 1, 25}, {1, 25}, "1,25"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Json answer = ok("timer_presets_set", {{"args", {{"presets_min", c.given}}}});
        EXPECT_EQ(answer, Json(c.stored));
        // A missing key would read as an empty text here, which equals none of the expected ones.
        EXPECT_EQ(meta_get(*state->store, "timer.presets_min")->value_or(""), c.text);
        EXPECT_EQ(ipc::read_timer_presets(*state->store), c.stored);
    }
    // A list with nothing left after filtering is refused like an empty one, and the last stored
    // list stays in place.
    for (const auto& refused :
         {std::vector<std::uint32_t>{0, 1441}, std::vector<std::uint32_t>{}}) {
        EXPECT_EQ(error("timer_presets_set", {{"args", {{"presets_min", refused}}}}),
                  "invalid: at least one preset required");
    }
    EXPECT_EQ(meta_get(*state->store, "timer.presets_min")->value_or(""), "1,25");

    // A failed write is the command's error, unchanged.
    refuse("meta", "1");
    // Only the prefix is compared, as the rest of the message comes from the database.
    EXPECT_THAT(error("timer_presets_set", {{"args", {{"presets_min", Json::array({10})}}}}),
                ::testing::StartsWith("sqlite: "));
    EXPECT_EQ(meta_get(*state->store, "timer.presets_min")->value_or(""), "1,25");
}

TEST_F(TimerHabitCommandsTest, StoredPresetsAreReadPieceByPieceWithDefaultsAsTheFallback) {
    const std::vector<std::uint32_t> defaults{5, 15, 25, 45, 60};
    // Nothing has been stored yet, so a missing key gives the defaults as well.
    EXPECT_EQ(ipc::read_timer_presets(*state->store), defaults);
    struct Case {
        const char* text;
        std::vector<std::uint32_t> read;
    };
    // Unlike the command, reading neither sorts nor removes repeats. In the first row "x" is no
    // number and -5, 0 and 1500 are out of range, while "+20" is taken as 20, which leaves 15, 20,
    // 15. Spaces around a piece are ignored, but "5 5" is not a number. One bad piece does not
    // spoil the rest; the defaults are used only when no piece is usable.
    const Case cases[] = {
        {"15, x,+20,-5,0,1500,15", {15, 20, 15}},
        {"1440,1", {1440, 1}},
        {" 7 ,\t8\n", {7, 8}},
        {"4294967296,4294967295,60", {60}},
        {"+,++5,5 5,1e2,60", {60}},
        {"", defaults},
        {",,", defaults},
        {"none", defaults},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Written straight to the store, because the command would not save texts like these.
        ASSERT_TRUE(meta_set(*state->store, "timer.presets_min", c.text));
        EXPECT_EQ(ipc::read_timer_presets(*state->store), c.read);
    }
}

// ---- habits -------------------------------------------------------------------------------

TEST_F(TimerHabitCommandsTest, HabitCreateTrimsTheNameAndStoresTheRestAsGiven) {
    const std::string active = active_workspace();
    struct Case {
        Json args;
        Json stored;  // the payload less its id
    };
    // An absent and a null target or unit are both stored as null, while an absent workspace
    // becomes the active one and an empty one stays empty. A target of -0.0 is accepted because it
    // is not less than zero.
    const Case cases[] = {
        {{{"name", "  Read  "}, {"kind", "bool"}},
         {{"name", "Read"},
          {"kind", "bool"},
          {"target", nullptr},
          {"unit", nullptr},
          {"color", "#7c9cff"},
          {"workspace_id", active}}},
        {{{"name", "Pages"},
          {"kind", "count"},
          {"target", 20},
          {"unit", "pages"},
          {"color", "#123456"},
          {"workspace_id", ""}},
         {{"name", "Pages"},
          {"kind", "count"},
          {"target", 20.0},
          {"unit", "pages"},
          {"color", "#123456"},
          {"workspace_id", ""}}},
        {{{"name", "Water"}, {"kind", "amount"}, {"target", -0.0}, {"unit", nullptr}},
         {{"name", "Water"},
          {"kind", "amount"},
          {"target", -0.0},
          {"unit", nullptr},
          {"color", "#7c9cff"},
          {"workspace_id", active}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        // Gives each habit its own creation time, so that a wrong timestamp or a wrong list order
        // would show.
        clock.advance(1000);
        const Json habit = ok("habit_create", {{"args", c.args}});
        const std::string id = habit["id"].get<std::string>();
        EXPECT_EQ(id.size(), 36u);
        EXPECT_EQ(habit["name"], c.stored["name"]);
        EXPECT_EQ(habit["kind"], c.stored["kind"]);
        EXPECT_EQ(habit["color"], c.stored["color"]);
        EXPECT_EQ(habit["workspace_id"], c.stored["workspace_id"]);
        EXPECT_EQ(habit["archived"], false);
        const Event event = last_event();
        EXPECT_EQ(habit["created_ms"], event.ts_ms);
        EXPECT_EQ(event.kind, "habit.created");
        Json expected = c.stored;
        expected["id"] = id;
        EXPECT_EQ(event.payload, expected);
    }
    const Json list = ok("habit_list");
    ASSERT_EQ(list.size(), 3u);
    // Habits are listed in the order they were created; by name, "Pages" would come first.
    EXPECT_EQ(list[0]["name"], "Read");
    EXPECT_EQ(list[1]["target"], 20.0);
    EXPECT_EQ(list[2]["name"], "Water");
}

TEST_F(TimerHabitCommandsTest, HabitCreateChecksNameThenKindThenTarget) {
    struct Case {
        Json args;
        const char* error;
    };
    // Rows with several faults pin down the order of the checks: the second is wrong in all three
    // fields and reports the name, the fourth is wrong in kind and target and reports the kind.
    // The name counts as blank even with the wide space U+3000 in it. The kind must match exactly,
    // with no trimming or change of case, so " bool" is quoted with its space. Even a target as
    // small as -1e-300 is refused.
    const Case cases[] = {
        {{{"name", " \t\u3000"}, {"kind", "bool"}}, "invalid: habit name required"},
        {{{"name", ""}, {"kind", "Bool"}, {"target", -1}}, "invalid: habit name required"},
        {{{"name", "Run"}, {"kind", "Bool"}}, "invalid: unknown habit kind: Bool"},
        {{{"name", "Run"}, {"kind", " bool"}, {"target", -1}},
         "invalid: unknown habit kind:  bool"},
        {{{"name", "Run"}, {"kind", "count"}, {"target", -1}},
         "invalid: habit target must be a finite, non-negative number"},
        {{{"name", "Run"}, {"kind", "amount"}, {"target", -1e-300}},
         "invalid: habit target must be a finite, non-negative number"},
    };
    const std::size_t before = log().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        EXPECT_EQ(error("habit_create", {{"args", c.args}}), c.error);
    }
    EXPECT_EQ(log().size(), before);
}

TEST_F(TimerHabitCommandsTest, HabitUpdateWritesOnlyTheFieldsGiven) {
    const Json created =
        ok("habit_create",
           {{"args", {{"name", "Pages"}, {"kind", "count"}, {"target", 20}, {"unit", "pages"}}}});
    const std::string id = created["id"].get<std::string>();
    struct Case {
        Json args;  // besides the id
        Json payload;
        const char* name;
        Json target;
        Json unit;
        const char* color;
    };
    // The rows build on one another, each starting from the habit the row before left. Null means
    // "not given", so it cannot be used to clear a target or a unit. An empty unit does clear it:
    // the event stores "" and the habit then answers null. An empty colour is stored and answered
    // as it is.
    const Case cases[] = {
        {Json::object(), {{"id", id}}, "Pages", 20.0, "pages", "#7c9cff"},
        {{{"target", nullptr}, {"unit", nullptr}, {"name", nullptr}},
         {{"id", id}},
         "Pages",
         20.0,
         "pages",
         "#7c9cff"},
        {{{"name", "  Chapters "}, {"color", ""}},
         {{"id", id}, {"name", "Chapters"}, {"color", ""}},
         "Chapters",
         20.0,
         "pages",
         ""},
        {{{"target", 0}, {"unit", ""}},
         {{"id", id}, {"target", 0.0}, {"unit", ""}},
         "Chapters",
         0.0,
         nullptr,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        Json args = c.args;
        args["id"] = id;
        const Json habit = ok("habit_update", {{"args", args}});
        EXPECT_EQ(habit["name"], c.name);
        EXPECT_EQ(habit["target"], c.target);
        EXPECT_EQ(habit["unit"], c.unit);
        EXPECT_EQ(habit["color"], c.color);
        const Event event = last_event();
        EXPECT_EQ(event.kind, "habit.updated");
        EXPECT_EQ(event.payload, c.payload);
    }

    // A name that is given but blank is an error, whereas an absent one is left alone. The name is
    // checked before the target, as the second row shows.
    const struct {
        Json args;
        const char* error;
    } failures[] = {
        {{{"id", id}, {"name", "   "}}, "invalid: habit name cannot be empty"},
        {{{"id", id}, {"name", ""}, {"target", -2}}, "invalid: habit name cannot be empty"},
        {{{"id", id}, {"target", -2}},
         "invalid: habit target must be a finite, non-negative number"},
    };
    const std::size_t before = log().size();
    for (const auto& f : failures)
        EXPECT_EQ(error("habit_update", {{"args", f.args}}), f.error);
    EXPECT_EQ(log().size(), before);

    // Valid fields for an unknown habit get as far as the log: the event is appended first and the
    // lookup fails afterwards.
    EXPECT_EQ(error("habit_update", {{"args", {{"id", "ghost"}, {"name", "x"}}}}),
              "not found: ghost");
    EXPECT_EQ(last_event().payload, (Json{{"id", "ghost"}, {"name", "x"}}));
}

TEST_F(TimerHabitCommandsTest, HabitEntriesAreLoggedClearedAndReadByDay) {
    const std::string id =
        ok("habit_create", {{"args", {{"name", "Run"}, {"kind", "amount"}}}})["id"]
            .get<std::string>();

    // Nine, eleven and no characters: the day must be exactly ten bytes long.
    for (const char* day : {"2024-01-5", "2024-01-055", ""}) {
        EXPECT_EQ(error("habit_log", {{"args", {{"habit_id", id}, {"day", day}, {"value", 1}}}}),
                  "invalid: day must be ISO YYYY-MM-DD");
    }
    struct Log {
        const char* day;
        double value;
        bool skipped;
    };
    // The days are logged out of order, and one of them twice, so the reads below show sorting and
    // replacement. The last one sorts after days that begin with a digit and so lies outside the
    // ranges read.
    const Log logs[] = {
        {"2024-01-05", 2.5, false}, {"2024-01-03", 0, true},
        {"2024-01-07", 4, false},   {"2024-01-05", 3, false},  // replaces the first
        {"xxxxxxxxxx", 1, false},                              // any ten bytes pass
    };
    for (const auto& l : logs) {
        // Each entry gets its own time, so `updated_ms` has to come from the entry's own event,
        // also where an earlier entry is replaced.
        clock.advance(1000);
        const Json entry =
            ok("habit_log",
               {{"args",
                 {{"habit_id", id}, {"day", l.day}, {"value", l.value}, {"skipped", l.skipped}}}});
        EXPECT_EQ(entry, (Json{{"habit_id", id},
                               {"day", l.day},
                               {"value", l.value},
                               {"skipped", l.skipped},
                               {"updated_ms", last_event().ts_ms}}));
        EXPECT_EQ(
            last_event().payload,
            (Json{{"habit_id", id}, {"day", l.day}, {"value", l.value}, {"skipped", l.skipped}}));
    }
    // The empty habit id is turned down when the event is applied, after it has been stored. The
    // event therefore stays in the log, and a replay has to turn it down in the same way.
    EXPECT_EQ(
        error("habit_log", {{"args", {{"habit_id", ""}, {"day", "2024-01-05"}, {"value", 1}}}}),
        "invalid: habit log apply failed");
    EXPECT_EQ(last_event().kind, "habit.logged");

    // Collects just the days, in the order the command answers them. Both ends of the range belong
    // to it.
    const auto days = [&](const char* from, const char* to, const std::string& habit) {
        std::vector<std::string> out;
        for (const auto& e :
             ok("habit_entries",
                {{"args", {{"habit_id", habit}, {"from_day", from}, {"to_day", to}}}}))
            out.push_back(e["day"].get<std::string>());
        return out;
    };
    EXPECT_THAT(days("2024-01-01", "2024-01-31", id),
                ElementsAre("2024-01-03", "2024-01-05", "2024-01-07"));
    // No entry exists for the 4th, and a bound need not match one; the 7th is included as the
    // upper end.
    EXPECT_THAT(days("2024-01-04", "2024-01-07", id), ElementsAre("2024-01-05", "2024-01-07"));
    // A reversed range and an unknown habit give an empty list, not an error.
    EXPECT_TRUE(days("2024-01-31", "2024-01-01", id).empty());
    EXPECT_TRUE(days("2024-01-01", "2024-01-31", "unknown").empty());

    // The 5th was logged twice; clearing it removes the day altogether and does not bring the
    // first value back.
    EXPECT_EQ(ok("habit_clear", {{"args", {{"habit_id", id}, {"day", "2024-01-05"}}}}), nullptr);
    EXPECT_EQ(last_event().payload, (Json{{"habit_id", id}, {"day", "2024-01-05"}}));
    EXPECT_THAT(days("2024-01-01", "2024-01-31", id), ElementsAre("2024-01-03", "2024-01-07"));
    // Clearing what is not there is no error.
    EXPECT_EQ(ok("habit_clear", {{"args", {{"habit_id", "ghost"}, {"day", "2024-01-05"}}}}),
              nullptr);
}

TEST_F(TimerHabitCommandsTest, HabitStatsAndDeleteFollowTheHabit) {
    const std::string id =
        ok("habit_create", {{"args", {{"name", "Walk"}, {"kind", "bool"}}}})["id"]
            .get<std::string>();
    // Two days in a row, the second being the `today` passed below, which gives a current streak
    // of 2.
    for (const char* day : {"2024-03-09", "2024-03-10"})
        ok("habit_log", {{"args", {{"habit_id", id}, {"day", day}, {"value", 1}}}});

    // The caller says which day is today, so these days can be chosen without regard to the fixed
    // clock.
    const Json stats = ok("habit_stats", {{"args", {{"habit_id", id}, {"today", "2024-03-10"}}}});
    EXPECT_EQ(stats["habit_id"], id);
    EXPECT_EQ(stats["current_streak"], 2);
    EXPECT_EQ(stats["total_completions"], 2);
    EXPECT_EQ(error("habit_stats", {{"args", {{"habit_id", "zz"}, {"today", "2024-03-10"}}}}),
              "not found: zz");

    EXPECT_EQ(ok("habit_delete", {{"id", id}}), nullptr);
    EXPECT_EQ(last_event().kind, "habit.deleted");
    EXPECT_EQ(last_event().payload, (Json{{"id", id}}));
    EXPECT_TRUE(ok("habit_list").empty());
    // Once deleted, the habit is not found, just like an id that never existed.
    EXPECT_EQ(error("habit_stats", {{"args", {{"habit_id", id}, {"today", "2024-03-10"}}}}),
              "not found: " + id);
    // As with timers, deleting an unknown id is answered with null.
    EXPECT_EQ(ok("habit_delete", {{"id", "ghost"}}), nullptr);
}

}  // namespace
