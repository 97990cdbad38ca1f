/*
 * Folds habit events into two maps, one of habits by id and one of logged days by habit id, and
 * answers reads from them with copies. Changes come in through apply_habit_event, so events must
 * arrive in log order: a later one overwrites what an earlier one set. The maps are not tied
 * together, since logging never checks that the habit exists and archiving leaves the entries
 * alone. Statistics join the two by id at the moment they are asked for.
 */
#include "habits/habit_projection.hpp"

#include <algorithm>
#include <cmath>

#include "core/fields.hpp"
#include "habits/stats.hpp"

namespace orvix {

namespace {

constexpr std::string_view kDefaultName = "Untitled";
constexpr std::string_view kDefaultColor = "#7c9cff";

// A target is kept only when it is a finite number of at least 0; anything else (JSON null,
// a text, a negative number) means no target.
template <class P>
std::optional<double> target_from(const P& payload) {
    const auto value = f64_field(payload, "target");
    // Infinity would pass the >= 0 test, so isfinite is needed as well. A target of 0 is kept, and
    // an unskipped entry of value 0 then completes its day.
    if (value && std::isfinite(*value) && *value >= 0.0) return value;
    return std::nullopt;
}

// An empty text counts as no unit, so an update carrying "unit": "" removes the one the habit had.
template <class P>
std::optional<std::string> unit_from(const P& payload) {
    const auto value = text_field(payload, "unit");
    if (value && !value->empty()) return std::string(*value);
    return std::nullopt;
}

// A missing or unknown kind falls back to Bool. Comparing an empty optional with a text is simply
// false, so no separate check is needed.
template <class P>
HabitKind kind_from(const P& payload) {
    const auto text = text_field(payload, "kind");
    if (text == "count") return HabitKind::Count;
    if (text == "amount") return HabitKind::Amount;
    return HabitKind::Bool;
}

// The text under key, or the empty text, which names no habit.
template <class P>
std::string_view id_from(const P& payload, std::string_view key) {
    return text_field(payload, key).value_or(std::string_view{});
}

}  // namespace

// Copies both texts, so the record stays valid after the map it was read from changes.
HabitEntry habit_entry(std::string_view habit_id, std::string_view day, const HabitDay& entry) {
    HabitEntry out;
    out.habit_id = std::string(habit_id);
    out.day = std::string(day);
    out.value = entry.value;
    out.skipped = entry.skipped;
    out.updated_ms = entry.updated_ms;
    return out;
}

template <class E>
void HabitProjection::apply_habit_event(const E& event) {
    const std::string_view kind = event.kind;
    const auto& payload = event.payload;
    // Lets a mixed event log be fed in whole: other kinds leave after one prefix test.
    if (!kind.starts_with("habit.")) return;

    if (kind == "habit.created") {
        const std::string_view id = id_from(payload, "id");
        if (id.empty()) return;
        Habit habit;
        habit.id = std::string(id);
        if (const auto ws = text_field(payload, "workspace_id"))
            habit.workspace_id = std::string(*ws);
        habit.name = std::string(text_field(payload, "name").value_or(kDefaultName));
        habit.kind = kind_from(payload);
        habit.target = target_from(payload);
        habit.unit = unit_from(payload);
        habit.color = std::string(text_field(payload, "color").value_or(kDefaultColor));
        habit.created_ms = event.ts_ms;
        habit.archived = false;
        // A second creation under the same id replaces the whole record, archived flag and
        // creation time included, while entries already logged under that id stay.
        habits_.insert_or_assign(std::move(habit));
    } else if (kind == "habit.updated") {
        const auto it = habits_.find(id_from(payload, "id"));
        if (it == habits_.end()) return;
        Habit& habit = it->second;
        if (const auto name = text_field(payload, "name")) habit.name.assign(*name);
        if (const auto color = text_field(payload, "color")) habit.color.assign(*color);
        // Presence is tested apart from the value so that a null can clear the target while a
        // missing key keeps it. With 5 stored, {"target": null} and {"target": -1} both leave
        // none, and a payload without the key leaves 5.
        if (has_member(payload, "target")) habit.target = target_from(payload);
        if (has_member(payload, "unit")) habit.unit = unit_from(payload);
    } else if (kind == "habit.deleted") {
        const std::string_view id = id_from(payload, "id");
        // Each map is searched on its own, because entries can exist under an id that has no
        // habit.
        if (const auto it = habits_.find(id); it != habits_.end()) habits_.erase(it);
        if (const auto it = entries_.find(id); it != entries_.end()) entries_.erase(it);
    } else if (kind == "habit.logged") {
        const std::string_view habit_id = id_from(payload, "habit_id");
        const std::string_view day = id_from(payload, "day");
        if (habit_id.empty() || day.empty()) return;
        const double value = f64_field(payload, "value").value_or(0.0);
        const bool skipped = bool_field(payload, "skipped").value_or(false);
        auto days = entries_.find(habit_id);
        // The owned key is built just for a habit's first logged day; later days find the map by
        // view.
        if (days == entries_.end()) days = entries_.try_emplace(std::string(habit_id)).first;
        // Logging a day again replaces its value, time and skipped flag together. A repeat without
        // "skipped" therefore turns a skipped day back into a counted one, and one without a value
        // stores 0.
        days->second.insert_or_assign(day, HabitDay{value, event.ts_ms, skipped});
    } else if (kind == "habit.cleared") {
        const auto it = entries_.find(id_from(payload, "habit_id"));
        if (it == entries_.end()) return;
        // The habit's day map stays even when its last day goes, so readers must accept an empty
        // map.
        it->second.erase(id_from(payload, "day"));
    } else if (kind == "habit.archived" || kind == "habit.unarchived") {
        const auto it = habits_.find(id_from(payload, "id"));
        if (it == habits_.end()) return;
        it->second.archived = kind == "habit.archived";
    }
}

std::vector<Habit> HabitProjection::habit_list() const {
    std::vector<Habit> list;
    list.reserve(habits_.size());
    for (const auto& [id, habit] : habits_)
        list.push_back(habit);
    // Habits created at the same time come in the order of their ids.
    std::sort(list.begin(), list.end(), [](const Habit& a, const Habit& b) {
        // Ids are unique in the map, so time and then id give one fixed order, whatever order the
        // map yields.
        if (a.created_ms != b.created_ms) return a.created_ms < b.created_ms;
        return a.id < b.id;
    });
    return list;
}

std::optional<Habit> HabitProjection::get_habit(std::string_view id) const {
    const auto it = habits_.find(id);
    if (it == habits_.end()) return std::nullopt;
    return it->second;
}

std::vector<HabitEntry> HabitProjection::habit_entries_in_range(std::string_view habit_id,
                                                                std::string_view from_day,
                                                                std::string_view to_day) const {
    std::vector<HabitEntry> out;
    // Checked first: lower_bound(from) past upper_bound(to) would be an inverted range.
    if (from_day > to_day) return out;
    const auto it = entries_.find(habit_id);
    if (it == entries_.end()) return out;
    const HabitEntryMap& days = it->second;
    // Both ends are included: lower_bound keeps from_day itself and upper_bound stops just past
    // to_day. With entries on the 1st, 3rd and 5th, asking for the 3rd to the 5th gives two.
    const auto first = days.lower_bound(from_day);
    const auto last = days.upper_bound(to_day);
    for (auto e = first; e != last; ++e)
        out.push_back(habit_entry(habit_id, e->first, e->second));
    return out;
}

std::optional<HabitStats> HabitProjection::compute_habit_stats(std::string_view habit_id,
                                                               std::string_view today) const {
    const std::string id(habit_id);
    const auto habit = habits_.find(id);
    if (habit == habits_.end()) return std::nullopt;
    const auto days = entries_.find(id);
    // A null map stands for a habit with nothing logged and gives a sparkline of thirty zeros.
    HabitStats stats =
        compute_stats(habit->second, days == entries_.end() ? nullptr : &days->second, today);
    stats.habit_id = id;
    return stats;
}

// The template's body is in this source file, so other sources can link only to the forms
// instantiated here; a further event type needs its own line.
template void HabitProjection::apply_habit_event<Event>(const Event&);
template void HabitProjection::apply_habit_event<EventView>(const EventView&);

}  // namespace orvix
