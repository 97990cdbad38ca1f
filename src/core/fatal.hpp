#pragma once
// The process-wide reporter of fatal errors. Any part of the program reports a fatal error here
// without knowing who listens: the installed hook receives the message and the place it was
// reported from. Until another is installed, the hook prints the standard report to stderr.

#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace orvix {

struct FatalInfo {
    std::string message;
    std::string file;
    unsigned line = 0;
    unsigned column = 0;
    // Where the fault was raised, when that was taken before the report (the frames of the
    // throw of a caught exception); empty: the reporting thread's own stack is the one to show.
    std::vector<void*> backtrace = {};
};

// Hooks run on the reporting thread and must not throw.
using FatalHook = void (*)(const FatalInfo&);

// Installs `hook` (the standard report when null) and returns the previous one.
FatalHook set_fatal_hook(FatalHook hook) noexcept;

// The standard report: "thread '<name>' panicked at <file>:<line>:<column>:\n<message>\n" on
// stderr, in one write. The main thread is "main"; a thread without a name of its own is
// "unnamed".
void print_fatal_report(const FatalInfo& info) noexcept;

// Hands the message and its place to the installed hook. A fatal error reported while a hook is
// already running on the same thread gets only the standard report.
void report_fatal(std::string_view message,
                  std::source_location where = std::source_location::current()) noexcept;

// For a fault that is caught and contained (the program goes on): called inside the catch
// handler, it reports `message` from the place of the call, with the backtrace of the place that
// threw the exception in hand when that is known.
void report_caught(std::string_view message,
                   std::source_location where = std::source_location::current()) noexcept;

// Inside a catch handler: the text of the exception in hand, "unknown exception" for one that is
// not a std::exception.
std::string caught_text() noexcept;

// Reports, then ends the process at once with exit status 101.
[[noreturn]] void fatal_exit(std::string_view message,
                             std::source_location where = std::source_location::current()) noexcept;

inline constexpr int kFatalExitStatus = 101;

}  // namespace orvix
