#include "core/fatal.hpp"

#include <errno.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "core/throw_trace.hpp"

namespace orvix {

namespace {

std::atomic<FatalHook> g_hook{&print_fatal_report};

// How many hooks are running on this thread.
thread_local int t_reporting = 0;

void write_all(int fd, const char* data, std::size_t size) noexcept {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// The calling thread's name as the report shows it. Linux gives a new thread the name of the one
// that started it, so a worker still carrying the program's name has none of its own.
std::string thread_name() {
    if (static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid()) return "main";
    char name[64] = {};
    if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0 || name[0] == '\0') {
        return "unnamed";
    }
    // The kernel keeps at most 15 bytes of a name.
    const std::string_view program(program_invocation_short_name);
    if (std::string_view(name) == program.substr(0, 15)) return "unnamed";
    return name;
}

}  // namespace

FatalHook set_fatal_hook(FatalHook hook) noexcept {
    return g_hook.exchange(hook ? hook : &print_fatal_report, std::memory_order_acq_rel);
}

void print_fatal_report(const FatalInfo& info) noexcept {
    try {
        std::string text = "thread '" + thread_name() + "' panicked at " + info.file + ":" +
                           std::to_string(info.line) + ":" + std::to_string(info.column) + ":\n" +
                           info.message + "\n";
        write_all(STDERR_FILENO, text.data(), text.size());
    } catch (...) {
        static constexpr char kFallback[] = "a thread panicked (the report could not be built)\n";
        write_all(STDERR_FILENO, kFallback, sizeof kFallback - 1);
    }
}

namespace {

void report(FatalInfo& info, std::string_view message, const std::source_location& where) noexcept {
    try {
        info.message.assign(message);
        info.file = where.file_name();
    } catch (...) {
        // Out of memory: the report goes out with what could be kept.
    }
    info.line = where.line();
    info.column = where.column();
    const FatalHook hook = t_reporting > 0 ? &print_fatal_report : g_hook.load();
    ++t_reporting;
    hook(info);
    --t_reporting;
}

}  // namespace

void report_fatal(std::string_view message, std::source_location where) noexcept {
    FatalInfo info;
    report(info, message, where);
}

void report_caught(std::string_view message, std::source_location where) noexcept {
    FatalInfo info;
    try {
        const auto frames = caught_exception_trace();
        info.backtrace.assign(frames.begin(), frames.end());
    } catch (...) {
        // Out of memory: the hook takes the stack of the handler instead.
    }
    report(info, message, where);
}

std::string caught_text() noexcept {
    try {
        if (const std::exception_ptr current = std::current_exception()) {
            try {
                std::rethrow_exception(current);
            } catch (const std::exception& e) {
                return e.what();
            } catch (...) {
            }
        }
        return "unknown exception";
    } catch (...) {
        return {};
    }
}

void fatal_exit(std::string_view message, std::source_location where) noexcept {
    report_fatal(message, where);
    std::_Exit(kFatalExitStatus);
}

}  // namespace orvix
