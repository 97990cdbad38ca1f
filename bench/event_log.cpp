/*
 * Turns one seeded random engine into a stream of made-up events and inserts them as rows of the
 * events table. Generator::next() picks a kind and builds its payload; build_log() serialises that
 * payload, stamps it and binds it to one reused insert statement. The ids of created items collect
 * in the generator's vectors, and later events draw their targets from them, so an item's creation
 * precedes its use. Payloads and time gaps share the engine: one added, removed or moved draw
 * changes what follows it.
 */
#include "event_log.hpp"

#include <sqlite3.h>

#include <cstdio>
#include <iterator>

#include "core/json_writer.hpp"
#include "core/uuid.hpp"

namespace orvix::bench {

namespace {

// Whole words are appended until the drawn length is reached, so the text can pass max_len by up
// to seven characters. With a target of 15, "meeting weekly" has 14, so one more word is added.
std::string words(std::mt19937_64& rng, std::size_t min_len, std::size_t max_len) {
    static const char* vocab[] = {"focus",   "write",  "review",  "plan",   "the",
                                  "draft",   "call",   "email",   "design", "notes",
                                  "sprint",  "read",   "chapter", "fix",    "bug",
                                  "meeting", "weekly", "report",  "budget", "ideas"};
    std::uniform_int_distribution<std::size_t> len(min_len, max_len);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(vocab) - 1);
    const std::size_t target = len(rng);
    std::string out;
    while (out.size() < target) {
        if (!out.empty()) out += ' ';
        out += vocab[pick(rng)];
    }
    return out;
}

}  // namespace

// v must not be empty: size() - 1 would wrap around. The reference points into v and is good only
// until v grows.
const std::string& Generator::any(const std::vector<std::string>& v) {
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
}

// Day stops at 28, so the date exists in every month. d = 400 gives 2025-02-09: 400 / 365 adds one
// year, 35 / 31 one month, 400 % 28 is 8. Dates can repeat: d = 0 and d = 28 both give 2024-01-01.
std::string Generator::day() {
    const int d = std::uniform_int_distribution<int>(0, 729)(rng);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", 2024 + d / 365, 1 + (d % 365) / 31 % 12,
                  1 + d % 28);
    return buf;
}

