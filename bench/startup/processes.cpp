#include "processes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

extern char** environ;

namespace startup {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

volatile sig_atomic_t g_stop = 0;

void on_stop_signal(int) {
    g_stop = 1;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool parse_pid(std::string_view text, pid_t& pid) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    return error == std::errc() && end == text.data() + text.size() && pid > 0;
}

struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    char state = '?';
};

// Every process of /proc with its parent and state, from /proc/<pid>/stat. The short name in that
// line is in parentheses and may hold spaces and parentheses itself, so the fields are read after
// the last ')'.
std::vector<ProcessEntry> processes() {
    std::vector<ProcessEntry> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        ProcessEntry process;
        if (!parse_pid(entry.path().filename().string(), process.pid)) continue;
        const std::string stat = read_file(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size()) continue;
        process.state = stat[close + 2];
        const char* first = stat.data() + close + 4;
        if (std::from_chars(first, stat.data() + stat.size(), process.parent).ec != std::errc())
            continue;
        found.push_back(process);
    }
    return found;
}

// Parent of every live process. Zombies are left out: they hold no memory and can only be reaped.
std::multimap<pid_t, pid_t> children_by_parent() {
    std::multimap<pid_t, pid_t> tree;
    for (const auto& process : processes())
        if (process.state != 'Z' && process.state != 'X') tree.emplace(process.parent, process.pid);
    return tree;
}

// Children of this process, live or ended.
std::vector<pid_t> own_children() {
    std::vector<pid_t> found;
    const pid_t self = getpid();
    for (const auto& process : processes())
        if (process.parent == self) found.push_back(process.pid);
    return found;
}

std::string variable_name(const std::string& entry) {
    return entry.substr(0, entry.find('='));
}

}  // namespace

void catch_stop_signals() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a sleep ends when the signal comes
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        sigaction(signal, &action, nullptr);
}

bool stop_requested() {
    return g_stop != 0;
}

void check_stop() {
    if (stop_requested()) throw Interrupted();
}

void nap(double seconds) {
    if (seconds <= 0) return;
    timespec wait{};
    wait.tv_sec = static_cast<time_t>(seconds);
    wait.tv_nsec = static_cast<long>((seconds - static_cast<double>(wait.tv_sec)) * 1e9);
    nanosleep(&wait, nullptr);
}

std::vector<std::string> environment_with(const std::vector<std::string>& set,
                                          const std::vector<std::string>& unset) {
    std::vector<std::string> names = unset;
    for (const auto& entry : set)
        names.push_back(variable_name(entry));
    std::vector<std::string> env;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text = *entry;
        bool dropped = false;
        for (const auto& name : names)
            dropped = dropped || variable_name(text) == name;
        if (!dropped) env.push_back(text);
    }
    env.insert(env.end(), set.begin(), set.end());
    return env;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const fs::path& log, int death_signal, int keep_fd) {
    if (argv.empty()) throw std::runtime_error("nothing to start");
    // Everything the child needs is made before fork: after it, only system calls.
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> vars;
    for (const auto& var : env)
        vars.push_back(const_cast<char*>(var.c_str()));
    vars.push_back(nullptr);
    const std::string log_path = log.string();
    const pid_t parent = getpid();

    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
    if (pid == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, death_signal);
        if (getppid() != parent) _exit(127);
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (in < 0 || out < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        if (keep_fd >= 0) {
            if (keep_fd == 3) {
                fcntl(3, F_SETFD, 0);
            } else {
                dup2(keep_fd, 3);
            }
        }
        execve(args[0], args.data(), vars.data());
        const char* message = "exec failed\n";
        [[maybe_unused]] const auto written = write(2, message, std::strlen(message));
        _exit(127);
    }
    setpgid(pid, pid);  // also here, so that the group exists before either side goes on
    return pid;
}

std::vector<pid_t> descendants(pid_t root) {
    const auto tree = children_by_parent();
    std::vector<pid_t> found;
    std::vector<pid_t> pending{root};
    while (!pending.empty()) {
        const pid_t parent = pending.back();
        pending.pop_back();
        const auto [first, last] = tree.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            found.push_back(it->second);
            pending.push_back(it->second);
        }
    }
    return found;
}

std::string process_name(pid_t pid) {
    const fs::path dir = fs::path("/proc") / std::to_string(pid);
    std::string argv0 = read_file(dir / "cmdline");
    argv0 = argv0.substr(0, argv0.find('\0'));
    if (!argv0.empty()) return fs::path(argv0).filename().string();
    std::string comm = read_file(dir / "comm");
    while (!comm.empty() && comm.back() == '\n')
        comm.pop_back();
    return comm;
}

std::optional<Memory> memory_of(pid_t pid) {
    std::ifstream in(fs::path("/proc") / std::to_string(pid) / "smaps_rollup");
    Memory memory;
    bool found = false;
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(0, colon);
        std::int64_t kib = 0;
        std::istringstream(line.substr(colon + 1)) >> kib;
        if (key == "Pss") {
            memory.pss_kib = kib;
            found = true;
        } else if (key == "Private_Clean" || key == "Private_Dirty") {
            memory.private_kib += kib;
        }
    }
    if (!found) return std::nullopt;
    return memory;
}

bool has_ended(pid_t pid, int& status) {
    int got = 0;
    const pid_t done = waitpid(pid, &got, WNOHANG);
    if (done != pid) return false;
    status = got;
    return true;
}

std::string describe_status(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const char* name = strsignal(WTERMSIG(status));
        return "killed by signal " + std::to_string(WTERMSIG(status)) +
               (name ? std::string(" (") + name + ")" : std::string());
    }
    return "wait status " + std::to_string(status);
}

Reaper::Reaper() {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        throw std::runtime_error(std::string("cannot become a subreaper: ") + std::strerror(errno));
    }
}

Reaper::~Reaper() {
    end_all();
}

std::vector<pid_t> Reaper::started() const {
    std::vector<pid_t> all = descendants(getpid());
    if (spared_ <= 0) return all;
    std::vector<pid_t> spared = descendants(spared_);
    spared.push_back(spared_);
    std::erase_if(all, [&](pid_t pid) {
        return std::find(spared.begin(), spared.end(), pid) != spared.end();
    });
    return all;
}

void Reaper::reap_ended() noexcept {
    try {
        for (const pid_t pid : own_children()) {
            if (pid == spared_) continue;
            int status = 0;
            waitpid(pid, &status, WNOHANG);
        }
    } catch (...) {
        // Reaping is tidying up: a failure here leaves a zombie at worst.
    }
}

void Reaper::end_all(double grace) noexcept {
    try {
        const auto start = Clock::now();
        for (int round = 0; round < 2000; ++round) {
            reap_ended();
            const auto left = started();
            if (left.empty()) break;
            const double waited = std::chrono::duration<double>(Clock::now() - start).count();
            const bool hard = waited >= grace;
            // Every tenth round, and every one once the grace is over, all of them are signalled
            // again: also the ones that were orphaned meanwhile.
            if (hard || round % 10 == 0) {
                for (const pid_t pid : left)
                    kill(pid, hard ? SIGKILL : SIGTERM);
            }
            nap(0.01);
        }
        reap_ended();
    } catch (...) {
        // Called from destructors and error paths: nothing may escape.
    }
}

}  // namespace startup
