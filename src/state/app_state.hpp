#pragma once
// The application state: the one object through which every command and background task reaches
// the data, the projections, the audio engine and the assistant. Built once per run by
// init_state, before any page command is answered.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "audio/engine.hpp"
#include "host/host.hpp"
#include "intelligence/ai_state.hpp"
#include "state/log_summary.hpp"
#include "state/projection_set.hpp"
#include "store/store.hpp"

namespace orvix {

// A value behind a lock of its own. with() holds the lock for the call of `f` only.
template <class T>
class Guarded {
  public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(value_);
    }
    template <class F>
    decltype(auto) with(F&& f) const {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(static_cast<const T&>(value_));
    }

  private:
    mutable std::mutex mutex_;
    T value_;
};

struct AppState {
    std::filesystem::path data_dir;
    std::shared_ptr<Store> store;
    std::shared_ptr<Guarded<TimerProjection>> timers;
    std::shared_ptr<Guarded<NoteProjection>> notes;
    std::shared_ptr<Guarded<WorkspaceProjection>> workspaces;
    std::shared_ptr<Guarded<TaskProjection>> tasks;
    std::shared_ptr<Guarded<HabitProjection>> habits;
    // What the whole log says of completions and its length; readers catch it up first.
    std::shared_ptr<Guarded<LogSummary>> log;
    std::shared_ptr<AudioEngine> audio;
    std::shared_ptr<AiState> ai;
};

// What tests (and only tests) change about the start-up.
struct InitOptions {
    PoolConfig pool;
    AudioEngineOptions audio;  // its backend: the default output when not set
    HttpTimeouts http;
};

inline constexpr const char* kDefaultColor = "#7c9cff";

// Builds the state: data directory, store and schema, the replay of the whole log into the
// projections and the log summary, the default workspace when there is none, the audio engine with
// the stored sound settings, and the assistant with its settings. The first failure is returned.
StoreResult<std::shared_ptr<AppState>> init_state(host::Host& host, InitOptions options = {});

// "classic", "chime", "bell", "beep" or "soft", exactly; none for anything else.
std::optional<CompletionSound> parse_sound_name(std::string_view text);

// A stored volume: an optional sign, digits with an optional fraction and an optional exponent,
// nothing else (no spaces, no "inf" or "nan"), clamped to 0..1. None when the text is not such
// a number.
std::optional<float> parse_stored_volume(std::string_view text);

}  // namespace orvix
