#include "ipc/ai_settings_commands.hpp"

#include <string>
#include <string_view>

#include "core/text.hpp"
#include "host/runtime.hpp"
#include "intelligence/ollama.hpp"
#include "ipc/timer_habit_commands.hpp"
#include "store/queries.hpp"

namespace orvix::ipc {

namespace {

using StatePtr = std::shared_ptr<AppState>;

// Asks the model server for its models on every call; a server that cannot be reached shows as
// an empty list. The probe runs on the client's transfer thread, and the rest of the view is read
// on the runtime once it has answered: no worker waits on the server.
void settings_get(Resolver resolver, StatePtr state) {
    auto answer = std::make_shared<Resolver>(std::move(resolver));
    SettingsView view;
    const AiSettings ai = current_ai_settings(*state->ai);
    view.ai_endpoint = ai.endpoint;
    view.ai_model = ai.model;
    AiState& client = *state->ai;
    start_ollama_health(client,
                        host::continue_on<AiHealth>(
                            host::shared_runtime(), [answer, state, view](AiHealth health) mutable {
                                view.installed_models = std::move(health.installed_models);
                                const AudioState audio = state->audio->status()->snapshot();
                                view.audio_volume = audio.volume;
                                view.audio_muted = audio.muted;
                                view.timer_presets_min = read_timer_presets(*state->store);
                                view.focus_dnd = std::nullopt;
                                view.focus_dnd_supported = false;
                                ipc::answer(*answer, view);
                            }));
}

void ai_health(Resolver resolver, StatePtr state) {
    auto answer = std::make_shared<Resolver>(std::move(resolver));
    start_ollama_health(
        *state->ai, host::continue_on<AiHealth>(host::shared_runtime(),
                                                [answer](AiHealth h) { ipc::answer(*answer, h); }));
}

AiSettings ai_settings_get(const StatePtr& state) {
    return current_ai_settings(*state->ai);
}

// Memory first, then the setting: a failed write is answered, and the new value stays in use
// until the next start.
StoreResult<AiSettings> ai_set_endpoint(const StatePtr& state, const std::string& endpoint) {
    std::string_view text = trim_white_space(endpoint);
    while (text.ends_with('/'))
        text.remove_suffix(1);
    if (text.empty()) return fail(StoreError::invalid("endpoint required"));
    if (!text.starts_with("http://") && !text.starts_with("https://")) {
        return fail(StoreError::invalid("endpoint must be http(s)://\u2026"));
    }
    set_ai_endpoint(*state->ai, std::string(text));
    ORVIX_TRY(meta_set(*state->store, "ai.endpoint", text));
    return current_ai_settings(*state->ai);
}

StoreResult<AiSettings> ai_set_model(const StatePtr& state, const std::string& model) {
    const std::string_view text = trim_white_space(model);
    if (text.empty()) return fail(StoreError::invalid("model required"));
    set_ai_model(*state->ai, std::string(text));
    ORVIX_TRY(meta_set(*state->store, "ai.model", text));
    return current_ai_settings(*state->ai);
}

}  // namespace

void add_ai_settings_commands(Dispatcher& dispatcher) {
    const StateKey state;
    dispatcher.add_answering("settings_get", &settings_get, state);
    dispatcher.add_answering("ai_health", &ai_health, state);
    dispatcher.add("ai_settings_get", &ai_settings_get, state);
    dispatcher.add("ai_set_endpoint", &ai_set_endpoint, state, TextKey{"endpoint"});
    dispatcher.add("ai_set_model", &ai_set_model, state, TextKey{"model"});
}

}  // namespace orvix::ipc
