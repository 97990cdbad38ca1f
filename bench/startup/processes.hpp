#pragma once
// Processes for the start-up benchmark: starting a program with an environment of its own,
// finding everything it started, summing their memory, and ending all of it.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace startup {

// Thrown out of the waiting loops once SIGINT, SIGTERM, SIGHUP or SIGPIPE has arrived.
struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted") {}
};

// Makes SIGINT, SIGTERM, SIGHUP and SIGPIPE (the reader of the output went away) set a flag
// instead of ending the benchmark, so that it can end what it started first.
void catch_stop_signals();
bool stop_requested();
// Throws Interrupted once a stop signal has arrived.
void check_stop();
// Sleeps, and returns early when a signal arrives.
void nap(double seconds);

// "NAME=value" lines for execve: the benchmark's own environment with `set` put in (replacing
// a variable of the same name) and every name in `unset` taken out.
std::vector<std::string> environment_with(const std::vector<std::string>& set,
                                          const std::vector<std::string>& unset);

// Starts `argv` in a process group of its own (a terminal's Ctrl-C reaches the benchmark only)
// with standard input from /dev/null and both outputs appended to `log`. The child gets
// `death_signal` when the benchmark dies. `keep_fd`, when not -1, is handed down as file
// descriptor 3.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::filesystem::path& log, int death_signal, int keep_fd = -1);

// The pids of every live descendant of `root` (children, their children...), `root` excluded.
std::vector<pid_t> descendants(pid_t root);

// argv[0]'s base name, else the kernel's short name; empty once the process is gone.
std::string process_name(pid_t pid);

// A process's memory from /proc/<pid>/smaps_rollup, in KiB. PSS shares each page among every
// process on the machine that maps it, so it moves a little with whatever else runs (another
// WebKit program lowers it); the private part (pages no other process maps) does not.
struct Memory {
    std::int64_t pss_kib = 0;
    std::int64_t private_kib = 0;
};
// Empty when the process is gone or its memory cannot be read.
std::optional<Memory> memory_of(pid_t pid);

// True, with its wait status in `status`, once the child `pid` has ended (it is reaped then).
bool has_ended(pid_t pid, int& status);

// A description of a wait status: "exit status 3", "killed by signal 9".
std::string describe_status(int status);

// Becomes the subreaper of everything the benchmark starts: a program's process that is orphaned
// (a daemon, a helper whose parent died first) comes back to the benchmark instead of init, so
// that it is still counted and still ended. end_all() ends every descendant but the spared one
// and its own descendants (the X server); the destructor does it too.
class Reaper {
  public:
    Reaper();
    ~Reaper();
    Reaper(const Reaper&) = delete;
    Reaper& operator=(const Reaper&) = delete;

    void spare(pid_t pid) { spared_ = pid; }
    // Every live descendant of the benchmark but the spared tree.
    std::vector<pid_t> started() const;
    // SIGTERM to all of them, SIGKILL to what is left after `grace` seconds, until none is left
    // and every child is reaped. Safe to call at any time, also from a fatal error handler.
    void end_all(double grace = 2.0) noexcept;
    // Reaps every child but the spared one that has ended, without blocking.
    void reap_ended() noexcept;

  private:
    pid_t spared_ = -1;
};

}  // namespace startup
