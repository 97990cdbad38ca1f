#pragma once
// A log of realistic events for the benchmarks: task, note, timer, habit and workspace events
// with payloads of the sizes the program writes, plus the occasional long assistant exchange.

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace orvix::bench {

// Where a generated log starts by default (2025-01-01 00:00 UTC). Each event is stamped 1 ms to
// 60 s after the one before it (30 s on average), the first one after the start.
inline constexpr std::int64_t kLogStartMs = 1735689600000;
inline constexpr std::int64_t kMeanEventGapMs = 30'000;

// The events, one after another, always the same sequence.
struct Generator {
    std::mt19937_64 rng{42};
    std::vector<std::string> workspaces, tasks, notes, timers, habits;

    // One event: kind and payload.
    std::pair<std::string, Json> next();

  private:
    const std::string& any(const std::vector<std::string>& v);
    std::string day();
};

// Appends `count` generated events to the events table of the database at `path` (which must
// exist with its schema), in one transaction, starting at `start_ms`.
bool build_log(const std::string& path, std::size_t count, std::int64_t start_ms = kLogStartMs);

}  // namespace orvix::bench
