#pragma once
// Habit statistics: streaks, completion rates, weekday rates and the 30-day sparkline, for a
// `today` the caller supplies.

#include <string_view>

#include "core/records.hpp"
#include "habits/habit_projection.hpp"

namespace orvix {

// The target an entry's value must reach: the habit's own, else 1 for a yes/no habit and the
// smallest step above 1.0 (2^-52) for counts and amounts, so any positive value completes them.
double effective_target(const Habit& habit);

// Statistics of `habit` over `entries` (its entry map, or nullptr when it has none).
HabitStats compute_stats(const Habit& habit, const HabitEntryMap* entries, std::string_view today);

}  // namespace orvix
