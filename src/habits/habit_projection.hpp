#pragma once
// The habit projection: every habit and, per habit id, one entry per logged day, rebuilt from the
// event log and kept current by the habit commands. A plain structure: the holder of its lock
// calls every member. Nothing here reads the clock; `today` always comes from the caller.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/record_map.hpp"
#include "core/records.hpp"
#include "core/sorted_text_map.hpp"
#include "core/string_map.hpp"

namespace orvix {

// What an entry holds besides its habit id and day, which the maps around it give: the entry
// record is built from the three when it is read (`habit_entry`), so that a year of days does not
// keep a copy of its habit's id for every day.
struct HabitDay {
    double value = 0.0;
    std::int64_t updated_ms = 0;
    bool skipped = false;
};

// Entries of one habit by day text, in byte-wise order (calendar order for well-formed days).
// Sorted runs rather than a tree: the days of a habit are read in order far more often than a day
// is added among them (and a new day usually comes last), and the replay at start looks up and
// writes over hundreds of thousands of them without chasing a tree node, or allocating one, for
// each; a day logged among a year of others moves the days of its run only.
using HabitEntryMap = SortedTextMap<HabitDay>;

// The entry record of one stored day.
HabitEntry habit_entry(std::string_view habit_id, std::string_view day, const HabitDay& entry);

class HabitProjection {
  public:
    using HabitMap = RecordMap<Habit>;
    using EntryMap = StringMap<HabitEntryMap>;

    // Applies one "habit.*" event; every other kind, and a payload that lacks what its kind
    // needs, leaves the projection as it is.
    // Takes an Event, or an EventView during the replay at start.
    template <class E>
    void apply_habit_event(const E& event);

    // Every habit, archived ones included, by `created_ms` ascending, then by id.
    std::vector<Habit> habit_list() const;
    std::optional<Habit> get_habit(std::string_view id) const;
    // Entries whose day lies in [from_day, to_day] byte-wise, in ascending day order; empty
    // when from_day sorts after to_day.
    std::vector<HabitEntry> habit_entries_in_range(std::string_view habit_id,
                                                   std::string_view from_day,
                                                   std::string_view to_day) const;
    // None when no habit has this id (entries kept for a deleted habit do not count).
    std::optional<HabitStats> compute_habit_stats(std::string_view habit_id,
                                                  std::string_view today) const;

    const HabitMap& habits() const { return habits_; }
    // May hold entries for ids that have no habit: an entry is kept whatever the habit's state.
    const EntryMap& entries() const { return entries_; }

  private:
    HabitMap habits_;
    EntryMap entries_;
};

}  // namespace orvix
