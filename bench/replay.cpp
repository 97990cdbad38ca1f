// Start-up replay against a bare scan of the same log.
//
// Builds a log of realistic events (event_log.hpp), then times:
//   - a bare scan: every row of the log stepped and every column read, no JSON parsing;
//   - the replay as the program does it at start (log_replay.hpp): every event read, and the
//     payload of each one whose kind a projection takes parsed and handed to the five projections
//     and the log summary, the reading and the applying on three threads;
//   - the same replay on one thread, each event applied as it is read;
//   - the replay's reading thread alone, the rows copied into batches but not applied;
//   - for comparison, the read with every payload parsed into a value of its own and no
//     projection.
// Each is run three times; prints the medians, their ratio and the peak resident set size after
// the replay.
//
// Usage: replay [events] [database path]   (default 1000000 events in a temporary directory; a
// database path that already holds a log is reused as it is, which keeps profiling runs short)

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "event_log.hpp"
#include "state/log_replay.hpp"
#include "state/log_summary.hpp"
#include "state/projection_set.hpp"
#include "store/events.hpp"
#include "store/store.hpp"

using namespace orvix;
using Clock = std::chrono::steady_clock;

namespace {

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
    } else if (std::printf("building a log of %zu events ...\n", count),
               !bench::build_log(path, count)) {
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
    std::vector<double> scan_runs, parse_runs, replay_runs, single_runs, rows_runs;
    std::pair<std::size_t, std::size_t> scanned;
    std::size_t objects = 0;
    std::unique_ptr<ProjectionSet> kept;
    std::unique_ptr<LogSummary> kept_summary;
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

        // The replay's reading thread alone: the rows copied into batches, none applied.
        {
            LogCursor cursor;
            t0 = Clock::now();
            std::unique_ptr<LogRows> spare = std::make_unique<LogRows>();
            auto read = read_log_rows(
                **store, cursor, &ProjectionSet::takes, ReplayOptions{}.batch_rows,
                [&] {
                    auto rows = spare ? std::move(spare) : std::make_unique<LogRows>();
                    rows->clear();
                    return rows;
                },
                [&](std::unique_ptr<LogRows> rows) { spare = std::move(rows); });
            rows_runs.push_back(seconds_since(t0));
            if (!read) return 1;
        }

        kept.reset();
        kept_summary.reset();
        {
            ProjectionSet single;
            LogSummary single_summary;
            t0 = Clock::now();
            auto replayed = read_log(
                **store, single_summary.cursor(), &ProjectionSet::takes,
                [&](const EventView& ev, std::size_t ahead) { single.look_ahead(ev, ahead); },
                [&](const EventView& ev) {
                    single.apply(ev);
                    single_summary.add(ev);
                });
            single_runs.push_back(seconds_since(t0));
            if (!replayed) return 1;
        }

        auto p = std::make_unique<ProjectionSet>();
        auto summary = std::make_unique<LogSummary>();
        t0 = Clock::now();
        auto replayed = replay_log(**store, *p, *summary);
        replay_runs.push_back(seconds_since(t0));
        if (!replayed) {
            std::fprintf(stderr, "replay failed: %s\n", replayed.error().display().c_str());
            return 1;
        }
        kept = std::move(p);
        kept_summary = std::move(summary);
    }
    const auto [rows, bytes] = scanned;
    const double scan_s = median(scan_runs);
    const double parse_s = median(parse_runs);
    const double replay_s = median(replay_runs);
    const double single_s = median(single_runs);
    const auto& [timers, notes, workspaces, tasks, habits] = *kept;

    std::printf("events            %zu (scanned %zu rows, %zu payload bytes)\n",
                kept_summary->event_count(), rows, bytes);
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
    std::printf("reading thread    %.3f s alone (median of %d: %s)\n", median(rows_runs), kRuns,
                runs(rows_runs).c_str());
    std::printf("on one thread     %.3f s (median of %d: %s)\n", single_s, kRuns,
                runs(single_runs).c_str());
    std::printf("ratio             %.2f of the medians (goal <= 2)\n", replay_s / scan_s);
    std::printf("one thread        %.2f of the scan\n", single_s / scan_s);
    std::printf("peak RSS          %.1f MiB\n", static_cast<double>(peak_rss_kib()) / 1024.0);

    store->reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
    return 0;
}
