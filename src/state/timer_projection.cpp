/*
 * Folds timer events into a map of timers and derives from it how much time each has left at a
 * given clock reading. No countdown drives this: the start, the total of finished pauses and the
 * present pause are stored, and elapsed time is worked out from them. A tick completes the timers
 * that have run out. If that cannot be stored, restore_running() reverses it and notes the run by
 * its start time, which completion_unsaved() compares until completion_stored() drops the note.
 */
#include "state/timer_projection.hpp"

#include <algorithm>
#include <atomic>
#include <string_view>

#include "core/clock.hpp"
#include "core/fields.hpp"
#include "core/saturating.hpp"

namespace orvix {

namespace {

constexpr std::string_view kDefaultName = "Timer";
constexpr std::string_view kDefaultColor = "#7c9cff";
constexpr std::int64_t kDefaultDurationMs = 1'500'000;

// An absent text stays none instead of becoming empty, so a timer without a workspace or task
// remains distinguishable.
template <class P>
std::optional<std::string> optional_text(const P& payload, std::string_view key) {
    const auto text = text_field(payload, key);
    if (!text) return std::nullopt;
    return std::string(*text);
}

// duration_ms less the elapsed time; may be zero or negative.
std::int64_t time_left(const Timer& timer, std::int64_t now) {
    return sat_sub(timer.duration_ms, timer_elapsed_ms(timer, now));
}

}  // namespace

// Relaxed order is enough because only the distinctness of the numbers matters; they publish no
// other data.
std::uint64_t TimerProjection::new_durations_version() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Started at 1000 with 200 of finished pauses, a running timer read at 5000 gives 5000 - 1200 =
// 3800; paused at 3000 it gives 1800 whatever `now` is. A clock set back before the start gives 0.
std::int64_t timer_elapsed_ms(const Timer& timer, std::int64_t now) {
    std::int64_t elapsed = 0;
    if (timer.status == TimerStatus::Running && timer.started_at_ms) {
        elapsed = sat_sub(now, sat_add(*timer.started_at_ms, timer.paused_total_ms));
    } else if (timer.status == TimerStatus::Paused && timer.started_at_ms && timer.paused_at_ms) {
        elapsed =
            sat_sub(*timer.paused_at_ms, sat_add(*timer.started_at_ms, timer.paused_total_ms));
    }
    return elapsed < 1 ? 0 : elapsed;
}

std::int64_t timer_remaining_ms(const Timer& timer, std::int64_t now) {
    const std::int64_t left = time_left(timer, now);
    return left < 1 ? 0 : left;
}

// Exactly zero left counts as run out, so a duration of zero or less ends as soon as the timer
// runs. A paused timer does not run out.
bool timer_run_out(const Timer& timer, std::int64_t now) {
    return timer.status == TimerStatus::Running && time_left(timer, now) < 1;
}

template <class E>
void TimerProjection::apply_timer_event(const E& event) {
    const auto& payload = event.payload;
    const std::string_view kind = event.kind;
    if (!kind.starts_with("timer.")) return;

    if (kind == "timer.created") {
        const auto id = text_field(payload, "id");
        if (!id || id->empty()) return;
        Timer timer;
        timer.id = std::string(*id);
        timer.name = std::string(text_field(payload, "name").value_or(kDefaultName));
        timer.color = std::string(text_field(payload, "color").value_or(kDefaultColor));
        timer.duration_ms = i64_field(payload, "duration_ms").value_or(kDefaultDurationMs);
        timer.status = TimerStatus::Idle;
        timer.workspace_id = optional_text(payload, "workspace_id");
        timer.task_id = optional_text(payload, "task_id");
        timer.remaining_ms = timer.duration_ms;
        // A second creation under the same id replaces the timer whole, dropping its run and
        // returning it to idle.
        timers_.insert_or_assign(std::move(timer));
        durations_version_ = new_durations_version();
        return;
    }

    // A missing id becomes the empty text, which creation refuses to store, so the lookup finds
    // nothing and the event has no effect.
    const std::string_view id = text_field(payload, "id").value_or("");
    const auto it = timers_.find(id);
    if (kind == "timer.deleted") {
        if (it != timers_.end()) {
            timers_.erase(it);
            durations_version_ = new_durations_version();
        }
        return;
    }

    if (it == timers_.end()) return;
    Timer& timer = it->second;

    if (kind == "timer.started") {
        timer.started_at_ms = event.ts_ms;
        timer.paused_total_ms = 0;
        timer.paused_at_ms = std::nullopt;
        timer.status = TimerStatus::Running;
    } else if (kind == "timer.paused") {
        // A repeated pause must not move paused_at_ms forward, or the pause time already passed
        // would count as running time.
        if (timer.status != TimerStatus::Running) return;
        timer.paused_at_ms = event.ts_ms;
        timer.status = TimerStatus::Paused;
    } else if (kind == "timer.resumed") {
        // Paused at 3000 and resumed at 4500, the total grows by 1500, so elapsed time continues
        // from where it was frozen.
        if (timer.paused_at_ms) {
            timer.paused_total_ms =
                sat_add(timer.paused_total_ms, sat_sub(event.ts_ms, *timer.paused_at_ms));
        }
        timer.paused_at_ms = std::nullopt;
        timer.status = TimerStatus::Running;
    } else if (kind == "timer.reset") {
        timer.started_at_ms = std::nullopt;
        timer.paused_at_ms = std::nullopt;
        timer.paused_total_ms = 0;
        timer.status = TimerStatus::Idle;
        timer.remaining_ms = timer.duration_ms;
    } else if (kind == "timer.completed") {
        timer.status = TimerStatus::Completed;
    }
}

// Start and pause times are kept, so the next tick finds the timer run out again and returns its
// id once more.
void TimerProjection::restore_running(std::string_view id) {
    const auto it = timers_.find(id);
    if (it != timers_.end() && it->second.status == TimerStatus::Completed) {
        it->second.status = TimerStatus::Running;
        unsaved_.insert_or_assign(std::string(id), it->second.started_at_ms);
    }
}

bool TimerProjection::completion_unsaved(std::string_view id) const {
    if (unsaved_.empty()) return false;
    const auto it = timers_.find(id);
    // Deleting a timer leaves its note in unsaved_, so the timer itself must be found before the
    // note counts.
    if (it == timers_.end()) return false;
    const auto run = unsaved_.find(std::string(id));
    return run != unsaved_.end() && run->second == it->second.started_at_ms;
}

void TimerProjection::completion_stored(std::string_view id) {
    if (!unsaved_.empty()) unsaved_.erase(std::string(id));
}

std::vector<Timer> TimerProjection::snapshot_timers(std::int64_t now) const {
    std::vector<Timer> out;
    out.reserve(timers_.size());
    for (const auto& [id, timer] : timers_) {
        Timer copy = timer;
        copy.remaining_ms = timer_remaining_ms(timer, now);
        if (timer_run_out(timer, now)) copy.status = TimerStatus::Completed;
        out.push_back(std::move(copy));
    }
    // std::string compares its bytes as unsigned char. Timers of the same name come in the order
    // of their ids.
    std::sort(out.begin(), out.end(), [](const Timer& a, const Timer& b) {
        if (a.name != b.name) return a.name < b.name;
        return a.id < b.id;
    });
    return out;
}

std::vector<Timer> TimerProjection::snapshot_timers() const {
    return snapshot_timers(now_ms());
}

std::vector<std::string> TimerProjection::tick_timers(std::int64_t now) {
    std::vector<std::string> completed;
    for (auto [id, timer] : timers_) {
        // Must come before the status changes: a completed timer has an elapsed time of 0, which
        // would make this the full duration.
        timer.remaining_ms = timer_remaining_ms(timer, now);
        if (timer_run_out(timer, now)) {
            timer.status = TimerStatus::Completed;
            completed.push_back(id);
        }
    }
    return completed;
}

std::vector<std::string> TimerProjection::tick_timers() {
    return tick_timers(now_ms());
}

template void TimerProjection::apply_timer_event<Event>(const Event&);
template void TimerProjection::apply_timer_event<EventView>(const EventView&);

}  // namespace orvix
