// The live projections, fed event by event as the commands feed them, must end in exactly the
// state that a replay of the stored log rebuilds at the next start.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "core/clock.hpp"
#include "core/json_writer.hpp"
#include "core/records.hpp"
#include "state/log_replay.hpp"
#include "state/log_summary.hpp"
#include "state/projection_set.hpp"
#include "store/events.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"

using namespace orvix;

namespace {

struct Projections : ProjectionSet {
    // Everything the projections hold, in an order that does not depend on hash iteration.
    std::string dump(std::int64_t now, std::string_view today) const {
        std::string out;
        JsonWriter w(out);
        w.begin_array();

        std::map<std::string, std::string> sorted;
        for (const auto& [id, ws] : workspaces.workspaces())
            sorted[id] = to_json(ws);
        for (const auto& [id, text] : sorted)
            w.string(text);
        w.field("active", workspaces.active_id());
        sorted.clear();

        for (const auto& [id, t] : tasks.tasks())
            sorted[id] = to_json(t);
        for (const auto& [id, text] : sorted)
            w.string(text);
        std::map<std::string, std::string> orders;
        for (const auto& [key, list] : tasks.order_by_workspace()) {
            Json ids = Json::array();
            for (const auto& id : list)
                ids.push_back(id);
            orders[key ? "some:" + *key : "none"] = to_json_text(ids);
        }
        for (const auto& [key, text] : orders)
            w.string(key + "=" + text);
        sorted.clear();

        for (const auto& [id, n] : notes.notes())
            sorted[id] = to_json(n);
        for (const auto& [id, text] : sorted)
            w.string(text);
        sorted.clear();

        for (const auto& t : timers.snapshot_timers(now))
            sorted[t.id] = to_json(t);
        for (const auto& [id, text] : sorted)
            w.string(text);
        sorted.clear();

        for (const auto& [id, h] : habits.habits()) {
            sorted[id] = to_json(h) + to_json(habits.compute_habit_stats(id, today));
        }
        for (const auto& [habit_id, days] : habits.entries()) {
            for (const auto& [day, entry] : days)
                sorted["e:" + habit_id + ":" + day] = to_json(habit_entry(habit_id, day, entry));
        }
        for (const auto& [id, text] : sorted)
            w.string(text);
        w.end_array();
        return out;
    }
};

// Random events over small id pools, so that most events hit records that exist, some hit
// records that were deleted or never made, and payloads now and then lack or mistype a field.
class EventSource {
  public:
    explicit EventSource(std::uint64_t seed) : rng_(seed) {}

