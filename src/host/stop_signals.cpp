// The stop signals: their handler, the thread that hears them, and the hand-over to the loop
// that listens.

#include "host/stop_signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "core/fatal.hpp"
#include "core/log.hpp"

namespace orvix::host {

struct StopSignalListener::Handlers {
    std::function<void(int)> stop;
    std::function<void(int)> stop_now;
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "orvix_lib::host";

// The pipe's end the handler writes the signal's number into; -1 until the signals are caught.
std::atomic<int> wake_end{-1};

// Async-signal-safe: one write of one byte, errno kept.
void on_stop_signal(int number) {
    const int saved = errno;
    const int fd = wake_end.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const auto byte = static_cast<unsigned char>(number);
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

// What the signals' thread shares with the loops. Never destroyed: the thread outlives every
// other object of the process.
struct Watch {
    std::mutex mutex;
    StopSignalListener::Handlers* listening = nullptr;  // calls to it are made under the mutex
    std::uint64_t serial = 0;                           // counts the listeners so far
    StopLimits limits;
    int read_end = -1;
};

Watch& watch() {
    static Watch* const shared = new Watch;
    return *shared;
}

[[noreturn]] void end_now(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

// Should the signals' thread stop hearing them, the signals end the program as they would have
// without it.
void give_signals_back() {
    for (const int number : kStopSignals)
        std::signal(number, SIG_DFL);
}

std::string text_of(int number) {
    return std::to_string(number);
}

// A loop that fails to take the signal still ends in time: the deadline is set.
void hand_over(const std::function<void(int)>& to, int number) {
    try {
        if (to) to(number);
    } catch (...) {
        report_caught("a stop signal was not handed to the loop: " + caught_text());
    }
}

void hear(Watch& shared) {
    // The signals handed to the loop that listens now, and its time to end.
    std::uint64_t handed_to = 0;
    int heard = 0;
    int first = 0;
    std::optional<Clock::time_point> deadline;
    for (;;) {
        int wait_ms = -1;
        if (deadline) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            wait_ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
        }
        pollfd wake{shared.read_end, POLLIN, 0};
        const int ready = ::poll(&wake, 1, wait_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            log::error(kTarget, "stop signals are no longer heard",
                       {{"error", std::strerror(errno)}});
            give_signals_back();
            return;
        }
        if (ready == 0) {
            std::lock_guard lock(shared.mutex);
            if (shared.listening && shared.serial == handed_to) {
                log::warn(kTarget, "the program did not end in time after a signal; it ends now",
                          {{"signal", text_of(first)}});
                end_now(128 + first);
            }
            deadline.reset();  // that loop has ended
            continue;
        }
        unsigned char byte = 0;
        if (::read(shared.read_end, &byte, 1) != 1) continue;
        const int number = byte;

        std::lock_guard lock(shared.mutex);
        if (!shared.listening) {
            // No loop runs, so no page holds an edit to save.
            log::info(kTarget, "stopping on a signal", {{"signal", text_of(number)}});
            end_now(0);
        }
        if (shared.serial != handed_to) {
            handed_to = shared.serial;
            heard = 0;
        }
        const auto now = Clock::now();
        if (++heard == 1) {
            log::info(kTarget, "stopping on a signal", {{"signal", text_of(number)}});
            first = number;
            deadline = now + shared.limits.first;
            hand_over(shared.listening->stop, number);
        } else {
            log::info(kTarget, "stopping at once on a further signal",
                      {{"signal", text_of(number)}});
            deadline = std::min(*deadline, now + shared.limits.again);
            hand_over(shared.listening->stop_now, number);
        }
    }
}

void* hear_on_thread(void*) {
    try {
        hear(watch());
    } catch (...) {
        give_signals_back();
        report_caught("the stop signals' thread failed: " + caught_text());
    }
    return nullptr;
}

}  // namespace

Expected<void, std::string> catch_stop_signals(StopLimits limits) {
    static std::mutex once;
    std::lock_guard lock(once);
    if (wake_end.load() >= 0) return {};
    Watch& shared = watch();
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return Unexpected(std::string(std::strerror(errno)));
    // The handler never waits: should the pipe ever be full, it holds signals enough.
    ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
    shared.read_end = ends[0];
    shared.limits = limits;

    pthread_t thread;
    if (const int failed = pthread_create(&thread, nullptr, &hear_on_thread, nullptr)) {
        ::close(ends[0]);
        ::close(ends[1]);
        shared.read_end = -1;
        return Unexpected(std::string(std::strerror(failed)));
    }
    pthread_setname_np(thread, "orvix-signals");
    pthread_detach(thread);
    wake_end.store(ends[1]);

    struct sigaction action {};
    action.sa_handler = &on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : kStopSignals) {
        if (::sigaction(number, &action, nullptr) != 0) {
            const std::string error = std::strerror(errno);
            give_signals_back();
            return Unexpected(error);
        }
    }
    return {};
}

StopSignalListener::StopSignalListener(std::function<void(int)> stop,
                                       std::function<void(int)> stop_now)
    : handlers_(std::make_unique<Handlers>(Handlers{std::move(stop), std::move(stop_now)})) {
    Watch& shared = watch();
    std::lock_guard lock(shared.mutex);
    shared.listening = handlers_.get();
    ++shared.serial;
}

StopSignalListener::~StopSignalListener() {
    Watch& shared = watch();
    std::lock_guard lock(shared.mutex);
    if (shared.listening == handlers_.get()) shared.listening = nullptr;
}

}  // namespace orvix::host
