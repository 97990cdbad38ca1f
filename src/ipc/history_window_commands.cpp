#include "ipc/history_window_commands.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/fields.hpp"
#include "core/saturating.hpp"
#include "core/version.hpp"
#include "store/events.hpp"

namespace orvix::ipc {

namespace {

using StatePtr = std::shared_ptr<AppState>;
using HostRef = std::reference_wrapper<host::Host>;

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kDefaultMomentumDays = 7;
constexpr std::int64_t kMaxMomentumDays = 90;
constexpr std::int64_t kDefaultRecentEvents = 200;
constexpr std::int64_t kDefaultAiHistory = 20;
constexpr std::int64_t kMaxAiHistory = 200;

// Division rounding towards negative infinity (b > 0).
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

// The UTC calendar date of the day `days` after 1970-01-01 (negative before it), "YYYY-MM-DD".
// Every millisecond time fits: |days| stays far below the range where this could overflow.
std::string civil_date(std::int64_t days) {
    const std::int64_t z = days + 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;                                       // [0, 146096]
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
    const std::int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;                             // [1, 31]
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;                                // [1, 12]
    const std::int64_t y = yoe + 400 * era + (m <= 2 ? 1 : 0);
    return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

// The value clamped to 1..`max`, or `absent` when there is none. Computed by value: std::clamp
// hands back a reference, which must not outlive the bounds it was given.
std::int64_t clamped_or(std::optional<std::int64_t> value, std::int64_t max, std::int64_t absent) {
    if (!value) return absent;
    if (*value < 1) return 1;
    return *value > max ? max : *value;
}

// Per UTC day, oldest first, ending with today: the timers and tasks completed that day and the
// focus time of the completed timers that still exist (their current duration). The counts come
// from the log summary, brought up to the newest event; the durations are then looked up in the
// timer projection. Other commands and background tasks may append events between the two:
// the counts were read whole under the summary's lock, and a duration read a moment later is
// the newer one (a timer deleted meanwhile no longer counts, as it no longer exists).
StoreResult<std::vector<DayStat>> momentum_snapshot(const StatePtr& state,
                                                    std::optional<std::int64_t> days) {
    const std::int64_t n = clamped_or(days, kMaxMomentumDays, kDefaultMomentumDays);
    const std::int64_t now = now_ms();
    const std::int64_t today = floor_div(now, kDayMs) * kDayMs;
    const std::int64_t first = today - (n - 1) * kDayMs;

    std::vector<DayStat> rows(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        auto& row = rows[static_cast<std::size_t>(i)];
        row.start_ms = first + i * kDayMs;
        row.date = civil_date(floor_div(row.start_ms, kDayMs));
    }

    auto counted = state->log->with([&](LogSummary& log) -> StoreResult<void> {
        ORVIX_TRY(log.catch_up(*state->store));
        // An event counts in the row of its UTC day: `first` starts a day.
        std::vector<const LogSummary::Day*> completed(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            completed[i] = log.day(floor_div(first, kDayMs) + static_cast<std::int64_t>(i));
            if (!completed[i]) continue;
            rows[i].completed_tasks = completed[i]->completed_tasks;
            rows[i].completed_timers = completed[i]->completed_timers;
        }
        // A completion adds its timer's duration as it stands now, in log order.
        state->timers->with([&](const TimerProjection& timers) {
            for (std::size_t i = 0; i < rows.size(); ++i) {
                if (!completed[i]) continue;
                rows[i].focus_ms =
                    log.focus_ms(floor_div(first, kDayMs) + static_cast<std::int64_t>(i), timers);
            }
        });
        return {};
    });
    if (!counted) return fail(std::move(counted).error());
    return rows;
}

// The recorded assistant exchanges, newest first: read through the index of kinds, newest
// first, until there are enough. A row that cannot be read is passed over, as a read of the whole
// log passes it over.
StoreResult<std::vector<AiExchange>> ai_history(const StatePtr& state,
                                                std::optional<std::int64_t> limit) {
    const auto n = static_cast<std::size_t>(clamped_or(limit, kMaxAiHistory, kDefaultAiHistory));
    std::vector<AiExchange> exchanges;
    auto read =
        newest_events_of_kind(*state->store, "ai.exchange.recorded", [&](const EventView& ev) {
            const auto text = [&](std::string_view key) {
                return std::string(text_field(ev.payload, key).value_or(""));
            };
            exchanges.push_back(
                AiExchange{text("id"), ev.ts_ms, text("prompt"), text("response"), text("model")});
            return exchanges.size() < n;
        });
    if (!read) return fail(std::move(read).error());
    return exchanges;
}

StoreResult<RuntimeInfo> get_runtime_info(const StatePtr& state) {
    auto count = state->log->with([&](LogSummary& log) -> StoreResult<std::size_t> {
        ORVIX_TRY(log.catch_up(*state->store));
        return log.event_count();
    });
    if (!count) return fail(std::move(count).error());
    return RuntimeInfo{std::string(kAppVersion), state->data_dir.string(),
                       static_cast<std::int64_t>(*count)};
}

// Closing or hiding a window that is already gone is not an error.
StoreResult<void> close_window(host::Host& host, const std::string& label) {
    if (!host.has_window(label)) return {};
    if (auto closed = host.close_window(label); !closed) {
        return fail(StoreError::invalid(fmt::format("close({}): {}", label, closed.error())));
    }
    return {};
}

StoreResult<void> hide_window(host::Host& host, const std::string& label) {
    if (!host.has_window(label)) return {};
    if (auto hidden = host.hide_window(label); !hidden) {
        return fail(StoreError::invalid(fmt::format("hide({}): {}", label, hidden.error())));
    }
    return {};
}

StoreResult<void> set_always_on_top(host::Host& host, const std::string& label, bool on) {
    if (!host.has_window(label)) {
        return fail(StoreError::invalid(fmt::format("window not found: {}", label)));
    }
    if (auto set = host.set_always_on_top(label, on); !set) {
        return fail(StoreError::invalid(fmt::format("set_always_on_top({},{}): {}", label,
                                                    on ? "true" : "false", set.error())));
    }
    return {};
}

}  // namespace

void add_history_window_commands(Dispatcher& dispatcher) {
    const StateKey state;
    const AppKey app;
    const TextKey label{"label"};

    dispatcher.add("momentum_snapshot", &momentum_snapshot, state, OptionalIntKey{"days"});
    dispatcher.add(
        "events_recent",
        [](const StatePtr& s, std::optional<std::int64_t> limit) {
            return recent_events(*s->store, limit.value_or(kDefaultRecentEvents));
        },
        state, OptionalIntKey{"limit"});
    dispatcher.add("ai_history", &ai_history, state, OptionalIntKey{"limit"});
    dispatcher.add("get_runtime_info", &get_runtime_info, state);

    // The command takes only the state; the folder is opened through the dispatcher's host.
    host::Host* host = &dispatcher.host();
    // The desktop is asked without waiting on it; the call is answered when it has answered.
    dispatcher.add_answering(
        "reveal_data_dir",
        [host](Resolver resolver, const StatePtr& s) {
            auto answer = std::make_shared<Resolver>(std::move(resolver));
            host->open_folder(s->data_dir, [answer](host::Status opened) {
                if (!opened) {
                    answer->reject(
                        StoreError::invalid(
                            fmt::format("reveal_data_dir: no file manager available ({})",
                                        opened.error()))
                            .display());
                    return;
                }
                answer->resolve("null");
            });
        },
        state);

    dispatcher.add(
        "window_close", [](HostRef h, const std::string& l) { return close_window(h, l); }, app,
        label);
    dispatcher.add(
        "window_hide", [](HostRef h, const std::string& l) { return hide_window(h, l); }, app,
        label);
    dispatcher.add(
        "window_set_always_on_top",
        [](HostRef h, const std::string& l, bool on) { return set_always_on_top(h, l, on); }, app,
        label, FlagKey{"on"});
}

}  // namespace orvix::ipc
