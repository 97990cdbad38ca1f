// Start-up time and memory of Orvix against a minimal WebKitGTK program.
//
// Both programs are started in turn (Orvix, minimal, then minimal, Orvix, and so on, after one
// uncounted warm-up run of each), each in a fresh temporary home: HOME and the XDG data, config,
// state and runtime directories all point into it, the cache into a temporary one of the
// program's own, so no real user data is touched and Orvix's single-instance lock never meets
// another copy. Everything is measured from outside the programs, so neither needs a hook:
//   - first paint: the time from just before the program's process is created until its window
//     (found by _NET_WM_PID) shows the main page's background colour, rgb(10,11,13), on at least
//     a given share of the sampled pixels. The server's copy of the window is read back each time
//     the Damage extension reports drawing into it (without the extension, every 5 ms). The web
//     view's own ground colour, shown before the page paints, is a different one, so only the
//     page's paint counts;
//   - memory: some seconds after the first paint, when the page is idle, the PSS summed over the
//     program and every process it started (web process, network process, anything else, also
//     the ones orphaned on the way: the benchmark is their subreaper), from smaps_rollup; the
//     private part beside it, which does not move with what else runs on the machine.
// Without a DISPLAY (or with --own-x) it runs its own Xvfb. It ends every process it started,
// also when a run fails or it is interrupted. Prints each run, the medians and the two ratios
// Orvix / minimal against their goals; it never fails on the numbers.
//
// Usage: startup [--orvix PATH] [--minimal PATH] [--runs N] [--warmup N] [--settle SECONDS]
//                [--timeout SECONDS] [--share FRACTION] [--own-x] [--fresh-cache] [--shots DIR]
//                [--profile empty|realistic] [--verbose]
//   --orvix        the program to measure (default: ../app/orvix, else ../orvix, beside this one)
//   --minimal      the yardstick (default: startup-minimal beside this program)
//   --runs         counted runs of each program (default 5)
//   --warmup       uncounted runs of each first (default 1)
//   --settle       seconds between first paint and the memory sample (default 3)
//   --timeout      seconds a program may take to paint (default 60)
//   --share        share of the sampled pixels that must show the page's colour (default 0.05)
//   --own-x        start an Xvfb even when DISPLAY is set
//   --fresh-cache  an empty XDG_CACHE_HOME for every run (by default each program keeps one
//                  temporary cache over its runs, filled by the warm-up: the shader cache of the
//                  software GL, WebKit's own caches, as a user's machine has them)
//   --shots        write what each window showed at its first paint and at the memory sample
//                  into DIR, as N-PROGRAM-paint.ppm and N-PROGRAM-idle.ppm
//   --profile      the data Orvix starts with: "empty" (default, a new data directory: the
//                  first start, with the quick tour and the usage-report question open) or
//                  "realistic" (1,000 notes, 500 tasks, 20 habits logged every day of the last
//                  year, 10 timers, in three workspaces, and the page storage of a returning
//                  user: tour seen, question answered; written once by startup-seed beside
//                  this program, copied into every run)
//   --verbose      also print the share of the page's colour, and more output on failure

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app_config.hpp"
#include "processes.hpp"
#include "profile.hpp"
#include "screen.hpp"

using namespace startup;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr Rgb kPageGround{10, 11, 13};
constexpr int kTolerance = 2;
constexpr double kPollSeconds = 0.005;
constexpr double kStartupGoal = 1.2;
constexpr double kMemoryGoal = 1.2;

struct Options {
    fs::path orvix;
    fs::path minimal;
    fs::path seed;
    int runs = 5;
    int warmup = 1;
    double settle = 3.0;
    double timeout = 60.0;
    double share = 0.05;
    bool own_x = false;
    bool fresh_cache = false;
    fs::path shots;
    bool verbose = false;
    bool realistic = false;
};

struct Program {
    std::string name;
    fs::path path;
};

struct Part {
    std::string name;
    int count = 0;
    std::int64_t pss_kib = 0;
};

struct Measure {
    double window_ms = 0;
    double paint_ms = 0;
    int width = 0;
    int height = 0;
    double share = 0;
    int looks = 0;       // times the window was read back before it showed the page
    double look_ms = 0;  // time those reads took
    std::int64_t pss_kib = 0;
    std::int64_t private_kib = 0;
    std::vector<Part> parts;
};

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