    std::pair<std::string, Json> next() {
        static const char* kinds[] = {
            "workspace.created", "workspace.activated", "workspace.deleted", "note.saved",
            "note.deleted",      "task.created",        "task.renamed",      "task.deleted",
            "task.completed",    "task.uncompleted",    "task.reordered",    "task.due_set",
            "task.priority_set", "timer.created",       "timer.started",     "timer.paused",
            "timer.resumed",     "timer.reset",         "timer.deleted",     "timer.completed",
            "habit.created",     "habit.updated",       "habit.deleted",     "habit.archived",
            "habit.unarchived",  "habit.logged",        "habit.cleared",     "ai.exchange.recorded",
        };
        const std::string kind = kinds[pick(std::size(kinds))];
        Json p = Json::object();
        const std::string subject = kind.substr(0, kind.find('.'));
        p["id"] = id(subject);
        if (kind == "workspace.created") {
            maybe(p, "name", text());
            maybe(p, "color", "#12ab34");
        } else if (kind == "note.saved") {
            maybe(p, "title", text());
            p["workspace_id"] = optional_id("workspace");
            p["len"] = static_cast<int>(pick(500));
        } else if (kind == "task.created") {
            maybe(p, "title", text());
            maybe(p, "workspace_id", optional_id("workspace"));
            maybe(p, "priority", priority());
            maybe(p, "due_ms", static_cast<std::int64_t>(pick(1000000)));
        } else if (kind == "task.renamed") {
            maybe(p, "title", text());
        } else if (kind == "task.reordered") {
            p.erase("id");
            maybe(p, "workspace_id", optional_id("workspace"));
            Json ids = Json::array();
            for (std::size_t i = 0, n = pick(6); i < n; ++i)
                ids.push_back(id("task"));
            if (pick(8) == 0) ids.push_back(7);
            p["ordered_ids"] = ids;
        } else if (kind == "task.due_set") {
            const auto r = pick(4);
            if (r == 0)
                p["due_ms"] = nullptr;
            else if (r == 1)
                p["due_ms"] = 1.5;
            else if (r == 2)
                p["due_ms"] = static_cast<std::int64_t>(pick(1u << 30));
        } else if (kind == "task.priority_set") {
            p["priority"] = priority();
        } else if (kind == "timer.created") {
            maybe(p, "name", text());
            maybe(p, "color", "#ffffff");
            // Durations from a few milliseconds to an hour, so some timers run out mid-test.
            maybe(p, "duration_ms",
                  static_cast<std::int64_t>(pick(4) == 0 ? pick(30) : pick(3600000)));
            p["workspace_id"] = optional_id("workspace");
            p["task_id"] = optional_id("task");
        } else if (kind == "habit.created") {
            maybe(p, "name", text());
            maybe(p, "kind", pick(2) ? "count" : "bool");
            maybe(p, "target", pick(3) ? Json(static_cast<double>(pick(4))) : Json(nullptr));
            maybe(p, "unit", pick(2) ? "pages" : "");
            p["workspace_id"] = optional_id("workspace");
        } else if (kind == "habit.updated") {
            maybe(p, "name", text());
            maybe(p, "target", pick(3) ? Json(static_cast<double>(pick(4))) : Json(nullptr));
            maybe(p, "unit", pick(2) ? "km" : "");
        } else if (kind == "habit.logged" || kind == "habit.cleared") {
            p.erase("id");
            p["habit_id"] = id("habit");
            p["day"] = day();
            if (kind == "habit.logged") {
                maybe(p, "value", static_cast<double>(pick(5)) / 2.0);
                maybe(p, "skipped", pick(5) == 0);
            }
        } else if (kind == "ai.exchange.recorded") {
            p = Json{{"id", "r"},
                     {"prompt", text()},
                     {"response", text()},
                     {"model", "m"},
                     {"include_context", true}};
        }
        if (pick(40) == 0) p = Json::array();  // a payload that is not an object
        return {kind, std::move(p)};
    }

    bool one_in(std::size_t n) { return pick(n) == 0; }

  private:
    std::size_t pick(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
    }
    std::string id(const std::string& subject) {
        if (pick(30) == 0) return "";
        return subject + "-" + std::to_string(pick(6));
    }
    Json optional_id(const std::string& subject) {
        if (pick(4) == 0) return nullptr;
        if (pick(10) == 0) return "";
        return id(subject);
    }
    std::string text() { return pick(6) == 0 ? "" : "text " + std::to_string(pick(100)); }
    std::string priority() {
        static const char* p[] = {"high", "med", "low", "HIGH", "urgent"};
        return p[pick(5)];
    }
    std::string day() {
        static const char* d[] = {"2024-02-27", "2024-02-28", "2024-02-29", "2024-03-01",
                                  "2024-03-02", "2024-03-03", "bad-day"};
        return d[pick(std::size(d))];
    }
    template <class V>
    void maybe(Json& p, const char* key, V&& value) {
        const auto r = pick(10);
        if (r == 0) return;  // absent
        if (r == 1)
            p[key] = 42;  // of another type
        else
            p[key] = std::forward<V>(value);
    }

    std::mt19937_64 rng_;
};

TEST(ReplayProperty, LiveProjectionsMatchAReplayOfTheLog) {
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        test_support::TempDir dir;
        auto store = open_store(dir.file("orvix.db"));
        ASSERT_TRUE(store);
        ASSERT_TRUE(migrate(**store));

        Projections live;
        EventSource source(seed);
        for (int i = 0; i < 400; ++i) {
            auto [kind, payload] = source.next();
            auto ev = append_event(**store, kind, std::move(payload));
            ASSERT_TRUE(ev) << ev.error().display();
            live.apply(*ev);

            // Now and then the completion tick runs, as the page calls it: due timers are marked
            // completed and one event per completed timer is appended and applied.
            if (source.one_in(15)) {
                for (const auto& id : live.timers.tick_timers()) {
                    auto done = append_event(**store, "timer.completed", Json{{"id", id}});
                    ASSERT_TRUE(done);
                    live.apply(*done);
                }
            }
        }

        // Rebuilt as at start, from views of the stored rows, and from events read whole.
        Projections from_views;
        ASSERT_TRUE(replay_views(**store, [&](const EventView& ev) { from_views.apply(ev); }));
        // As the program starts: only the payloads of the projections' kinds are parsed, and
        // each event is looked at ahead of being applied.
        Projections from_taken;
        ASSERT_TRUE(replay_views(
            **store, &ProjectionSet::takes,
            [&](const EventView& ev, std::size_t ahead) { from_taken.look_ahead(ev, ahead); },
            [&](const EventView& ev) { from_taken.apply(ev); }));
        Projections from_events;
        auto events = replay_all(**store);
        ASSERT_TRUE(events);
        for (const auto& ev : *events)
            from_events.apply(ev);

        const std::int64_t now = now_ms();
        const std::string expected = live.dump(now, "2024-03-02");
        EXPECT_EQ(expected, from_views.dump(now, "2024-03-02"));
        EXPECT_EQ(expected, from_taken.dump(now, "2024-03-02"));
        EXPECT_EQ(expected, from_events.dump(now, "2024-03-02"));
    }
}

