#include "state/app_state.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "core/log.hpp"
#include "core/private_files.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "intelligence/http_client.hpp"
#include "state/log_replay.hpp"
#include "store/events.hpp"
#include "store/queries.hpp"

namespace orvix {

namespace {

constexpr std::string_view kTarget = "orvix_lib::state";

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// [+-]? (digits [. digits*] | . digits) ([eE] [+-]? digits)?
bool is_decimal_number(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t int_digits = 0;
    while (i < s.size() && is_digit(s[i]))
        ++i, ++int_digits;
    std::size_t frac_digits = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i]))
            ++i, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && is_digit(s[i]))
            ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    return i == s.size();
}

// A start that fails on a database file it will not use says which file it is, what is wrong
// with it and how to begin afresh; the file itself is left as it is.
StoreError left_as_it_is(const std::filesystem::path& database, const std::string& what) {
    return StoreError::storage(database.string() + " " + what +
                               " and was left as it is: start Orvix with --reset to keep it in "
                               "a backup and begin with an empty database");
}

// A database of a schema this version does not know is kept for the version that made it.
StoreError made_by_newer(const std::filesystem::path& database, const DatabaseRefusal& refusal) {
    return StoreError::storage(
        database.string() + " was made by a newer version of Orvix (its schema version is " +
        std::to_string(refusal.version) + ", this version knows " + std::to_string(kSchemaVersion) +
        " and older) and was left as it is: open it with that newer version, or start this one "
        "with --reset to keep it in a backup and begin with an empty database");
}

// A failure on a damaged database is told as such; any other failure is passed on unchanged.
StoreError explain_damage(const std::filesystem::path& database, StoreError error) {
    const auto damage = database_damage(database.string(), true);
    if (!damage) return error;
    return left_as_it_is(database, "cannot be read as a database (" + *damage + ")");
}

// A stored setting; a failed read counts as absent and start-up goes on.
std::optional<std::string> read_setting(Store& store, std::string_view key) {
    auto value = meta_get(store, key);
    if (!value) {
        log::warn(kTarget, "could not read a stored setting",
                  {{"key", std::string(key)}, {"error", value.error().display()}});
        return std::nullopt;
    }
    return *value;
}

AudioState stored_audio_state(Store& store) {
    AudioState audio;  // volume 0.55, ambient 0.25, classic, unmuted, no noise, available
    if (auto text = read_setting(store, "audio.volume")) {
        if (auto v = parse_stored_volume(*text)) audio.volume = *v;
    }
    if (auto text = read_setting(store, "audio.muted")) audio.muted = *text == "true";
    if (auto text = read_setting(store, "audio.ambient_volume")) {
        if (auto v = parse_stored_volume(*text)) audio.ambient_volume = *v;
    }
    if (auto text = read_setting(store, "audio.sound")) {
        if (auto s = parse_sound_name(*text)) audio.sound = *s;
    }
    return audio;
}

// The first workspace of an empty log: created and made active, both recorded as events. The
// projection takes the stored event, so the next start rebuilds exactly this workspace.
StoreResult<void> create_default_workspace(Store& store, WorkspaceProjection& workspaces) {
    const std::string id = new_uuid_v4();
    auto created = append_event(store, "workspace.created",
                                Json{{"id", id}, {"name", "Default"}, {"color", kDefaultColor}});
    if (!created) return fail(std::move(created).error());
    workspaces.apply_workspace_event(*created);
    workspaces.set_active(id);
    auto activated = append_event(store, "workspace.activated", Json{{"id", id}});
    if (!activated) return fail(std::move(activated).error());
    return {};
}

}  // namespace

std::optional<CompletionSound> parse_sound_name(std::string_view text) {
    return completion_sound_from_name(text);
}

std::optional<float> parse_stored_volume(std::string_view text) {
    if (!is_decimal_number(text)) return std::nullopt;
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // Read straight at 32-bit width: going through a double would round twice, and a stored
    // volume must come back as exactly the value that was written.
    float single = 0.0f;
    const auto direct = std::from_chars(digits.data(), digits.data() + digits.size(), single);
    if (direct.ec == std::errc()) {
        if (!(single > 0.0f)) return 0.0f;
        return single >= 1.0f ? 1.0f : single;
    }
    double value = 0.0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (r.ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: its sign and size decide the clamp.
        const std::string copy(digits);
        value = c_locale_strtod(copy);
    } else if (r.ec != std::errc()) {
        return std::nullopt;
    }
    if (!(value > 0.0)) return 0.0f;
    if (value >= 1.0) return 1.0f;
    return static_cast<float>(value);
}