Reaper* g_reaper = nullptr;

void end_everything() noexcept {
    if (g_reaper) g_reaper->end_all(0.5);
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double mib(std::int64_t kib) {
    return static_cast<double>(kib) / 1024.0;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    if (n == 0) return 0;
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

class TempDir {
  public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            (fs::path(base && *base ? base : "/tmp") / "orvix-startup-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary directory");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code error;
        fs::remove_all(path_, error);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Ends whatever a run left, on every way out of it.
struct RunGuard {
    Reaper& reaper;
    ~RunGuard() { reaper.end_all(); }
};

std::string tail_of(const fs::path& log, std::size_t lines) {
    std::ifstream in(log);
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);)
        all.push_back(line);
    std::string text;
    for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i)
        text += "    " + all[i] + "\n";
    return text;
}

std::vector<std::string> run_environment(const std::string& display, const fs::path& home,
                                         const fs::path& cache) {
    const auto dir = [&](const char* name) {
        const fs::path path = home / name;
        fs::create_directories(path);
        return path.string();
    };
    fs::create_directories(cache);
    const std::string runtime = dir("runtime");
    chmod(runtime.c_str(), 0700);
    return environment_with({"DISPLAY=" + display, "GDK_BACKEND=x11", "ORVIX_HOST=gtk",
                             "NO_COLOR=1", "HOME=" + home.string(), "XDG_DATA_HOME=" + dir("data"),
                             "XDG_CONFIG_HOME=" + dir("config"), "XDG_CACHE_HOME=" + cache.string(),
                             "XDG_STATE_HOME=" + dir("state"), "XDG_RUNTIME_DIR=" + runtime},
                            {"WAYLAND_DISPLAY"});
}

Measure measure(const Program& program, const Options& options, Screen& screen, Reaper& reaper,
                const std::string& display, const fs::path& home, const fs::path& cache,
                const fs::path& shots) {
    const auto env = run_environment(display, home, cache);
    const fs::path log = home / "output.log";
    RunGuard guard{reaper};
    Measure result;

    const auto fail = [&](const std::string& what) -> Failure {
        const std::string output = tail_of(log, options.verbose ? 60 : 15);
        return Failure(program.name + ": " + what +
                       (output.empty() ? "" : "; its output ended with:\n" + output));
    };
    const auto check_alive = [&](pid_t pid) {
        int status = 0;
        if (has_ended(pid, status)) throw fail("ended early, " + describe_status(status));
    };

    const auto start = Clock::now();
    const pid_t pid = spawn({program.path.string()}, env, log, SIGKILL);

    // Until the page's colour shows in the program's window. The window is read again each time
    // something was drawn into it (or, without the Damage extension, every few milliseconds).
    unsigned long window = 0;  // none yet
    bool changed = true;
    bool damage = false;  // drawing into the window is reported
    for (int round = 0;; ++round) {
        check_stop();
        check_alive(pid);
        if (ms_since(start) > options.timeout * 1000) {
            throw fail(window ? "its window never showed the page's colour"
                              : "no window of it appeared");
        }
        if (!window) {
            // The window is the program's own, but a launcher might leave it to a child: its
            // descendants are taken into account now and then (that takes a walk over /proc).
            std::vector<pid_t> pids{pid};
            if (round % 20 == 19) {
                const auto more = descendants(pid);
                pids.insert(pids.end(), more.begin(), more.end());
            }
            window = screen.find_window(pids).value_or(0);
            if (window) {
                if (result.window_ms == 0) result.window_ms = ms_since(start);
                damage = screen.watch(window);
                changed = true;
            }
        }
        if (window && changed) {
            const auto before = Clock::now();
            const Look look = screen.look(window, kPageGround, kTolerance);
            result.look_ms += ms_since(before);
            ++result.looks;
            if (look.seen && look.share >= options.share) {
                result.paint_ms = ms_since(start);
                result.width = look.width;
                result.height = look.height;
                result.share = look.share;
                if (!shots.empty()) screen.save(window, shots.string() + "-paint.ppm");
                break;
            }
            if (!look.seen) window = 0;  // unmapped or gone: look for it again
        }
        // Until a window is found, and without reports of drawing, at least every few
        // milliseconds.
        changed = screen.wait_for_change(window && damage ? 0.05 : kPollSeconds);
    }

    screen.unwatch();

    // Idle for a while, then the memory of everything it started.
    const auto painted = Clock::now();
    while (ms_since(painted) < options.settle * 1000) {
        check_stop();
        check_alive(pid);
        nap(0.05);
    }
    if (!shots.empty()) screen.save(window, shots.string() + "-idle.ppm");
    std::map<std::string, Part> parts;
    for (const pid_t each : reaper.started()) {
        const auto memory = memory_of(each);
        if (!memory) continue;
        const std::int64_t pss = memory->pss_kib;
        result.private_kib += memory->private_kib;
        std::string name = process_name(each);
        if (each == pid) name = program.name;
        Part& part = parts[name];
        part.name = name;
        ++part.count;
        part.pss_kib += pss;
        result.pss_kib += pss;
    }
    for (auto& [name, part] : parts)
        result.parts.push_back(part);
    std::sort(result.parts.begin(), result.parts.end(),
              [](const Part& a, const Part& b) { return a.pss_kib > b.pss_kib; });
    return result;
}

