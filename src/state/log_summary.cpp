#include "state/log_summary.hpp"

namespace orvix {

StoreResult<void> LogSummary::catch_up(Store& store) {
    // Only the completions' payloads are parsed; the other rows are counted.
    return read_log(
        store, cursor_,
        [](std::string_view kind) { return kind == "task.completed" || kind == "timer.completed"; },
        nullptr, [this](const EventView& ev) { add(ev); });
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
