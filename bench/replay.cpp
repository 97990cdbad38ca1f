// Start-up replay against a bare scan of the same log.
//
// Builds a log of realistic events (task, note, timer, habit and workspace events with payloads
// of the sizes the program writes, plus the occasional long assistant exchange), then times:
//   - a bare scan: every row of the log stepped and every column read, no JSON parsing;
//   - the replay as the program does it at start: every event read, and the payload of each one
//     whose kind a projection takes parsed and handed to the five projections;
//   - for comparison, the read with every payload parsed into a value of its own and no
//     projection.
// Each is run three times; prints the medians, their ratio and the peak resident set size after
// the replay.
//
// Usage: replay [events] [database path]   (default 1000000 events in a temporary directory; a
// database path that already holds a log is reused as it is, which keeps profiling runs short)

#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/json_writer.hpp"
#include "core/uuid.hpp"
#include "state/projection_set.hpp"
#include "store/events.hpp"
#include "store/store.hpp"

using namespace orvix;
using Clock = std::chrono::steady_clock;

namespace {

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

struct Generator {
    std::mt19937_64 rng{42};
    std::vector<std::string> workspaces, tasks, notes, timers, habits;

    const std::string& any(const std::vector<std::string>& v) {
        return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
    }
    std::string day() {
        const int d = std::uniform_int_distribution<int>(0, 729)(rng);
        char buf[32];
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", 2024 + d / 365, 1 + (d % 365) / 31 % 12,
                      1 + d % 28);
        return buf;
    }

    // One event: kind and payload.
    std::pair<std::string, Json> next() {
        const int r = std::uniform_int_distribution<int>(0, 999)(rng);
        // A dozen workspaces at first, then one now and then: people keep few of them.
        if (workspaces.size() < 12 || (r < 1 && rng() % 100 == 0)) {
            workspaces.push_back(new_uuid_v4());
            return {
                "workspace.created",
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
        if (r < 320)
            return {"task.renamed", Json{{"id", any(tasks)}, {"title", words(rng, 15, 70)}}};
        if (r < 340) return {"task.priority_set", Json{{"id", any(tasks)}, {"priority", "high"}}};
        if (r < 360) return {"task.due_set", Json{{"id", any(tasks)}, {"due_ms", 1767225600000}}};
        if (r < 370) {
            Json ids = Json::array();
            // The page sends the open tasks of one workspace in their new order.
            for (int i = 0; i < 30; ++i)
                ids.push_back(any(tasks));
            return {"task.reordered",
                    Json{{"workspace_id", any(workspaces)}, {"ordered_ids", ids}}};
        }
        if (r < 380) return {"task.deleted", Json{{"id", any(tasks)}}};
        if (notes.empty() || r < 400) {
            notes.push_back(new_uuid_v4());
            return {"note.saved", Json{{"id", notes.back()},
                                       {"title", words(rng, 10, 40)},
                                       {"workspace_id", any(workspaces)},
                                       {"len", 1200}}};
        }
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
                Json{
                    {"habit_id", any(habits)}, {"day", day()}, {"value", 2.5}, {"skipped", false}}};
        }
        if (r < 980) return {"habit.cleared", Json{{"habit_id", any(habits)}, {"day", day()}}};
        if (r < 990)
            return {"habit.updated", Json{{"id", any(habits)}, {"name", words(rng, 5, 20)}}};
        return {"ai.exchange.recorded", Json{{"id", new_uuid_v4()},
                                             {"prompt", words(rng, 80, 300)},
                                             {"response", words(rng, 400, 2000)},
                                             {"model", "llama3.2:3b"},
                                             {"include_context", true}}};
    }
};

