#include "state/log_summary.hpp"

#include "core/saturating.hpp"

namespace orvix {

StoreResult<void> LogSummary::catch_up(Store& store) {
    // Only the completions' payloads are parsed; the other rows are counted.
    return read_log(
        store, cursor_,
        [](std::string_view kind) { return kind == "task.completed" || kind == "timer.completed"; },
        nullptr, [this](const EventView& ev) { add(ev); });
}

void LogSummary::merge(LogSummary&& other) {
    // The durations kept are looked up again.
    ++durations_round_;
    if (days_.empty() && timer_ids_.empty()) {
        // Nothing of ours to keep first: other's figures are taken over whole (the move keeps the
        // map's keys, which the list points into, where they are).
        days_ = std::move(other.days_);
        timer_indexes_ = std::move(other.timer_indexes_);
        timer_ids_ = std::move(other.timer_ids_);
        return;
    }
    for (auto& [number, theirs] : other.days_) {
        Day& ours = days_[number];
        ours.completed_tasks += theirs.completed_tasks;
        ours.completed_timers += theirs.completed_timers;
        ours.timers.reserve(ours.timers.size() + theirs.timers.size());
        for (const std::uint32_t index : theirs.timers)
            ours.timers.push_back(timer_index(other.timer_id(index)));
        ours.focus_version = 0;
    }
}

std::optional<std::int64_t> LogSummary::timer_duration(std::uint32_t index,
                                                       const TimerProjection& timers) {
    if (durations_round_ == 0 || durations_version_ != timers.durations_version()) {
        durations_version_ = timers.durations_version();
        ++durations_round_;
    }
    if (durations_.size() < timer_ids_.size()) durations_.resize(timer_ids_.size());
    KnownDuration& known = durations_[index];
    if (known.round != durations_round_) {
        const auto it = timers.timers().find(timer_id(index));
        known.found = it != timers.timers().end();
        known.duration_ms = known.found ? it->second.duration_ms : 0;
        known.round = durations_round_;
    }
    if (!known.found) return std::nullopt;
    return known.duration_ms;
}

std::int64_t LogSummary::focus_ms(std::int64_t number, const TimerProjection& timers) {
    const auto it = days_.find(number);
    if (it == days_.end()) return 0;
    Day& day = it->second;
    if (day.focus_version != timers.durations_version()) {
        day.focus_version = timers.durations_version();
        day.focus_sum = 0;
        day.focus_counted = 0;
    }
    for (; day.focus_counted < day.timers.size(); ++day.focus_counted) {
        if (const auto duration = timer_duration(day.timers[day.focus_counted], timers)) {
            day.focus_sum = sat_add(day.focus_sum, *duration);
        }
    }
    return day.focus_sum;
}

const LogSummary::Day* LogSummary::day(std::int64_t day) const {
    const auto it = days_.find(day);
    return it == days_.end() ? nullptr : &it->second;
}

std::uint32_t LogSummary::timer_index(std::string_view id) {
    if (const auto it = timer_indexes_.find(id); it != timer_indexes_.end()) return it->second;
    const auto index = static_cast<std::uint32_t>(timer_ids_.size());
    // The map's nodes stay where they are: the list can keep pointers to their keys.
    const auto added = timer_indexes_.emplace(std::string(id), index).first;
    timer_ids_.push_back(&added->first);
    return index;
}

}  // namespace orvix
