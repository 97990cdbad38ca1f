#include "ipc/audio_focus_commands.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

#include "store/queries.hpp"

namespace orvix::ipc {

namespace {

using StatePtr = std::shared_ptr<AppState>;

float clamp_volume(float volume) {
    if (std::isnan(volume)) return 0.0f;
    if (volume < 0.0f) return 0.0f;
    if (volume > 1.0f) return 1.0f;
    // -0 compares equal to 0 but would be stored as "-0".
    return volume + 0.0f;
}

AudioState status_of(const AppState& state) {
    return state.audio->status()->snapshot();
}

// The common road of every setter: the status field, the engine, the setting, then the status as
// it stands now. The status lock is never held across the send or the write.
template <class Change>
StoreResult<AudioState> apply_setting(AppState& state, Change change, AudioCommand command,
                                      std::string_view key, std::string_view text,
                                      bool write_failure_counts) {
    {
        AudioStatus& status = *state.audio->status();
        std::lock_guard lock(status.mutex);
        change(status.state);
    }
    (void)state.audio->send(command);
    if (auto written = meta_set(*state.store, key, text); !written && write_failure_counts) {
        return fail(std::move(written).error());
    }
    return status_of(state);
}

AudioState audio_state(const StatePtr& state) {
    return status_of(*state);
}

StoreResult<AudioState> audio_set_volume(const StatePtr& state, float volume) {
    const float v = clamp_volume(volume);
    return apply_setting(
        *state, [v](AudioState& s) { s.volume = v; }, AudioCommand::set_volume(v), "audio.volume",
        volume_setting_text(v), true);
}

StoreResult<AudioState> audio_set_muted(const StatePtr& state, bool muted) {
    return apply_setting(
        *state, [muted](AudioState& s) { s.muted = muted; }, AudioCommand::set_muted(muted),
        "audio.muted", muted ? "true" : "false", true);
}

StoreResult<AudioState> audio_set_sound(const StatePtr& state, CompletionSound sound) {
    return apply_setting(
        *state, [sound](AudioState& s) { s.sound = sound; }, AudioCommand::set_sound(sound),
        "audio.sound", name_of(sound), true);
}

void audio_test(const StatePtr& state) {
    (void)state->audio->send(AudioCommand::play_completion());
}

// The last noise is kept for the record only; nothing reads it back, so a failed write does not
// fail the command.
StoreResult<AudioState> ambient_set(const StatePtr& state, const AmbientArgs& args) {
    const auto kind = args.kind;
    // "" rather than a default string_view: a view without data is bound as SQL NULL, which the
    // settings table refuses.
    return apply_setting(
        *state, [kind](AudioState& s) { s.ambient = kind; },
        kind ? AudioCommand::ambient_start(*kind) : AudioCommand::ambient_stop(),
        "audio.ambient_last", kind ? name_of(*kind) : std::string_view(""), false);
}

StoreResult<AudioState> ambient_set_volume(const StatePtr& state, float volume) {
    const float v = clamp_volume(volume);
    return apply_setting(
        *state, [v](AudioState& s) { s.ambient_volume = v; }, AudioCommand::set_ambient_volume(v),
        "audio.ambient_volume", volume_setting_text(v), true);
}

// Focus assistance (the desktop's do-not-disturb switch) is not offered.
FocusState focus_state() {
    return FocusState{std::nullopt, false};
}

}  // namespace

std::string volume_setting_text(float volume) {
    // Fixed notation without a precision is the shortest text that reads back to the same value.
    std::array<char, 128> buffer{};
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), volume,
                                            std::chars_format::fixed);
    if (error != std::errc()) return "0";
    return std::string(buffer.data(), end);
}

void add_audio_focus_commands(Dispatcher& dispatcher) {
    const StateKey state;
    dispatcher.add("audio_state", &audio_state, state);
    dispatcher.add("audio_set_volume", &audio_set_volume, state, F32Key{"volume"});
    dispatcher.add("audio_set_muted", &audio_set_muted, state, FlagKey{"muted"});
    dispatcher.add("audio_set_sound", &audio_set_sound, state, SoundKey{"sound"});
    dispatcher.add("audio_test", &audio_test, state);
    dispatcher.add("ambient_set", &ambient_set, state, args_key<AmbientArgs>());
    dispatcher.add("ambient_set_volume", &ambient_set_volume, state, F32Key{"volume"});
    dispatcher.add("focus_state", &focus_state);
    dispatcher.add(
        "focus_set_dnd", [](const StatePtr&, bool) { return focus_state(); }, state,
        FlagKey{"enabled"});
}

}  // namespace orvix::ipc
