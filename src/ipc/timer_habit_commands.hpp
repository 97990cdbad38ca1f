#pragma once
// The bodies of the timer and habit commands, and the reader of the stored timer presets.

#include <cstdint>
#include <vector>

#include "ipc/dispatcher.hpp"
#include "store/store.hpp"

namespace orvix::ipc {

// The presets offered when none are stored, or none of the stored ones can be read.
inline constexpr std::uint32_t kDefaultTimerPresets[] = {5, 15, 25, 45, 60};

// Registers timer_create ... timer_presets_set and habit_create ... habit_list.
void add_timer_habit_commands(Dispatcher& dispatcher);

// The preset minutes under "timer.presets_min", in their stored order: every comma-separated
// piece that, trimmed, is a decimal number from 1 to 1440 (an optional leading "+"). The defaults
// when the key is absent, the store cannot be read, or no piece is such a number. Never empty.
std::vector<std::uint32_t> read_timer_presets(Store& store);

}  // namespace orvix::ipc