bool build_log(const std::string& path, std::size_t count) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO events(ts_ms, kind, payload) VALUES (?1, ?2, ?3)", -1,
                       &stmt, nullptr);
    Generator gen;
    std::int64_t ts = 1735689600000;
    for (std::size_t i = 0; i < count; ++i) {
        auto [kind, payload] = gen.next();
        const std::string text = to_json_text(payload);
        ts += 1 + static_cast<std::int64_t>(gen.rng() % 60000);
        sqlite3_bind_int64(stmt, 1, ts);
        sqlite3_bind_text(stmt, 2, kind.c_str(), static_cast<int>(kind.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 3, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(stmt) != SQLITE_DONE) return false;
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return true;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    std::filesystem::path dir;
    std::string path;
    if (argc > 2) {
        path = argv[2];
    } else {
        std::string templ =
            (std::filesystem::temp_directory_path() / "orvix-bench-XXXXXX").string();
        if (!mkdtemp(templ.data())) return 1;
        dir = templ;
        path = (dir / "orvix.db").string();
    }

    auto store = open_store(path);
    if (!store || !migrate(**store)) {
        std::fprintf(stderr, "cannot open the store at %s\n", path.c_str());
        return 1;
    }
    auto existing = recent_events(**store, 1);
    if (existing && !existing->empty()) {
        std::printf("reusing the log in %s\n", path.c_str());
    } else if (std::printf("building a log of %zu events ...\n", count), !build_log(path, count)) {
        std::fprintf(stderr, "building the log failed\n");
        return 1;
    }

    // Bare scan: step every row and read every column, as the replay does, without parsing.
    auto scan = [&] {
        auto conn = (*store)->connection();
        auto stmt = (*conn)->prepare("SELECT id, ts_ms, kind, payload FROM events ORDER BY id ASC");
        std::size_t rows = 0, bytes = 0;
        std::int64_t sum = 0;
        while (*stmt->step()) {
            sum += *stmt->column_i64(0) + *stmt->column_i64(1);
            bytes += stmt->column_text(2)->size() + stmt->column_text(3)->size();
            ++rows;
        }
        return std::make_pair(rows, bytes + static_cast<std::size_t>(sum & 1));
    };

    // The machine may be shared: each measurement is taken three times, the scan and the replay
    // side by side in every round so that both see the same load, after one scan that warms the
    // page cache; the medians are compared.
    constexpr int kRuns = 3;
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    scan();
    std::vector<double> scan_runs, parse_runs, replay_runs;
    std::pair<std::size_t, std::size_t> scanned;
    std::size_t objects = 0;
    std::unique_ptr<ProjectionSet> kept;
    StoreResult<std::size_t> replayed = std::size_t{0};
    for (int i = 0; i < kRuns; ++i) {
        auto t0 = Clock::now();
        scanned = scan();
        scan_runs.push_back(seconds_since(t0));

        // The same read with every payload parsed, but no projection: separates parsing from
        // applying.
        objects = 0;
        t0 = Clock::now();
        auto parsed = replay_each(**store, [&](Event&& ev) { objects += ev.payload.is_object(); });
        parse_runs.push_back(seconds_since(t0));
        if (!parsed) return 1;

        kept.reset();
        auto p = std::make_unique<ProjectionSet>();
        t0 = Clock::now();
        replayed = replay_views(
            **store, &ProjectionSet::takes,
            [&](const EventView& ev, std::size_t ahead) { p->look_ahead(ev, ahead); },
            [&](const EventView& ev) { p->apply(ev); });
        replay_runs.push_back(seconds_since(t0));
        if (!replayed) {
            std::fprintf(stderr, "replay failed: %s\n", replayed.error().display().c_str());
            return 1;
        }
        kept = std::move(p);
    }
    const auto [rows, bytes] = scanned;
    const double scan_s = median(scan_runs);
    const double parse_s = median(parse_runs);
    const double replay_s = median(replay_runs);
    const auto& [timers, notes, workspaces, tasks, habits] = *kept;

    std::printf("events            %zu (scanned %zu rows, %zu payload bytes)\n", *replayed, rows,
                bytes);
    std::printf("projections       %zu tasks, %zu notes, %zu timers, %zu habits, %zu workspaces\n",
                tasks.tasks().size(), notes.notes().size(), timers.timers().size(),
                habits.habits().size(), workspaces.workspaces().size());
    const auto runs = [](const std::vector<double>& v) {
        std::string text;
        for (const double s : v)
            text += (text.empty() ? "" : ", ") + std::to_string(s).substr(0, 5);
        return text;
    };
    std::printf("bare scan         %.3f s (median of %d: %s)\n", scan_s, kRuns,
                runs(scan_runs).c_str());
    std::printf("read and parse    %.3f s (%zu objects)\n", parse_s, objects);
    std::printf("replay            %.3f s (median of %d: %s)\n", replay_s, kRuns,
                runs(replay_runs).c_str());
    std::printf("ratio             %.2f of the medians (goal <= 3)\n", replay_s / scan_s);
    std::printf("peak RSS          %.1f MiB\n", static_cast<double>(peak_rss_kib()) / 1024.0);

    store->reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
    return 0;
}