std::pair<std::string, Json> Generator::next() {
    // The limits below are cumulative, so their order matters: task.completed gets 180 to 259, or
    // 8% of draws.
    const int r = std::uniform_int_distribution<int>(0, 999)(rng);
    // A dozen workspaces at first, then one now and then: people keep few of them.
    if (workspaces.size() < 12 || (r < 1 && rng() % 100 == 0)) {
        // After the twelfth, this takes r = 0 and a second draw of 1 in 100, about one event in
        // 100000.
        workspaces.push_back(new_uuid_v4());
        return {"workspace.created",
                Json{{"id", workspaces.back()}, {"name", words(rng, 5, 20)}, {"color", "#7c9cff"}}};
    }
    if (r < 4) return {"workspace.activated", Json{{"id", any(workspaces)}}};
    if (tasks.empty() || r < 180) {
        tasks.push_back(new_uuid_v4());
        return {"task.created", Json{{"id", tasks.back()},
                                     {"title", words(rng, 15, 70)},
                                     {"workspace_id", any(workspaces)}}};
    }
    if (r < 260) return {"task.completed", Json{{"id", any(tasks)}}};
    if (r < 290) return {"task.uncompleted", Json{{"id", any(tasks)}}};
    if (r < 320) return {"task.renamed", Json{{"id", any(tasks)}, {"title", words(rng, 15, 70)}}};
    if (r < 340) return {"task.priority_set", Json{{"id", any(tasks)}, {"priority", "high"}}};
    if (r < 360) return {"task.due_set", Json{{"id", any(tasks)}, {"due_ms", 1767225600000}}};
    if (r < 370) {
        Json ids = Json::array();
        // The page sends the open tasks of one workspace in their new order.
        for (int i = 0; i < 30; ++i)
            ids.push_back(any(tasks));
        return {"task.reordered", Json{{"workspace_id", any(workspaces)}, {"ordered_ids", ids}}};
    }
    // The id stays in the list, so later events can still name a deleted task.
    if (r < 380) return {"task.deleted", Json{{"id", any(tasks)}}};
    if (notes.empty() || r < 400) {
        notes.push_back(new_uuid_v4());
        return {"note.saved", Json{{"id", notes.back()},
                                   {"title", words(rng, 10, 40)},
                                   {"workspace_id", any(workspaces)},
                                   {"len", 1200}}};
    }
    // Saves an existing note again under the same kind, 160 draws in 1000 against 20 for new
    // notes.
    if (r < 560) {
        return {"note.saved", Json{{"id", any(notes)},
                                   {"title", words(rng, 10, 40)},
                                   {"workspace_id", any(workspaces)},
                                   {"len", 2400}}};
    }
    if (r < 565) return {"note.deleted", Json{{"id", any(notes)}}};
    if (timers.empty() || r < 590) {
        timers.push_back(new_uuid_v4());
        return {"timer.created", Json{{"id", timers.back()},
                                      {"name", words(rng, 5, 20)},
                                      {"duration_ms", 1500000},
                                      {"color", "#7c9cff"},
                                      {"workspace_id", any(workspaces)},
                                      {"task_id", nullptr}}};
    }
    if (r < 650) return {"timer.started", Json{{"id", any(timers)}}};
    if (r < 690) return {"timer.paused", Json{{"id", any(timers)}}};
    if (r < 730) return {"timer.resumed", Json{{"id", any(timers)}}};
    if (r < 750) return {"timer.reset", Json{{"id", any(timers)}}};
    if (r < 790) return {"timer.completed", Json{{"id", any(timers)}}};
    // Once eight exist, r = 790 or 791 creates another one time in 20; otherwise it falls through
    // to habit.logged.
    if (habits.size() < 8 || (r < 792 && rng() % 20 == 0)) {
        habits.push_back(new_uuid_v4());
        return {"habit.created", Json{{"id", habits.back()},
                                      {"name", words(rng, 5, 20)},
                                      {"kind", "count"},
                                      {"target", 3.0},
                                      {"unit", "pages"},
                                      {"color", "#7c9cff"},
                                      {"workspace_id", any(workspaces)}}};
    }
    if (r < 960) {
        return {
            "habit.logged",
            Json{{"habit_id", any(habits)}, {"day", day()}, {"value", 2.5}, {"skipped", false}}};
    }
    if (r < 980) return {"habit.cleared", Json{{"habit_id", any(habits)}, {"day", day()}}};
    if (r < 990) return {"habit.updated", Json{{"id", any(habits)}, {"name", words(rng, 5, 20)}}};
    return {"ai.exchange.recorded", Json{{"id", new_uuid_v4()},
                                         {"prompt", words(rng, 80, 300)},
                                         {"response", words(rng, 400, 2000)},
                                         {"model", "llama3.2:3b"},
                                         {"include_context", true}}};
}

bool build_log(const std::string& path, std::size_t count, std::int64_t start_ms) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
    // The journal mode is set before BEGIN because SQLite cannot switch to WAL inside a
    // transaction.
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO events(ts_ms, kind, payload) VALUES (?1, ?2, ?3)", -1,
                       &stmt, nullptr);
    Generator gen;
    std::int64_t ts = start_ms;
    for (std::size_t i = 0; i < count; ++i) {
        auto [kind, payload] = gen.next();
        const std::string text = to_json_text(payload);
        // The gap is 1 to 60000 ms; kMeanEventGapMs must match its average, since log_commands.cpp
        // uses it to make a log end about now.
        ts += 1 + static_cast<std::int64_t>(gen.rng() % 60000);
        sqlite3_bind_int64(stmt, 1, ts);
        // SQLITE_TRANSIENT makes SQLite copy the text, as kind and text die with this iteration
        // while the statement lives on.
        sqlite3_bind_text(stmt, 2, kind.c_str(), static_cast<int>(kind.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 3, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(stmt) != SQLITE_DONE) return false;
        sqlite3_reset(stmt);
    }
    // Finalized before the close, which SQLite refuses while a statement is outstanding.
    sqlite3_finalize(stmt);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return true;
}

}  // namespace orvix::bench