StoreResult<std::shared_ptr<AppState>> init_state(host::Host& host, InitOptions options) {
    // The HTTP library sets itself up once per process, before the store's and the audio
    // engine's threads exist (the process entry calls it even earlier).
    init_http_client_library();
    auto state = std::make_shared<AppState>();

    // 1-3. The data directory.
    auto dir = host.data_dir();
    if (!dir) return fail(StoreError::storage("app_data_dir: " + dir.error()));
    // Only its owner may read it: it is made 0700, and a directory left readable by others (as
    // older versions made it) is narrowed again, with everything in it, once its database file
    // is known to be Orvix's (another program's is not touched, not even its mode).
    if (auto made = make_private_dir(*dir); !made) return fail(StoreError::io(made.error()));
    state->data_dir = *dir;
    log::info(kTarget, "data directory", {{"path", state->data_dir.string()}});
    const auto database = state->data_dir / kDatabaseFileName;
    if (auto refusal = database_refusal(database.string())) {
        if (refusal->kind == DatabaseRefusal::Kind::Newer)
            return fail(made_by_newer(database, *refusal));
        return fail(left_as_it_is(database, "is not an Orvix database (" + refusal->reason + ")"));
    }
    if (auto tightened = tighten_private_tree(*dir); !tightened) {
        log::warn(kTarget, "data directory not fully private", {{"err", tightened.error()}});
    }

    // 4. The store, in a database file made 0600 (its WAL and shared-memory files follow it).
    if (auto made = create_private_file(database); !made) {
        return fail(StoreError::io(made.error()));
    }
    auto store = open_store(database.string(), options.pool);
    if (!store) return fail(explain_damage(database, std::move(store).error()));
    state->store = *store;
    if (auto migrated = migrate(*state->store); !migrated) {
        return fail(explain_damage(database, migrated.error()));
    }

    // 5-8. The projections and the log summary, rebuilt from the whole log. Nothing is shared
    // yet: no locks. Only the events of the projections' kinds are parsed; the count is of every
    // event read. The rows are read on this thread and applied on two others (log_replay.hpp).
    ProjectionSet projections;
    LogSummary summary;
    auto replayed = replay_log(*state->store, projections, summary);
    if (!replayed) return fail(explain_damage(database, std::move(replayed).error()));
    log::info(kTarget, "replaying events", {{"count", std::to_string(summary.event_count())}});

    // 9. The default workspace.
    if (projections.workspaces.list_workspaces().empty()) {
        if (auto made = create_default_workspace(*state->store, projections.workspaces); !made) {
            return fail(made.error());
        }
    }

    // 10-11. The audio engine, with the stored sound settings (never the ambient noise).
    const AudioState audio = stored_audio_state(*state->store);
    state->audio = options.audio.make_backend
                       ? std::make_shared<AudioEngine>(spawn_audio_engine(audio, options.audio))
                       : std::make_shared<AudioEngine>(spawn_audio_engine(audio));

    // 12-13. The assistant: the environment, then the stored settings over it.
    AiSettings ai = ai_settings_from_env();
    if (auto endpoint = read_setting(*state->store, "ai.endpoint")) ai.endpoint = *endpoint;
    if (auto model = read_setting(*state->store, "ai.model")) ai.model = *model;
    state->ai = build_ai_client(std::move(ai), options.http);

    // 14. Each projection behind its own lock.
    state->timers = std::make_shared<Guarded<TimerProjection>>(std::move(projections.timers));
    state->notes = std::make_shared<Guarded<NoteProjection>>(std::move(projections.notes));
    state->workspaces =
        std::make_shared<Guarded<WorkspaceProjection>>(std::move(projections.workspaces));
    state->tasks = std::make_shared<Guarded<TaskProjection>>(std::move(projections.tasks));
    state->habits = std::make_shared<Guarded<HabitProjection>>(std::move(projections.habits));
    state->log = std::make_shared<Guarded<LogSummary>>(std::move(summary));
    return state;
}

}  // namespace orvix
