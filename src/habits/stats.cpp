#include "habits/stats.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/saturating.hpp"
#include "habits/days.hpp"

namespace orvix {

namespace {

constexpr std::size_t kWindowDays = 30;

bool is_done(const HabitDay& entry, double target) {
    // A NaN value compares false and so never completes a day.
    return !entry.skipped && entry.value >= target;
}

double rate(std::uint32_t part, std::uint32_t whole) {
    return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

// today, the day before, ... : kWindowDays texts, newest first. A day that cannot be stepped back
// from (it does not parse) repeats for the rest of the window.
std::vector<std::string> window_days(std::string_view today) {
    std::vector<std::string> days;
    days.reserve(kWindowDays);
    days.emplace_back(today);
    bool stuck = false;
    while (days.size() < kWindowDays) {
        std::string prev = stuck ? days.back() : previous_day(days.back());
        stuck = prev == days.back();
        days.push_back(std::move(prev));
    }
    return days;
}

std::uint32_t current_streak(const HabitEntryMap& entries, std::string_view today, double target) {
    std::uint32_t count = 0;
    std::string day(today);
    for (;;) {
        const auto it = entries.find(day);
        if (it == entries.end()) break;
        if (!it->second.skipped) {
            if (!is_done(it->second, target)) break;
            count = sat_inc(count);
        }
        std::string prev = previous_day(day);
        // A malformed day steps back to itself; its entry has been counted once already.
        if (prev == day) break;
        day = std::move(prev);
    }
    return count;
}

std::uint32_t longest_run(const HabitEntryMap& entries, double target) {
    std::uint32_t best = 0;
    std::uint32_t run = 0;
    const std::string* prev_day = nullptr;
    for (const auto& [day, entry] : entries) {
        if (prev_day != nullptr && next_day(*prev_day) != day) {
            best = std::max(best, run);
            run = 0;
        }
        prev_day = &day;
        if (entry.skipped) continue;
        if (is_done(entry, target)) {
            run = sat_inc(run);
        } else {
            best = std::max(best, run);
            run = 0;
        }
    }
    return std::max(best, run);
}

// Monday = 0 ... Sunday = 6, or none for a day that does not parse or has no month 1-12.
std::optional<std::size_t> weekday_slot(std::string_view text) {
    static constexpr std::array<std::int64_t, 12> kMonthOffset = {0, 3, 2, 5, 0, 3,
                                                                  5, 1, 4, 6, 2, 4};
    const auto d = parse_iso_day(text);
    if (!d || d->month < 1 || d->month > 12) return std::nullopt;
    const std::int64_t y = d->month <= 2 ? std::int64_t{d->year} - 1 : std::int64_t{d->year};
    const std::int64_t w =
        (y + y / 4 - y / 100 + y / 400 + kMonthOffset[d->month - 1] + std::int64_t{d->day}) % 7;
    // w = 0 is Sunday; w may be negative for years before 1.
    return static_cast<std::size_t>(((w + 6) % 7 + 7) % 7);
}

}  // namespace

double effective_target(const Habit& habit) {
    if (habit.target) return *habit.target;
    if (habit.kind == HabitKind::Bool) return 1.0;
    return std::numeric_limits<double>::epsilon();
}

HabitStats compute_stats(const Habit& habit, const HabitEntryMap* entries, std::string_view today) {
    HabitStats stats;
    stats.habit_id = habit.id;
    stats.sparkline_30d.assign(kWindowDays, 0.0);
    if (entries == nullptr) return stats;

    const double target = effective_target(habit);
    stats.current_streak = current_streak(*entries, today, target);
    stats.best_streak = std::max(longest_run(*entries, target), stats.current_streak);

    const std::vector<std::string> window = window_days(today);
    std::uint32_t window_done = 0;
    std::uint32_t window_days_counted = 0;
    for (std::size_t i = 0; i < window.size(); ++i) {
        const std::string& day = window[i];
        const auto it = entries->find(day);
        if (it == entries->end()) {
            // Days before the first entry are not held against the habit.
            if (!entries->empty() && entries->begin()->first < day) {
                window_days_counted = sat_inc(window_days_counted);
            }
            continue;
        }
        const HabitDay& entry = it->second;
        if (entry.skipped) continue;
        window_days_counted = sat_inc(window_days_counted);
        if (is_done(entry, target)) window_done = sat_inc(window_done);
        // Oldest first: window[0] is today and goes last.
        stats.sparkline_30d[kWindowDays - 1 - i] = entry.value;
    }
    stats.completion_30d = rate(window_done, window_days_counted);

    std::uint32_t logged = 0;
    std::array<std::uint32_t, 7> slot_total{};
    std::array<std::uint32_t, 7> slot_done{};
    for (const auto& [day, entry] : *entries) {
        if (entry.skipped) continue;
        const bool done = is_done(entry, target);
        logged = sat_inc(logged);
        if (done) stats.total_completions = sat_inc(stats.total_completions);
        if (const auto slot = weekday_slot(day)) {
            slot_total[*slot] = sat_inc(slot_total[*slot]);
            if (done) slot_done[*slot] = sat_inc(slot_done[*slot]);
        }
    }
    stats.completion_all = rate(stats.total_completions, logged);
    for (std::size_t i = 0; i < slot_total.size(); ++i) {
        stats.weekday_rate[i] = rate(slot_done[i], slot_total[i]);
    }
    return stats;
}

}  // namespace orvix