// What a log summary says of the days the given events fall on.
std::string summary_dump(const LogSummary& summary, const std::vector<Event>& events) {
    std::map<std::int64_t, std::string> days;
    for (const auto& ev : events) {
        const std::int64_t number = utc_day(ev.ts_ms);
        const LogSummary::Day* day = summary.day(number);
        if (!day) continue;
        std::string text = std::to_string(day->completed_tasks) + " tasks, " +
                           std::to_string(day->completed_timers) + " timers:";
        for (const std::uint32_t timer : day->timers)
            text += " " + std::string(summary.timer_id(timer));
        days[number] = text;
    }
    std::string out = std::to_string(summary.event_count()) + " events";
    for (const auto& [number, text] : days)
        out += "\n" + std::to_string(number) + ": " + text;
    return out;
}

// The replay at start reads on one thread and applies on two; whatever the batches, it must end
// where applying each event as it is read ends: the same projections, the same summary (counts
// of every day, the timers each day's completions name in log order), the same cursor, the same
// rows passed over, and, once more rows are appended, the same rows read on from the cursor.
TEST(ReplayProperty, TheThreadedReplayEndsWhereTheOneByOneReplayEnds) {
    for (std::uint64_t seed = 11; seed <= 14; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        test_support::TempDir dir;
        auto store = open_store(dir.file("orvix.db"));
        ASSERT_TRUE(store);
        ASSERT_TRUE(migrate(**store));
        auto conn = (*store)->connection();
        ASSERT_TRUE(conn);

        EventSource source(seed);
        std::int64_t ts = 1'700'000'000'000;
        const auto fill = [&](int count) {
            for (int i = 0; i < count; ++i) {
                auto [kind, payload] = source.next();
                // Spread over a few days, some events before the epoch, so completions fall on
                // several; now and then a completion of a timer, and a row no reader can read or
                // whose payload is no JSON.
                ts += static_cast<std::int64_t>(source.one_in(20)) * 86'400'000;
                if (source.one_in(60)) ts = -ts;
                const std::string text = to_json_text(payload);
                std::string sql;
                if (source.one_in(9)) {
                    sql = "INSERT INTO events(ts_ms, kind, payload) VALUES (" + std::to_string(ts) +
                          ", 'timer.completed', '{\"id\":\"timer-" + std::to_string(i % 4) +
                          "\"}')";
                } else if (source.one_in(40)) {
                    sql = "INSERT INTO events(ts_ms, kind, payload) VALUES (" + std::to_string(ts) +
                          ", '" + kind + "', CAST(X'7B22696422FF7D' AS TEXT))";
                } else if (source.one_in(40)) {
                    sql = "INSERT INTO events(ts_ms, kind, payload) VALUES ('soon', '" + kind +
                          "', '{}')";
                } else if (source.one_in(40)) {
                    sql = "INSERT INTO events(ts_ms, kind, payload) VALUES (" + std::to_string(ts) +
                          ", '" + kind + "', '{\"id\": ')";
                } else {
                    sql = "INSERT INTO events(ts_ms, kind, payload) VALUES (" + std::to_string(ts) +
                          ", '" + kind + "', '" + text + "')";
                }
                ASSERT_TRUE((*conn)->exec(sql.c_str()));
            }
        };
        fill(700);

        Projections one_by_one;
        LogSummary one_by_one_summary;
        ASSERT_TRUE(read_log(**store, one_by_one_summary.cursor(), &ProjectionSet::takes, nullptr,
                             [&](const EventView& ev) {
                                 one_by_one.apply(ev);
                                 one_by_one_summary.add(ev);
                             }));
        auto events = replay_all(**store);
        ASSERT_TRUE(events);
        const std::int64_t now = now_ms();
        const std::string expected = one_by_one.dump(now, "2024-03-02");
        const std::string expected_summary = summary_dump(one_by_one_summary, *events);

        struct Shape {
            std::size_t batch_rows;
            std::size_t queued_batches;
        };
        const Shape shapes[] = {{1, 1}, {2, 1}, {7, 3}, {64, 2}, {2048, 16}};
        std::vector<std::unique_ptr<LogSummary>> summaries;
        for (const auto& shape : shapes) {
            SCOPED_TRACE("batches of " + std::to_string(shape.batch_rows));
            Projections threaded;
            auto summary = std::make_unique<LogSummary>();
            ASSERT_TRUE(replay_log(**store, threaded, *summary,
                                   ReplayOptions{shape.batch_rows, shape.queued_batches}));
            EXPECT_EQ(expected, threaded.dump(now, "2024-03-02"));
            EXPECT_EQ(expected_summary, summary_dump(*summary, *events));
            EXPECT_EQ(summary->cursor().last_id, one_by_one_summary.cursor().last_id);
            summaries.push_back(std::move(summary));
        }

        // Rows appended later are read on from where the replay left the cursor.
        fill(150);
        ASSERT_TRUE(one_by_one_summary.catch_up(**store));
        events = replay_all(**store);
        ASSERT_TRUE(events);
        for (auto& summary : summaries) {
            ASSERT_TRUE(summary->catch_up(**store));
            EXPECT_EQ(summary_dump(one_by_one_summary, *events), summary_dump(*summary, *events));
        }
    }
}

