/*
 * Gives the wall-clock time in milliseconds, or a settable time shared by the whole process while
 * g_fixed is set.
 */
#include "core/clock.hpp"

#include <atomic>
#include <chrono>

#include "core/saturating.hpp"

namespace orvix {

namespace {

std::atomic<bool> g_fixed{false};
std::atomic<std::int64_t> g_fixed_ms{0};

}  // namespace

std::int64_t now_ms() {
    if (g_fixed.load(std::memory_order_acquire)) return g_fixed_ms.load(std::memory_order_acquire);
    using namespace std::chrono;
    const auto since = system_clock::now().time_since_epoch();
    const auto ms = duration_cast<milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

ScopedFixedClock::ScopedFixedClock(std::int64_t start_ms) {
    // The time is stored before the flag is raised, so a reader that sees the flag also sees this
    // start time and not an older one.
    g_fixed_ms.store(start_ms, std::memory_order_release);
    g_fixed.store(true, std::memory_order_release);
}

ScopedFixedClock::~ScopedFixedClock() {
    g_fixed.store(false, std::memory_order_release);
}

void ScopedFixedClock::set(std::int64_t ms) {
    g_fixed_ms.store(ms, std::memory_order_release);
}

void ScopedFixedClock::advance(std::int64_t ms) {
    std::int64_t current = g_fixed_ms.load(std::memory_order_acquire);
    // A failed exchange reloads current and the sum is redone, so threads adding 5 and 10 to 1,000
    // end at 1,015.
    while (!g_fixed_ms.compare_exchange_weak(current, sat_add(current, ms),
                                             std::memory_order_acq_rel)) {
    }
}

}  // namespace orvix
