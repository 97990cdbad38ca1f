/*
 * Carries out the timer and habit commands over an event log and the projections held in memory. A
 * command that changes a timer or habit appends an event to the store first and then applies the
 * stored event to the projection under its lock, so a failed append leaves the projection as it
 * was. The tick goes the other way round: the projection completes the timers that are due, the
 * events follow, and a timer whose event fails is put back. The timer presets are no events but
 * one comma-separated text in the store's meta values. Commands that only read take the
 * projection's lock and answer from it.
 */
#include "ipc/timer_habit_commands.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "ipc/args.hpp"
#include "ipc/command_support.hpp"
#include "store/events.hpp"
#include "store/queries.hpp"

namespace orvix::ipc {

namespace {

constexpr std::string_view kTarget = "orvix_lib::ipc";
constexpr std::string_view kPresetsKey = "timer.presets_min";
// Both bounds are inclusive, in minutes, and hold on both sides: timer_presets_set drops what lies
// outside them before saving, and parse_preset turns down the same values when the text is read
// back.
constexpr std::uint32_t kMinPreset = 1;
constexpr std::uint32_t kMaxPreset = 1440;

using StatePtr = std::shared_ptr<AppState>;

// Keeps the key in the payload with an explicit null when there is no text, instead of leaving the
// key out.
Json text_or_null(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

// Appends the event and applies the stored row to the projection, so the live record is the one
// a replay rebuilds. `read` runs under the same lock and gives the body's result.
template <class Projection, class Apply, class Read>
auto record_and_apply(Store& store, Guarded<Projection>& projection, std::string_view kind,
                      Json payload, Apply apply, Read read)
    -> StoreResult<decltype(read(std::declval<Projection&>()))> {
    // The append must come first: on failure it returns before the projection is touched, so
    // memory never holds a change the log lacks. The result has two levels for callers whose read
    // gives an optional: the outer one fails when the store does, the inner one is empty when the
    // record is not there after the apply.
    auto event = append_event(store, kind, std::move(payload));
    if (!event) return fail(std::move(event).error());
    return projection.with([&](Projection& p) {
        apply(p, *event);
        return read(p);
    });
}

// Succeeds once the event is stored, whether or not the id names a timer. timer_delete returns
// this result as it is; change_timer adds the lookup that reports an unknown id.
StoreResult<void> record_timer_event(AppState& state, std::string_view kind,
                                     const std::string& id) {
    auto event = append_event(*state.store, kind, Json{{"id", id}});
    if (!event) return fail(std::move(event).error());
    state.timers->with([&](TimerProjection& p) { p.apply_timer_event(*event); });
    return {};
}

// The habit counterpart of record_timer_event, for habit_clear and habit_delete. The caller builds
// the payload because the two events use different keys: a clear names habit_id and day, a delete
// only id.
StoreResult<void> record_habit_event(AppState& state, std::string_view kind, Json payload) {
    auto event = append_event(*state.store, kind, std::move(payload));
    if (!event) return fail(std::move(event).error());
    state.habits->with([&](HabitProjection& p) { p.apply_habit_event(*event); });
    return {};
}

// The timer as a snapshot at `now` shows it: remaining time computed then, and completed once a
// running timer has run out.
Timer timer_at(const Timer& timer, std::int64_t now) {
    // Works on a copy, so showing a timer as completed does not complete it in the projection.
    // That step belongs to timer_tick, which also stores the event and plays the sound. Both calls
    // get the same now, so the remaining time and the status cannot disagree.
    Timer copy = timer;
    copy.remaining_ms = timer_remaining_ms(timer, now);
    if (timer_run_out(timer, now)) copy.status = TimerStatus::Completed;
    return copy;
}

// timer_start, timer_pause, timer_resume and timer_reset: the event, then the timer as it stands
// now. Whether the event changed anything is the projection's business.
StoreResult<Timer> change_timer(AppState& state, std::string_view kind, const std::string& id) {
    ORVIX_TRY(record_timer_event(state, kind, id));
    // Looks the timer up under a lock of its own, after the event has been applied, so the answer
    // also reflects what other commands did in between. An unknown id shows only here, as
    // not_found. The clock is read inside the lock, when the timer is at hand.
    auto timer = state.timers->with([&](const TimerProjection& p) -> std::optional<Timer> {
        const auto it = p.timers().find(id);
        if (it == p.timers().end()) return std::nullopt;
        return timer_at(it->second, now_ms());
    });
    if (!timer) return fail(StoreError::not_found(id));
    return std::move(*timer);
}

// Zero is accepted. NaN and both infinities fail isfinite, so the comparison only has to turn down
// negative numbers.
bool valid_target(double target) {
    return std::isfinite(target) && !(target < 0.0);
}

constexpr std::string_view kTargetMessage = "habit target must be a finite, non-negative number";

// The match is exact and case-sensitive. habit_create uses it only as a check and puts the
// caller's own text into the event, so the three words here are also the ones that reach the log.
std::optional<HabitKind> habit_kind_from(std::string_view kind) {
    if (kind == "bool") return HabitKind::Bool;
    if (kind == "count") return HabitKind::Count;
    if (kind == "amount") return HabitKind::Amount;
    return std::nullopt;
}

// A stored preset piece: trimmed, an optional "+", then decimal digits of a 32-bit value.
std::optional<std::uint32_t> parse_preset(std::string_view piece) {
    piece = trim_white_space(piece);
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    // The range is checked after each digit, so before the next multiplication the value is at
    // most 4294967295, and ten times that plus 9 still fits in 64 bits. However long the digits
    // run, the sum cannot wrap round into a valid preset. For example " +25 " gives 25 and "007"
    // gives 7, while "0", "1441", "2.5" and "+ 5" give nothing.
    std::uint64_t value = 0;
    for (const char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    if (value < kMinPreset || value > kMaxPreset) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

std::vector<std::uint32_t> default_presets() {
    return {std::begin(kDefaultTimerPresets), std::end(kDefaultTimerPresets)};
}

// ---- timers -------------------------------------------------------------------------------

StoreResult<Timer> timer_create(const StatePtr& state, const CreateTimerArgs& args) {
    // The shortest timer lasts one millisecond; zero and negative durations are turned down before
    // anything is stored. The name goes into the event as given, without the trimming habit_create
    // does.
    if (args.duration_ms < 1) return fail(StoreError::invalid("duration_ms must be > 0"));
    // The id is made here and travels in the event, so a replay gives the timer the same id and
    // the lookup after the apply knows what to search for.
    const std::string id = new_uuid_v4();
    const auto workspace = workspace_or_active(*state, args.workspace_id);
    Json payload{{"id", id},
                 {"name", args.name},
                 {"duration_ms", args.duration_ms},
                 {"color", args.color.value_or(kDefaultColor)},
                 {"workspace_id", text_or_null(workspace)},
                 {"task_id", text_or_null(args.task_id)}};
    StoreResult<std::optional<Timer>> created = record_and_apply(
        *state->store, *state->timers, "timer.created", std::move(payload),
        [](TimerProjection& p, const Event& e) { p.apply_timer_event(e); },
        [&](const TimerProjection& p) -> std::optional<Timer> {
            const auto it = p.timers().find(id);
            if (it == p.timers().end()) return std::nullopt;
            return it->second;
        });
    if (!created) return fail(std::move(created).error());
    // The event was stored but applying it left no timer under the new id, which is a different
    // failure from the store error above.
    if (!*created) return fail(StoreError::invalid("create failed"));
    return std::move(**created);
}

// The completion tick. The "timer.completed" events are appended under the timer lock, so that a
// timer the tick completed is never seen completed without its event; the linked tasks are then
// completed under the task lock. A timer whose event cannot be stored goes back to running, as the
// log has it, and is left for a later tick. Its end is announced once, at the due time: the sound
// plays and the failure is logged then, and the later ticks try again quietly.
TickResult timer_tick(const StatePtr& state) {
    TickResult result;
    std::vector<std::string> linked_tasks;
    bool sound = false;
    state->timers->with([&](TimerProjection& p) {
        for (auto& id : p.tick_timers()) {
            // Asked before the append, because the answer decides whether this is the first
            // attempt for this timer. Only a first attempt asks for the sound and may log a
            // warning, so a store that keeps failing does not repeat them at every tick.
            const bool announced = p.completion_unsaved(id);
            if (!announced) sound = true;
            auto event = append_event(*state->store, "timer.completed", Json{{"id", id}});
            if (!event) {
                if (!announced) {
                    log::warn(kTarget, "timer completion not stored",
                              {{"timer", id}, {"error", event.error().display()}});
                }
                // Each id ends in one of two calls: restore_running when the event failed,
                // completion_stored when it is in the log. A restored timer is neither reported in
                // completed nor allowed to complete its task. The event is not applied with
                // apply_timer_event, as tick_timers has already changed the timer.
                p.restore_running(id);
                continue;
            }
            p.completion_stored(id);
            const auto it = p.timers().find(id);
            if (it != p.timers().end() && it->second.task_id) {
                linked_tasks.push_back(*it->second.task_id);
            }
            // The id is moved away, so this has to stay the last use of it in the loop.
            result.completed.push_back(std::move(id));
        }
        // Sent once after the loop, so three timers ending in the same tick play one sound.
        // Without an audio thread the tick goes on silently.
        if (sound && state->audio) {
            // A send to an ended audio thread fails; the tick does not depend on the sound.
            static_cast<void>(state->audio->send(AudioCommand::play_completion()));
        }
    });

    // Runs after the timer lock has been released, so this function never holds the timer and task
    // locks together. The ids were copied into linked_tasks for that reason.
    if (!linked_tasks.empty()) {
        state->tasks->with([&](TaskProjection& p) {
            for (const auto& task_id : linked_tasks) {
                const auto it = p.tasks().find(task_id);
                if (it == p.tasks().end() || it->second.status != TaskStatus::Todo) continue;
                // A task whose completion cannot be stored stays open, as the log has it.
                auto event = append_event(*state->store, "task.completed", Json{{"id", task_id}});
                if (event) p.apply_task_event(*event);
            }
        });
    }

    // Taken last, under a fresh lock, so the list shows the timers after the completions and
    // restorations above.
    result.timers =
        state->timers->with([](const TimerProjection& p) { return p.snapshot_timers(); });
    return result;
}

StoreResult<std::vector<std::uint32_t>> timer_presets_set(const StatePtr& state,
                                                          const TimerPresetsArgs& args) {
    std::vector<std::uint32_t> kept;
    for (const auto minutes : args.presets_min) {
        if (minutes >= kMinPreset && minutes <= kMaxPreset) kept.push_back(minutes);
    }
    // unique removes only equal neighbours, so the list must be sorted first. For example 25, 5,
    // 25, 0, 1441 loses the last two to the range check, becomes 5, 25, 25 and is stored as
    // "5,25". Values out of range are dropped without an error; the command fails only when
    // nothing is left, and then the stored presets stay as they were.
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    if (kept.empty()) return fail(StoreError::invalid("at least one preset required"));
    std::string text;
    for (const auto minutes : kept) {
        if (!text.empty()) text += ',';
        text += std::to_string(minutes);
    }
    ORVIX_TRY(meta_set(*state->store, kPresetsKey, text));
    return kept;
}

// ---- habits -------------------------------------------------------------------------------

StoreResult<Habit> habit_create(const StatePtr& state, const CreateHabitArgs& args) {
    // The trimmed name is both what is checked and what is stored, so a name of spaces alone
    // counts as empty. All checks come before the append, since an event that is in the log is
    // replayed later.
    const std::string_view name = trim_white_space(args.name);
    if (name.empty()) return fail(StoreError::invalid("habit name required"));
    if (!habit_kind_from(args.kind)) {
        return fail(StoreError::invalid("unknown habit kind: " + args.kind));
    }
    if (args.target && !valid_target(*args.target)) {
        return fail(StoreError::invalid(std::string(kTargetMessage)));
    }
    const std::string id = new_uuid_v4();
    const auto workspace = workspace_or_active(*state, args.workspace_id);
    Json payload{{"id", id},
                 {"name", name},
                 {"kind", args.kind},
                 {"target", args.target ? Json(*args.target) : Json(nullptr)},
                 {"unit", text_or_null(args.unit)},
                 {"color", args.color.value_or(kDefaultColor)},
                 {"workspace_id", text_or_null(workspace)}};
    auto created = record_and_apply(
        *state->store, *state->habits, "habit.created", std::move(payload),
        [](HabitProjection& p, const Event& e) { p.apply_habit_event(e); },
        [&](const HabitProjection& p) { return p.get_habit(id); });
    if (!created) return fail(std::move(created).error());
    if (!*created) return fail(StoreError::invalid("habit create failed"));
    return std::move(**created);
}

StoreResult<Habit> habit_update(const StatePtr& state, const UpdateHabitArgs& args) {
    // Only the fields the caller gave get a key in the payload; a missing key stands for a field
    // not mentioned, unlike in habit_create, where a missing target or unit is written as null.
    // The checks return before the append, so one bad field rejects the whole update.
    Json payload{{"id", args.id}};
    if (args.name) {
        const std::string_view name = trim_white_space(*args.name);
        if (name.empty()) return fail(StoreError::invalid("habit name cannot be empty"));
        payload["name"] = name;
    }
    if (args.color) payload["color"] = *args.color;
    if (args.target) {
        if (!valid_target(*args.target)) {
            return fail(StoreError::invalid(std::string(kTargetMessage)));
        }
        payload["target"] = *args.target;
    }
    if (args.unit) payload["unit"] = *args.unit;
    auto updated = record_and_apply(
        *state->store, *state->habits, "habit.updated", std::move(payload),
        [](HabitProjection& p, const Event& e) { p.apply_habit_event(e); },
        [&](const HabitProjection& p) { return p.get_habit(args.id); });
    if (!updated) return fail(std::move(updated).error());
    if (!*updated) return fail(StoreError::not_found(args.id));
    return std::move(**updated);
}

StoreResult<HabitEntry> habit_log(const StatePtr& state, const LogHabitArgs& args) {
    // Only the length: a lenient day that was once logged must stay loggable.
    if (args.day.size() != 10) return fail(StoreError::invalid("day must be ISO YYYY-MM-DD"));
    Json payload{{"habit_id", args.habit_id},
                 {"day", args.day},
                 {"value", args.value},
                 {"skipped", args.skipped}};
    auto logged = record_and_apply(
        *state->store, *state->habits, "habit.logged", std::move(payload),
        [](HabitProjection& p, const Event& e) { p.apply_habit_event(e); },
        [&](const HabitProjection& p) -> std::optional<HabitEntry> {
            // Asks for a range that starts and ends on the logged day, so the first entry is the
            // one just written. An empty range means the event was stored but the projection kept
            // no entry for it, which becomes the apply failure below.
            auto entries = p.habit_entries_in_range(args.habit_id, args.day, args.day);
            if (entries.empty()) return std::nullopt;
            return std::move(entries.front());
        });
    if (!logged) return fail(std::move(logged).error());
    if (!*logged) return fail(StoreError::invalid("habit log apply failed"));
    return std::move(**logged);
}

StoreResult<HabitStats> habit_stats(const StatePtr& state, const StatsArgs& args) {
    // Stores nothing. The day that counts as today comes from the caller, not from this machine's
    // clock, and an empty result is reported as an unknown habit.
    auto stats = state->habits->with(
        [&](const HabitProjection& p) { return p.compute_habit_stats(args.habit_id, args.today); });
    if (!stats) return fail(StoreError::not_found(args.habit_id));
    return std::move(*stats);
}

}  // namespace

std::vector<std::uint32_t> read_timer_presets(Store& store) {
    auto stored = meta_get(store, kPresetsKey);
    if (!stored || !*stored) return default_presets();
    std::vector<std::uint32_t> presets;
    // A view into stored, which has to outlive the loop. Pieces that cannot be read are skipped
    // one by one: "5,x,,25" gives 5 and 25. Order and duplicates are kept as stored, because
    // sorting is done on saving.
    std::string_view rest = **stored;
    for (;;) {
        const auto comma = rest.find(',');
        if (const auto minutes = parse_preset(rest.substr(0, comma))) presets.push_back(*minutes);
        // With no comma left, substr has taken the whole rest and this was the last piece. The
        // test must come before remove_prefix: npos + 1 wraps to 0, nothing would be removed and
        // the loop would never end.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (presets.empty()) return default_presets();
    return presets;
}

void add_timer_habit_commands(Dispatcher& dispatcher) {
    // The keys after each handler stand in the order of its parameters: the state, then the id or
    // the argument record. Timer and habit commands share the "id" key. The small lambdas fix the
    // event kind, so that start, pause, resume and reset can share change_timer.
    const StateKey state;
    const TextKey id{"id"};

    dispatcher.add("timer_create", &timer_create, state, args_key<CreateTimerArgs>());
    dispatcher.add(
        "timer_start",
        [](const StatePtr& s, const std::string& timer) {
            return change_timer(*s, "timer.started", timer);
        },
        state, id);
    dispatcher.add(
        "timer_pause",
        [](const StatePtr& s, const std::string& timer) {
            return change_timer(*s, "timer.paused", timer);
        },
        state, id);
    dispatcher.add(
        "timer_resume",
        [](const StatePtr& s, const std::string& timer) {
            return change_timer(*s, "timer.resumed", timer);
        },
        state, id);
    dispatcher.add(
        "timer_reset",
        [](const StatePtr& s, const std::string& timer) {
            return change_timer(*s, "timer.reset", timer);
        },
        state, id);
    dispatcher.add(
        "timer_delete",
        [](const StatePtr& s, const std::string& timer) {
            return record_timer_event(*s, "timer.deleted", timer);
        },
        state, id);
    dispatcher.add(
        "timer_list",
        [](const StatePtr& s) {
            return s->timers->with([](const TimerProjection& p) { return p.snapshot_timers(); });
        },
        state);
    dispatcher.add("timer_tick", &timer_tick, state);
    dispatcher.add("timer_presets_set", &timer_presets_set, state, args_key<TimerPresetsArgs>());

    dispatcher.add("habit_create", &habit_create, state, args_key<CreateHabitArgs>());
    dispatcher.add("habit_update", &habit_update, state, args_key<UpdateHabitArgs>());
    dispatcher.add("habit_log", &habit_log, state, args_key<LogHabitArgs>());
    dispatcher.add(
        "habit_clear",
        [](const StatePtr& s, const ClearHabitArgs& args) {
            return record_habit_event(*s, "habit.cleared",
                                      Json{{"habit_id", args.habit_id}, {"day", args.day}});
        },
        state, args_key<ClearHabitArgs>());
    dispatcher.add(
        "habit_entries",
        [](const StatePtr& s, const EntriesRangeArgs& args) {
            // A range whose start sorts after its end holds no day: the list is empty.
            return s->habits->with([&](const HabitProjection& p) {
                return p.habit_entries_in_range(args.habit_id, args.from_day, args.to_day);
            });
        },
        state, args_key<EntriesRangeArgs>());
    dispatcher.add("habit_stats", &habit_stats, state, args_key<StatsArgs>());
    dispatcher.add(
        "habit_delete",
        [](const StatePtr& s, const std::string& habit) {
            return record_habit_event(*s, "habit.deleted", Json{{"id", habit}});
        },
        state, id);
    dispatcher.add(
        "habit_list",
        [](const StatePtr& s) {
            return s->habits->with([](const HabitProjection& p) { return p.habit_list(); });
        },
        state);
}

}  // namespace orvix::ipc