// Records that tie on every key of a list come out in the order of their ids, whichever order
// they were stored in (a replay and the live projections may store them differently).
TEST(ReplayProperty, TiesInEveryListComeOutByIdWhateverTheStorageOrder) {
    const std::vector<std::string> ids = {"c", "a", "d", "b"};
    const auto fill = [&](bool reversed) {
        auto p = std::make_unique<Projections>();
        std::vector<std::string> order = ids;
        if (reversed) std::reverse(order.begin(), order.end());
        // Every record at the same time, with the same name, priority and order.
        const auto apply = [&](const char* kind, Json payload) {
            p->apply(Event{1, 1000, kind, std::move(payload)});
        };
        for (const auto& id : order) {
            apply("workspace.created", Json{{"id", id}, {"name", "w"}});
            apply("task.created", Json{{"id", "open-" + id}, {"workspace_id", "w"}});
            apply("task.created", Json{{"id", "done-" + id}, {"workspace_id", "w"}});
            apply("task.completed", Json{{"id", "done-" + id}});
            apply("note.saved", Json{{"id", id}, {"title", "n"}});
            apply("timer.created", Json{{"id", id}, {"name", "Timer"}});
            apply("habit.created", Json{{"id", id}, {"name", "h"}});
        }
        // Deleting one and making it again moves records around in the storage.
        apply("task.deleted", Json{{"id", "open-" + order[0]}});
        apply("task.created", Json{{"id", "open-" + order[0]}, {"workspace_id", "w"}});
        apply("note.deleted", Json{{"id", order[1]}});
        apply("note.saved", Json{{"id", order[1]}, {"title", "n"}});
        return p;
    };
    const auto lists = [](const Projections& p) {
        std::vector<std::string> out;
        for (const auto& w : p.workspaces.list_workspaces())
            out.push_back("workspace " + w.id);
        for (const auto& t : p.tasks.list_tasks())
            out.push_back("task " + t.id);
        for (const auto& n : p.notes.note_list())
            out.push_back("note " + n.id);
        for (const auto& t : p.timers.snapshot_timers(5000))
            out.push_back("timer " + t.id);
        for (const auto& h : p.habits.habit_list())
            out.push_back("habit " + h.id);
        return out;
    };
    const std::vector<std::string> expected = {
        "workspace a", "workspace b", "workspace c", "workspace d", "task open-a", "task open-b",
        "task open-c", "task open-d", "task done-a", "task done-b", "task done-c", "task done-d",
        "note a",      "note b",      "note c",      "note d",      "timer a",     "timer b",
        "timer c",     "timer d",     "habit a",     "habit b",     "habit c",     "habit d"};
    EXPECT_EQ(lists(*fill(false)), expected);
    EXPECT_EQ(lists(*fill(true)), expected);
}

}  // namespace