void print_run(const std::string& label, const Program& program, const Measure& m, bool verbose) {
    std::printf(
        "%-9s %-8s window %7.1f ms  paint %7.1f ms  %dx%d  PSS %6.1f MiB  private %6.1f MiB",
        label.c_str(), program.name.c_str(), m.window_ms, m.paint_ms, m.width, m.height,
        mib(m.pss_kib), mib(m.private_kib));
    if (verbose) {
        std::printf("  (page colour on %.0f%%; %d reads of %.2f ms)", m.share * 100, m.looks,
                    m.looks ? m.look_ms / m.looks : 0.0);
    }
    std::printf("\n");
    std::string parts;
    for (const Part& part : m.parts) {
        char line[160];
        std::snprintf(
            line, sizeof line, "%s%s%s %.1f", parts.empty() ? "" : ", ", part.name.c_str(),
            part.count > 1 ? (" x" + std::to_string(part.count)).c_str() : "", mib(part.pss_kib));
        parts += line;
    }
    std::printf("%-18s %s\n", "", parts.c_str());
    std::fflush(stdout);
}

// The first three fields of /proc/loadavg: the machine is shared, and the times follow its load.
std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

fs::path beside_self(const std::vector<fs::path>& candidates) {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    const fs::path dir = error ? fs::current_path() : self.parent_path();
    for (const auto& candidate : candidates) {
        const fs::path path = (dir / candidate).lexically_normal();
        if (fs::exists(path, error)) return path;
    }
    return (dir / candidates.front()).lexically_normal();
}

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "startup: %s\nusage: startup [--orvix PATH] [--minimal PATH] [--runs N] "
                 "[--warmup N] [--settle SECONDS] [--timeout SECONDS] [--share FRACTION] "
                 "[--own-x] [--fresh-cache] [--shots DIR] [--profile empty|realistic] "
                 "[--verbose]\n",
                 why);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options options;
    const auto number = [&](int& i) {
        if (i + 1 >= argc) usage((std::string(argv[i]) + " needs a value").c_str());
        char* end = nullptr;
        const double value = std::strtod(argv[++i], &end);
        if (*end != '\0' || value < 0) usage((std::string("bad value ") + argv[i]).c_str());
        return value;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--orvix" || arg == "--minimal" || arg == "--shots") {
            if (i + 1 >= argc) usage((arg + " needs a path").c_str());
            const fs::path path = fs::absolute(argv[++i]);
            if (arg == "--orvix") options.orvix = path;
            if (arg == "--minimal") options.minimal = path;
            if (arg == "--shots") options.shots = path;
        } else if (arg == "--runs") {
            options.runs = std::max(1, static_cast<int>(number(i)));
        } else if (arg == "--warmup") {
            options.warmup = static_cast<int>(number(i));
        } else if (arg == "--settle") {
            options.settle = number(i);
        } else if (arg == "--timeout") {
            options.timeout = std::max(1.0, number(i));
        } else if (arg == "--share") {
            options.share = std::clamp(number(i), 0.0001, 1.0);
        } else if (arg == "--own-x") {
            options.own_x = true;
        } else if (arg == "--fresh-cache") {
            options.fresh_cache = true;
        } else if (arg == "--profile") {
            if (i + 1 >= argc) usage("--profile needs empty or realistic");
            const std::string value = argv[++i];
            if (value != "empty" && value != "realistic") usage(("bad profile " + value).c_str());
            options.realistic = value == "realistic";
        } else if (arg == "--verbose") {
            options.verbose = true;
        } else {
            usage(("unknown argument " + arg).c_str());
        }
    }
    if (options.orvix.empty()) options.orvix = beside_self({"../app/orvix", "../orvix"});
    if (options.minimal.empty()) options.minimal = beside_self({"startup-minimal"});
    options.seed = beside_self({"startup-seed"});
    if (!options.shots.empty()) fs::create_directories(options.shots);
    for (const auto& path : {options.orvix, options.minimal}) {
        if (access(path.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "startup: %s is not an executable program\n", path.c_str());
            std::exit(2);
        }
    }
    return options;
}

