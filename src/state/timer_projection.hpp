#pragma once
// Every timer with its running state, rebuilt from the "timer.*" events of the log. The remaining
// time is computed against a clock reading whenever timers are read. A plain structure: the holder
// of its lock calls every operation.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/record_map.hpp"
#include "core/records.hpp"

namespace orvix {

// Time the timer has run at `now`: from its start, less the time spent paused, frozen at the
// pause while paused; 0 when idle, completed, cancelled or lacking the times it needs, and never
// below 0. Saturates instead of overflowing on extreme stored times.
std::int64_t timer_elapsed_ms(const Timer& timer, std::int64_t now);

// duration_ms less the elapsed time at `now`, never below 0.
std::int64_t timer_remaining_ms(const Timer& timer, std::int64_t now);

// True when the timer is running and its duration less the elapsed time at `now` is not positive.
bool timer_run_out(const Timer& timer, std::int64_t now);

class TimerProjection {
  public:
    using Map = RecordMap<Timer>;

    // Applies the "timer.*" kinds; every other kind is ignored. Reads kind, payload and ts_ms only.
    // Takes an Event, or an EventView during the replay at start.
    template <class E>
    void apply_timer_event(const E& event);

    // Copies of every timer with remaining_ms computed at `now`, sorted by name byte by byte,
    // then by id. A copy of a running timer that has run out reads as completed; the stored timer
    // is not changed.
    std::vector<Timer> snapshot_timers(std::int64_t now) const;
    // The same at the current time.
    std::vector<Timer> snapshot_timers() const;

    // Stores every timer's remaining time at `now` and completes the running timers that have run
    // out; returns their ids (unspecified order). Appends no event: the caller appends one
    // "timer.completed" per id.
    std::vector<std::string> tick_timers(std::int64_t now);
    // The same at the current time.
    std::vector<std::string> tick_timers();

    // Undoes a tick's completion of a running timer whose "timer.completed" could not be stored,
    // so the live timer stays as the log has it, and remembers that this run of the timer has run
    // out already. Nothing else changes.
    void restore_running(std::string_view id);
    // Whether the timer's present run was given back by restore_running(): its end was already
    // announced, its completion is still to be stored. A new start ends the run.
    bool completion_unsaved(std::string_view id) const;
    // The timer's completion is stored at last.
    void completion_stored(std::string_view id);

    const Map& timers() const { return timers_; }
    // Changes whenever a timer is added, replaced or removed, the only changes of a timer's
    // duration: a reader that kept durations read at one version may use them while it stays.
    // Versions are unique in the process, across projections too.
    std::uint64_t durations_version() const { return durations_version_; }

  private:
    static std::uint64_t new_durations_version();

    Map timers_;
    std::uint64_t durations_version_ = new_durations_version();
    // Timers given back to running, with the start of the run that ran out.
    std::unordered_map<std::string, std::optional<std::int64_t>> unsaved_;
};

}  // namespace orvix
