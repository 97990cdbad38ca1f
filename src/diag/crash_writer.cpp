// Writing crash files, and the hooks that write one for every fatal error.
//
// A crash file is written while the program is failing, perhaps from a terminate handler: the
// writer takes no lock of its own, formats into fixed buffers and goes through plain write(2).
// Only the backtrace symbols and their demangled names need the heap.

#include <cxxabi.h>
#include <errno.h>
#include <execinfo.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <system_error>

#include "core/clock.hpp"
#include "core/throw_trace.hpp"
#include "diag/crash.hpp"
#include "diag/fd.hpp"

namespace orvix::diag {

namespace {

// Sequential writes to one file; after the first failure nothing more is written.
class FileWriter {
  public:
    explicit FileWriter(int fd) : fd_(fd) {}

    void text(std::string_view s) noexcept {
        const char* data = s.data();
        std::size_t size = s.size();
        while (ok_ && size > 0) {
            const ssize_t n = ::write(fd_, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok_ = false;
                return;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }

    template <class Int>
    void number(Int value) noexcept {
        std::array<char, 24> buf{};
        const auto end = std::to_chars(buf.data(), buf.data() + buf.size(), value).ptr;
        text(std::string_view(buf.data(), static_cast<std::size_t>(end - buf.data())));
    }

    // "<file>:<line>:<column>"
    void place(const FatalInfo& info) noexcept {
        text(info.file);
        text(":");
        number(info.line);
        text(":");
        number(info.column);
    }

  private:
    int fd_;
    bool ok_ = true;
};

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

// One frame as backtrace_symbols() gives it, "module(symbol+0x1f) [0x4005d6]", with the symbol
// demangled when it is a C++ name.
void write_frame(FileWriter& out, std::string_view frame) {
    const auto open = frame.find('(');
    const auto close = open == std::string_view::npos ? open : frame.find_first_of("+)", open);
    if (close == std::string_view::npos || close == open + 1) {
        out.text(frame);
        return;
    }
    const std::string mangled(frame.substr(open + 1, close - open - 1));
    int status = 0;
    const std::unique_ptr<char, FreeDeleter> demangled(
        abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status));
    if (status != 0 || !demangled) {
        out.text(frame);
        return;
    }
    out.text(frame.substr(0, open + 1));
    out.text(demangled.get());
    out.text(frame.substr(close));
}

void write_frames(FileWriter& out, void* const* frames, int count) {
    const std::unique_ptr<char*, FreeDeleter> symbols(::backtrace_symbols(frames, count));
    for (int i = 0; i < count; ++i) {
        // Frame numbers right-aligned in four columns.
        for (int width = i < 10 ? 3 : i < 100 ? 2 : 1; width > 0; --width)
            out.text(" ");
        out.number(i);
        out.text(": ");
        if (symbols) {
            write_frame(out, symbols.get()[i]);
        } else {
            std::array<char, 24> buf{};
            const auto end = std::to_chars(buf.data(), buf.data() + buf.size(),
                                           reinterpret_cast<std::uintptr_t>(frames[i]), 16)
                                 .ptr;
            out.text("0x");
            out.text(std::string_view(buf.data(), static_cast<std::size_t>(end - buf.data())));
        }
        out.text("\n");
    }
}

// The frames the report brought (where a caught exception was thrown), else this thread's own.
void write_backtrace(FileWriter& out, const FatalInfo& info) {
    if (!info.backtrace.empty()) {
        write_frames(out, info.backtrace.data(), static_cast<int>(info.backtrace.size()));
        return;
    }
    std::array<void*, 128> frames{};
    const int count = ::backtrace(frames.data(), static_cast<int>(frames.size()));
    write_frames(out, frames.data(), count);
}

void write_content(int fd, const FatalInfo& info, std::int64_t ms) {
    FileWriter out(fd);
    out.text("ts_ms: ");
    out.number(ms);
    out.text("\nwhere: ");
    out.place(info);
    out.text("\nwhat: panicked at ");
    out.place(info);
    if (!info.message.empty()) {
        out.text(":\n");
        out.text(info.message);
    }
    out.text("\n---\n");
    write_backtrace(out, info);
    out.text("\n");
}

// "<ms>.log" in `buf`, NUL-terminated.
const char* crash_file_name(std::array<char, 32>& buf, std::int64_t ms) {
    char* end = std::to_chars(buf.data(), buf.data() + buf.size() - 5, ms).ptr;
    for (const char c : std::string_view(".log"))
        *end++ = c;
    *end = '\0';
    return buf.data();
}

std::atomic<FatalHook> g_chained{nullptr};
std::atomic<bool> g_installed{false};

void write_and_chain(const FatalInfo& info) {
    try {
        (void)write_crash_log(info);
    } catch (...) {
        // Out of memory in the backtrace: the report below still goes out.
    }
    const FatalHook next = g_chained.load(std::memory_order_acquire);
    (next ? next : &print_fatal_report)(info);
}

[[noreturn]] void report_uncaught() noexcept {
    // Shown with the stack of its throw, which the search for a handler may have unwound.
    report_caught(caught_text());
    std::_Exit(kFatalExitStatus);
}

}  // namespace

std::optional<std::string> write_crash_log_in(const std::filesystem::path& dir,
                                              const FatalInfo& info, std::int64_t ms) {
    if (ms < 0) ms = 0;
    UniqueFd dir_fd = open_directory(dir.c_str());
    if (!dir_fd && errno == ENOENT) {
        (void)make_crash_dir(dir);
        dir_fd = open_directory(dir.c_str());
    }
    if (!dir_fd) return std::nullopt;

    for (int step = 0; step < kCrashNameTries; ++step) {
        if (ms > std::numeric_limits<std::int64_t>::max() - step) break;
        const std::int64_t at = ms + step;
        std::array<char, 32> name{};
        int fd = -1;
        do {
            fd = ::openat(dir_fd.get(), crash_file_name(name, at),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return std::nullopt;
        }
        const UniqueFd file(fd);
        write_content(file.get(), info, at);
        return std::string(name.data());
    }
    return std::nullopt;
}

std::optional<std::string> write_crash_log(const FatalInfo& info) {
    return write_crash_log_in(crash_dir(), info, now_ms());
}

void install_crash_hook() {
    if (g_installed.exchange(true, std::memory_order_acq_rel)) return;
    // Worked out now, so that a failing thread never has to.
    (void)crash_dir();
    g_chained.store(set_fatal_hook(&write_and_chain), std::memory_order_release);
    enable_throw_traces();
    std::set_terminate(&report_uncaught);
}

}  // namespace orvix::diag
