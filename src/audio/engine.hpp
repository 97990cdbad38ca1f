#pragma once
// The audio engine: one thread, "orvix-audio", that alone drives the output, fed by an unbounded
// command channel. Commands never wait for it; the only thing it reports back is `available` in
// the shared status, which it clears when it cannot use the output.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "audio/output.hpp"
#include "core/records.hpp"

namespace orvix {

// One command for the audio thread, as 8 bytes: byte 0 the tag, byte 1 an unsigned 8-bit
// argument, bytes 2 and 3 zero, bytes 4 to 7 a little-endian 32-bit float argument. Unused
// argument bytes are zero.
struct AudioCommand {
    enum class Tag : std::uint8_t {
        PlayCompletion = 0,
        Reserved = 1,  // taken by a command the back end never sends; ignored
        SetVolume = 2,
        SetMuted = 3,
        SetSound = 4,
        AmbientStart = 5,
        AmbientStop = 6,
        SetAmbientVolume = 7,
    };

    std::array<std::uint8_t, 8> bytes{};

    static AudioCommand play_completion();
    static AudioCommand set_volume(float volume);
    static AudioCommand set_muted(bool muted);
    static AudioCommand set_sound(CompletionSound sound);
    static AudioCommand ambient_start(AmbientKind kind);
    static AudioCommand ambient_stop();
    static AudioCommand set_ambient_volume(float volume);

    Tag tag() const { return static_cast<Tag>(bytes[0]); }
    std::uint8_t byte_arg() const { return bytes[1]; }
    float float_arg() const;
};
static_assert(sizeof(AudioCommand) == 8);

// The status shared by the command bodies and the audio thread, behind its own lock.
struct AudioStatus {
    mutable std::mutex mutex;
    AudioState state;

    AudioState snapshot() const {
        std::lock_guard lock(mutex);
        return state;
    }
};

class AudioChannel;

struct AudioEngineOptions {
    std::function<std::unique_ptr<audio::OutputBackend>()> make_backend;
    std::function<void(AudioCommand)> on_applied;
    std::function<void()> on_exit;
    // Starts `body` on a new, detached thread, throwing std::system_error when it cannot (as
    // std::thread does); empty: std::thread.
    std::function<void(std::function<void()> body)> start_thread;
};

// The handle kept by the application: the sending end of the channel and the shared status.
// Copies share both; the thread ends once every copy is gone.
class AudioEngine {
  public:
    // Queues the command and returns at once; false when the audio thread has ended (callers
    // ignore it).
    bool send(AudioCommand command) const;
    const std::shared_ptr<AudioStatus>& status() const { return status_; }

    AudioEngine(const AudioEngine&);
    AudioEngine& operator=(const AudioEngine&);
    AudioEngine(AudioEngine&&) noexcept;
    AudioEngine& operator=(AudioEngine&&) noexcept;
    ~AudioEngine();

  private:
    friend AudioEngine spawn_audio_engine(AudioState, AudioEngineOptions);
    AudioEngine(std::shared_ptr<AudioChannel> channel, std::shared_ptr<AudioStatus> status);
    std::shared_ptr<AudioChannel> channel_;
    std::shared_ptr<AudioStatus> status_;
};

// Starts the audio thread with the given starting values (their `ambient` and `available` are
// not used: no noise plays and `available` starts true) over the default SDL2 output.
AudioEngine spawn_audio_engine(AudioState initial);

// The same over a backend of the caller's choice, with observers for tests; both run on the audio
// thread: `on_applied` after each command has been carried out (or discarded, once the output
// could not be opened), `on_exit` as the thread's very last act. A thread that cannot be started
// is a fatal error ("spawn audio thread"): the process ends with status 101.
AudioEngine spawn_audio_engine(AudioState initial, AudioEngineOptions options);

}  // namespace orvix