// Runs `seed` once to write a returning user's page storage into `webview`, then once more, in
// processes of its own, to read it back from there. An error text when either fails.
std::string seed_page_storage(const fs::path& seed, const fs::path& webview,
                              const std::string& display, const fs::path& top, Reaper& reaper) {
    const fs::path home = top / "seed-home";
    const auto env = run_environment(display, home, home / "cache");
    for (const char* step : {"set", "check"}) {
        const pid_t pid =
            spawn({seed.string(), step, webview.string()}, env, home / "seed.log", SIGKILL);
        int status = 0;
        const auto started = Clock::now();
        while (!has_ended(pid, status)) {
            if (ms_since(started) > 60'000) return std::string("startup-seed ") + step + " hung";
            nap(0.05);
        }
        reaper.end_all(0.5);  // the web processes it left
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            return std::string("startup-seed ") + step + " failed (" + describe_status(status) +
                   "):\n" + tail_of(home / "seed.log", 10);
        }
    }
    return {};
}

void benchmark(const Options& options, Reaper& reaper, const fs::path& top) {
    std::optional<OwnXServer> xserver;
    const char* given = std::getenv("DISPLAY");
    std::string display = given ? given : "";
    if (options.own_x || display.empty()) {
        const int width = std::max(1920, orvix::config::kMainWindow.width + 64);
        const int height = std::max(1080, orvix::config::kMainWindow.height + 64);
        xserver.emplace(top / "xvfb.log", width, height);
        reaper.spare(xserver->pid());
        display = xserver->display();
    }
    Screen screen(display, &end_everything);
    RunGuard guard{reaper};

    const Program orvix{"orvix", options.orvix};
    const Program minimal{"minimal", options.minimal};
    std::printf("start-up and memory, %s against %s\n", orvix.path.c_str(), minimal.path.c_str());
    std::printf("X server %s%s; %d run(s) of each after %d warm-up; memory %.1f s after paint\n",
                screen.description().c_str(), xserver ? " (own Xvfb)" : "", options.runs,
                options.warmup, options.settle);
    std::printf("%ld processors, load average %s\n", sysconf(_SC_NPROCESSORS_ONLN),
                load_average().c_str());
    std::fflush(stdout);

    fs::path profile;
    fs::path webview;
    if (options.realistic) {
        const ProfileSize size;
        profile = top / "profile.db";
        if (const std::string error = write_profile(profile, size); !error.empty()) {
            throw std::runtime_error("the realistic profile could not be written: " + error);
        }
        std::printf(
            "profile realistic: %d notes, %d tasks, %d habits with %d days each, %d timers, "
            "%d workspaces (%.1f MiB)\n",
            size.notes, size.tasks, size.habits, size.habit_days, size.timers, size.workspaces,
            mib(static_cast<std::int64_t>(fs::file_size(profile) / 1024)));
        webview = top / "webview";
        if (const std::string error =
                seed_page_storage(options.seed, webview, display, top, reaper);
            !error.empty()) {
            throw std::runtime_error("the realistic profile's page storage: " + error);
        }
    } else {
        std::printf("profile empty\n");
    }
    std::fflush(stdout);

    int serial = 0;
    const auto one = [&](const Program& program, const std::string& label) {
        const fs::path home = top / ("run-" + std::to_string(++serial) + "-" + program.name);
        if (!profile.empty() && program.name == "orvix") {
            const fs::path data = home / "data" / std::string(orvix::config::kIdentifier);
            fs::create_directories(data);
            fs::copy_file(profile, data / "orvix.db");
            fs::copy(webview, data / "webview", fs::copy_options::recursive);
        }
        // The cache is the program's own across its runs, as on a user's machine, unless every
        // run is to start as on a machine that never ran it.
        const fs::path cache =
            options.fresh_cache ? home / "cache" : top / ("cache-" + program.name);
        const fs::path shots = options.shots.empty()
                                   ? fs::path()
                                   : options.shots / (std::to_string(serial) + "-" + program.name);
        Measure m = measure(program, options, screen, reaper, display, home, cache, shots);
        print_run(label, program, m, options.verbose);
        std::error_code error;
        fs::remove_all(home, error);
        return m;
    };

    for (int i = 0; i < options.warmup; ++i) {
        one(orvix, "warm-up");
        one(minimal, "warm-up");
    }
    std::vector<Measure> of_orvix;
    std::vector<Measure> of_minimal;
    for (int i = 0; i < options.runs; ++i) {
        const std::string label = "run " + std::to_string(i + 1);
        // Orvix first on even runs, second on odd ones, so neither always follows the other.
        if (i % 2 == 0) {
            of_orvix.push_back(one(orvix, label));
            of_minimal.push_back(one(minimal, label));
        } else {
            of_minimal.push_back(one(minimal, label));
            of_orvix.push_back(one(orvix, label));
        }
    }

    // Median, least and most of one figure over the runs.
    struct Spread {
        double median = 0;
        double least = 0;
        double most = 0;
    };
    const auto spread = [](const std::vector<Measure>& all, double (*figure)(const Measure&)) {
        std::vector<double> values;
        for (const auto& m : all)
            values.push_back(figure(m));
        const auto [least, most] = std::minmax_element(values.begin(), values.end());
        return Spread{median(values), *least, *most};
    };
    const auto paint = [](const Measure& m) { return m.paint_ms; };
    const auto pss = [](const Measure& m) { return mib(m.pss_kib); };
    const auto own = [](const Measure& m) { return mib(m.private_kib); };
    std::printf("\nmedians of %d runs (least to most); memory summed over all processes\n",
                options.runs);
    std::printf("%-8s %26s %26s %26s\n", "", "first paint ms", "PSS MiB", "private MiB");
    for (const auto* all : {&of_orvix, &of_minimal}) {
        std::printf("%-8s", all == &of_orvix ? "orvix" : "minimal");
        for (const auto figure : {+paint, +pss, +own}) {
            const Spread s = spread(*all, figure);
            char cell[64];
            std::snprintf(cell, sizeof cell, "%.1f (%.1f to %.1f)", s.median, s.least, s.most);
            std::printf(" %26s", cell);
        }
        std::printf("\n");
    }
    std::printf("load average at the end %s\n", load_average().c_str());
    const auto ratio = [&](double (*figure)(const Measure&)) {
        return spread(of_orvix, figure).median / spread(of_minimal, figure).median;
    };
    const double startup_ratio = ratio(paint);
    const double memory_ratio = ratio(pss);
    std::printf("start-up ratio orvix / minimal %.2f (goal <= %.1f: %s)\n", startup_ratio,
                kStartupGoal, startup_ratio <= kStartupGoal ? "goal met" : "goal not met");
    std::printf("memory ratio   orvix / minimal %.2f (goal <= %.1f: %s); private memory %.2f\n",
                memory_ratio, kMemoryGoal,
                memory_ratio <= kMemoryGoal ? "goal met" : "goal not met", ratio(own));
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    catch_stop_signals();
    int code = 0;
    try {
        const TempDir top;
        Reaper reaper;
        g_reaper = &reaper;
        try {
            benchmark(options, reaper, top.path());
        } catch (const Interrupted&) {
            std::fputs("startup: interrupted\n", stderr);
            code = 130;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "startup: %s\n", e.what());
            code = 1;
        }
        reaper.end_all();
        g_reaper = nullptr;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "startup: %s\n", e.what());
        code = 1;
    }
    return code;
}
