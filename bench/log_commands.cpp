// The commands that look across the whole event log against events_recent, which reads only the
// rows it returns, on logs of growing length.
//
// For each length: builds a log of realistic events (event_log.hpp) that ends now, starts the
// application state over it as the program does (the replay at start included, timed), then
// calls each command through the dispatcher as a page would, one event appended before every
// call (as a task click appends one before the window asks again). Prints the median time of
// each command, its ratio to events_recent's, and how each grew from the shortest log to the
// longest; beside each time, the median processor time of the calling thread, which a machine
// shared with other work lengthens less.
//
// Usage: log-commands [--runs N] [events ...]   (default 15 runs, 100000 and 1000000 events)

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "audio/output.hpp"
#include "core/clock.hpp"
#include "event_log.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/history_window_commands.hpp"
#include "state/app_state.hpp"
#include "state/log_summary.hpp"
#include "store/events.hpp"
#include "store/store.hpp"
#include "support/fake_host.hpp"

using namespace orvix;
using Clock = std::chrono::steady_clock;

namespace {

struct Command {
    const char* label;
    const char* name;
    Json args;
};

const std::vector<Command>& commands() {
    static const std::vector<Command> list = {
        {"events_recent", "events_recent", Json::object()},
        {"momentum_snapshot", "momentum_snapshot", Json::object()},
        {"momentum_snapshot 90 days", "momentum_snapshot", Json{{"days", 90}}},
        {"ai_history", "ai_history", Json::object()},
        {"ai_history 200", "ai_history", Json{{"limit", 200}}},
        {"get_runtime_info", "get_runtime_info", Json::object()},
    };
    return list;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Processor time of the calling thread, in milliseconds.
double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A synchronous command answers inside invoke(); the answer is kept to check that it succeeded.
bool call(ipc::Dispatcher& dispatcher, const Command& command, std::string& failure) {
    bool ok = false;
    bool answered = false;
    ipc::Invocation call{command.name, command.args, false, "main",
                         ipc::Resolver(command.name, [&](bool success, std::string json) {
                             answered = true;
                             ok = success;
                             if (!success) failure = std::move(json);
                         })};
    if (!dispatcher.invoke(std::move(call))) failure = "not handled";
    if (!answered && failure.empty()) failure = "no answer";
    return ok;
}

struct Figures {
    std::size_t events = 0;
    // The timer completions of the last 90 days, each of which the 90-day momentum reads a
    // timer's duration for.
    std::size_t window_completions = 0;
    double start_ms = 0;
    std::vector<double> medians;  // one per command, in the order of commands()
    std::vector<double> cpu_medians;
};

// Median times of the commands on a log of `count` events; false when a step failed.
bool measure(std::size_t count, int runs, Figures& out) {
    std::string templ = (std::filesystem::temp_directory_path() / "orvix-bench-XXXXXX").string();
    if (!mkdtemp(templ.data())) return false;
    const std::filesystem::path dir = templ;
    const auto data = dir / "data";
    std::filesystem::create_directories(data);
    const std::string path = (data / kDatabaseFileName).string();
    {
        auto store = open_store(path);
        if (!store || !migrate(**store)) {
            std::fprintf(stderr, "cannot open the store at %s\n", path.c_str());
            return false;
        }
    }
    std::printf("building a log of %zu events ...\n", count);
    std::fflush(stdout);
    // The log ends about now: the last days hold their share of completions.
    const std::int64_t start = now_ms() - static_cast<std::int64_t>(count) * bench::kMeanEventGapMs;
    if (!bench::build_log(path, count, start)) {
        std::fprintf(stderr, "building the log failed\n");
        return false;
    }

    bool ok = true;
    {
        host::FakeHost host(data);
        auto output = std::make_shared<audio::FakeOutput>();
        InitOptions options;
        options.audio.make_backend = [output] {
            return std::make_unique<audio::FakeBackend>(output);
        };
        const auto t0 = Clock::now();
        auto state = init_state(host, options);
        out.start_ms = ms_since(t0);
        if (!state) {
            std::fprintf(stderr, "start failed: %s\n", state.error().display().c_str());
            return false;
        }
        ipc::Dispatcher dispatcher(host);
        ipc::add_history_window_commands(dispatcher);
        dispatcher.register_state(*state);
        dispatcher.open();

        out.events = count;
        {
            const std::int64_t today = utc_day(now_ms());
            (*state)->log->with([&](LogSummary& log) {
                for (std::int64_t day = today - 89; day <= today; ++day) {
                    if (const LogSummary::Day* d = log.day(day)) {
                        out.window_completions += d->timers.size();
                    }
                }
            });
        }
        out.medians.clear();
        out.cpu_medians.clear();
        for (const Command& command : commands()) {
            std::vector<double> times;
            std::vector<double> cpu_times;
            double total = 0;
            // A slow command is given fewer runs: three at least, then until 20 s are spent.
            for (int i = 0; i < runs && (i < 3 || total < 20'000); ++i) {
                if (!append_event(*(*state)->store, "task.completed", Json{{"id", "bench"}})) {
                    std::fprintf(stderr, "append failed\n");
                    ok = false;
                    break;
                }
                std::string failure;
                const double cpu0 = thread_cpu_ms();
                const auto t0 = Clock::now();
                const bool answered = call(dispatcher, command, failure);
                const double ms = ms_since(t0);
                const double cpu_ms = thread_cpu_ms() - cpu0;
                if (!answered) {
                    std::fprintf(stderr, "%s failed: %s\n", command.label, failure.c_str());
                    ok = false;
                    break;
                }
                times.push_back(ms);
                cpu_times.push_back(cpu_ms);
                total += ms;
            }
            if (!ok) break;
            out.medians.push_back(median(times));
            out.cpu_medians.push_back(median(cpu_times));
        }
    }
    std::filesystem::remove_all(dir);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 15;
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else {
            sizes.push_back(std::strtoull(argv[i], nullptr, 10));
        }
    }
    if (sizes.empty()) sizes = {100'000, 1'000'000};

    std::vector<Figures> all;
    for (const std::size_t count : sizes) {
        Figures figures;
        if (!measure(count, runs, figures)) return 1;
        all.push_back(figures);
    }

    std::printf("\nmedian of up to %d calls, one event appended before each\n", runs);
    std::printf("%-28s", "command");
    for (const auto& f : all)
        std::printf(" | %9zu ev: ms   cpu ms  x recent", f.events);
    std::printf("\n");
    std::printf("%-28s", "start (replay included)");
    for (const auto& f : all)
        std::printf(" | %16.1f %26s", f.start_ms, "");
    std::printf("\n");
    for (std::size_t c = 0; c < commands().size(); ++c) {
        std::printf("%-28s", commands()[c].label);
        for (const auto& f : all) {
            std::printf(" | %16.3f %8.3f %9.2f", f.medians[c], f.cpu_medians[c],
                        f.medians[c] / f.medians[0]);
        }
        std::printf("\n");
    }
    if (all.size() > 1) {
        const auto& first = all.front();
        const auto& last = all.back();
        std::printf("\ngrowth from %zu to %zu events (%.0fx the events)\n", first.events,
                    last.events,
                    static_cast<double>(last.events) / static_cast<double>(first.events));
        for (std::size_t c = 0; c < commands().size(); ++c) {
            std::printf("%-28s %8.2fx\n", commands()[c].label, last.medians[c] / first.medians[c]);
        }
    }
    // The 90-day momentum reads one timer's duration per completion of the window: its time per
    // completion should not grow with the log.
    std::size_t window = 0;
    for (std::size_t c = 0; c < commands().size(); ++c) {
        if (std::strcmp(commands()[c].label, "momentum_snapshot 90 days") == 0) window = c;
    }
    std::printf("\nmomentum_snapshot 90 days per timer completion of the window\n");
    for (const auto& f : all) {
        std::printf("  %9zu events: %6zu completions, %.3f us each\n", f.events,
                    f.window_completions,
                    f.window_completions == 0
                        ? 0.0
                        : f.medians[window] * 1000.0 / static_cast<double>(f.window_completions));
    }
    if (all.size() > 1 && all.front().window_completions > 0 && all.back().window_completions > 0) {
        const auto per = [&](const Figures& f) {
            return f.medians[window] / static_cast<double>(f.window_completions);
        };
        std::printf("  growth per completion from %zu to %zu events: %.2fx (goal: about 1)\n",
                    all.front().events, all.back().events, per(all.back()) / per(all.front()));
    }
    std::printf("peak RSS %.1f MiB\n", static_cast<double>(peak_rss_kib()) / 1024.0);
    return 0;
}
