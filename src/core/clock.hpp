#pragma once
#include <cstdint>

namespace orvix {

// Milliseconds since the UNIX epoch from the system clock; 0 when the clock reads earlier.
std::int64_t now_ms();

// For tests: while one exists, now_ms() reads a fixed time that the test moves on itself.
class ScopedFixedClock {
  public:
    explicit ScopedFixedClock(std::int64_t start_ms);
    ~ScopedFixedClock();
    ScopedFixedClock(const ScopedFixedClock&) = delete;
    ScopedFixedClock& operator=(const ScopedFixedClock&) = delete;

    void set(std::int64_t ms);
    void advance(std::int64_t ms);
};

}  // namespace orvix
