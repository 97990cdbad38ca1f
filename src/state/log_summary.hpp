#pragma once
// What the commands that look across the whole event log need of it, kept instead of read again
// on every call: the number of readable events and, per UTC day, the completed tasks and timers
// with the timers each completion names. The start-up replay builds it, and every reader first
// takes in the rows appended since it was last read (catch_up), so that it always says what a
// read of the whole log would: nothing is appended to it from elsewhere, and an append that was
// rolled back never reaches it. A plain structure: the holder of its lock calls every operation.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fields.hpp"
#include "core/string_map.hpp"
#include "state/timer_projection.hpp"
#include "store/events.hpp"
#include "store/store.hpp"

namespace orvix {

class LogSummary {
  public:
    // Moved, never copied: timer_ids_ points into the keys of timer_indexes_, which a move keeps
    // in place and a copy would not.
    LogSummary() = default;
    LogSummary(LogSummary&&) = default;
    LogSummary& operator=(LogSummary&&) = default;
    LogSummary(const LogSummary&) = delete;
    LogSummary& operator=(const LogSummary&) = delete;

    // The completions of one UTC day.
    struct Day {
        std::int64_t completed_tasks = 0;
        std::int64_t completed_timers = 0;
        // For each "timer.completed" of the day whose payload names a timer by a text "id", in
        // log order: that id, as an index for timer_id().
        std::vector<std::uint32_t> timers;

      private:
        friend class LogSummary;
        // What focus_ms() added up last: the sum of the first `focus_counted` of `timers` at
        // durations version `focus_version` (0: none yet).
        std::int64_t focus_sum = 0;
        std::size_t focus_counted = 0;
        std::uint64_t focus_version = 0;
    };

    // Takes one readable event into the figures; events come in ascending id. Only the kinds
    // counted change anything: the count of events is the cursor's. Takes an Event, or an
    // EventView during the replay at start.
    template <class E>
    void add(const E& event);

    // Adds the completions `other` took to this one's, day by day, as if other's events came after
    // this one's: a day's timers are this one's followed by other's. The cursor stays as it is.
    void merge(LogSummary&& other);

    // Reads the rows after the last one read and takes their events in. On failure the rows read
    // before it stay taken in and the store's error is returned.
    StoreResult<void> catch_up(Store& store);

    // The rows read so far; the start-up replay reads through it.
    LogCursor& cursor() { return cursor_; }
    // The number of readable events among them.
    std::size_t event_count() const { return cursor_.events; }

    // The day `day` days after 1970-01-01 (before it when negative); null when nothing was
    // completed that day.
    const Day* day(std::int64_t day) const;
    std::string_view timer_id(std::uint32_t index) const { return *timer_ids_[index]; }
    // The duration of the timer the index names as `timers` has it now, none when it has no such
    // timer. Each is looked up once and kept while the timers' durations stay as they are, so
    // that reading those of a few days' completions touches little memory, however many timers
    // the log made.
    std::optional<std::int64_t> timer_duration(std::uint32_t index, const TimerProjection& timers);
    // The focus time of a day: the durations, as `timers` has them now, of the timers the day's
    // completions name, added in log order and saturating (a completion whose timer is gone adds
    // nothing); 0 for a day without completions. The sum is kept with the day and only the
    // completions taken in since are added to it, until the timers' durations change.
    std::int64_t focus_ms(std::int64_t day, const TimerProjection& timers);

  private:
    std::uint32_t timer_index(std::string_view id);

    LogCursor cursor_;
    std::map<std::int64_t, Day> days_;
    // Each id completions named, once: the days refer to them by index.
    StringMap<std::uint32_t> timer_indexes_;
    std::vector<const std::string*> timer_ids_;
    // Per timer index, the duration last looked up, marked with the round it was looked up in:
    // a new round starts when the timers' durations version moves on.
    struct KnownDuration {
        std::int64_t duration_ms = 0;
        std::uint64_t round = 0;  // 0: never looked up
        bool found = false;
    };
    std::vector<KnownDuration> durations_;
    std::uint64_t durations_version_ = 0;
    std::uint64_t durations_round_ = 0;
};

// The UTC day of a time: its milliseconds since the epoch divided by 86,400,000, rounded toward
// minus infinity.
constexpr std::int64_t utc_day(std::int64_t ts_ms) {
    constexpr std::int64_t kDayMs = 86'400'000;
    const std::int64_t q = ts_ms / kDayMs;
    return (ts_ms % kDayMs != 0 && ts_ms < 0) ? q - 1 : q;
}

template <class E>
void LogSummary::add(const E& event) {
    const std::string_view kind = event.kind;
    const bool task = kind == "task.completed";
    if (!task && kind != "timer.completed") return;
    Day& day = days_[utc_day(event.ts_ms)];
    if (task) {
        ++day.completed_tasks;
        return;
    }
    ++day.completed_timers;
    if (const auto id = text_field(event.payload, "id")) day.timers.push_back(timer_index(*id));
}

}  // namespace orvix
