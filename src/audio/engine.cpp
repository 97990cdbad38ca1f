/*
 * Turns small value commands into changes on a two-sink mixer, on a dedicated thread that owns the
 * output. A command is packed into eight bytes, passes through a locked queue shared by the
 * handles, and is unpacked by the worker, which alone keeps the volumes, mute flag and chosen
 * sound. Lifetime rests on a count of handles: when it reaches zero and the queue is empty, the
 * worker leaves its loop, closes the queue, then tears down the output. If the output cannot be
 * opened, the worker still empties the queue until the handles are gone. The status object, behind
 * its own lock, is the other state both sides share.
 */
#include "audio/engine.hpp"

#include <pthread.h>

#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <thread>

#include "audio/noise.hpp"
#include "audio/sounds.hpp"
#include "core/fatal.hpp"
#include "core/log.hpp"

namespace orvix {

namespace {

constexpr std::string_view kTarget = "orvix_lib::audio";

// Shifting the float's bit pattern out byte by byte fixes the order whatever the host's
// endianness. For example set_volume(0.5f) has the bits 0x3F000000, so the command is 02 00 00 00
// 00 00 00 3F.
AudioCommand make(AudioCommand::Tag tag, std::uint8_t arg = 0, float value = 0.0f) {
    AudioCommand c;
    c.bytes[0] = static_cast<std::uint8_t>(tag);
    c.bytes[1] = arg;
    const auto bits = std::bit_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        c.bytes[4 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    return c;
}

// 0..1; NaN counts as 0.
float clamp01(float v) {
    // The negated test is what catches NaN: `v <= 0.0f` would be false for it and let it through.
    if (!(v > 0.0f)) return 0.0f;
    return v > 1.0f ? 1.0f : v;
}

}  // namespace

AudioCommand AudioCommand::play_completion() {
    return make(Tag::PlayCompletion);
}
AudioCommand AudioCommand::set_volume(float v) {
    return make(Tag::SetVolume, 0, v);
}
AudioCommand AudioCommand::set_muted(bool m) {
    return make(Tag::SetMuted, m ? 1 : 0);
}
AudioCommand AudioCommand::set_sound(CompletionSound s) {
    return make(Tag::SetSound, static_cast<std::uint8_t>(s));
}
AudioCommand AudioCommand::ambient_start(AmbientKind k) {
    return make(Tag::AmbientStart, static_cast<std::uint8_t>(k));
}
AudioCommand AudioCommand::ambient_stop() {
    return make(Tag::AmbientStop);
}
AudioCommand AudioCommand::set_ambient_volume(float v) {
    return make(Tag::SetAmbientVolume, 0, v);
}

// Rebuilds the bits in the order make() wrote them: 00 00 00 3F gives 0x3F000000, which is 0.5.
// The range is not checked here, so apply() clamps the result.
float AudioCommand::float_arg() const {
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i)
        bits |= static_cast<std::uint32_t>(bytes[4 + i]) << (8 * i);
    return std::bit_cast<float>(bits);
}

// Unbounded, many senders, one receiver, first in first out. Sending never blocks.
class AudioChannel {
  public:
    bool send(AudioCommand c) {
        {
            std::lock_guard lock(mutex_);
            if (!receiving_) return false;
            queue_.push_back(c);
        }
        // One wake-up is enough because there is a single receiver. It comes after the lock is
        // released so the woken thread need not wait for it.
        ready_.notify_one();
        return true;
    }

    // The next command; none once every sender is gone and nothing is left.
    std::optional<AudioCommand> receive() {
        std::unique_lock lock(mutex_);
        // Waiting on both conditions lets the last handle's departure wake an idle receiver. The
        // queue is tested first afterwards, so commands sent before the last handle went away are
        // still delivered.
        ready_.wait(lock, [this] { return !queue_.empty() || senders_ == 0; });
        if (queue_.empty()) return std::nullopt;
        const AudioCommand c = queue_.front();
        queue_.pop_front();
        return c;
    }

    void add_sender() {
        std::lock_guard lock(mutex_);
        ++senders_;
    }

    void drop_sender() {
        bool last = false;
        {
            std::lock_guard lock(mutex_);
            last = --senders_ == 0;
        }
        // Only the step to zero can change the receiver's wait condition, so other drops wake
        // nobody. The caller must still hold its pointer to the channel here, since this runs
        // after the lock is released.
        if (last) ready_.notify_all();
    }

    // From here on send() returns false, and commands still waiting are discarded.
    void close_receiver() {
        std::lock_guard lock(mutex_);
        receiving_ = false;
        queue_.clear();
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<AudioCommand> queue_;
    // Starting at one keeps a worker that runs before the handle exists from seeing zero senders
    // and ending at once.
    std::size_t senders_ = 1;  // the handle spawn_audio_engine returns
    bool receiving_ = true;
};

AudioEngine::AudioEngine(std::shared_ptr<AudioChannel> channel, std::shared_ptr<AudioStatus> status)
    : channel_(std::move(channel)), status_(std::move(status)) {}

AudioEngine::AudioEngine(const AudioEngine& other)
    : channel_(other.channel_), status_(other.status_) {
    // The handle being copied still holds its own count, so the total cannot touch zero in
    // between.
    if (channel_) channel_->add_sender();
}

AudioEngine& AudioEngine::operator=(const AudioEngine& other) {
    if (this != &other) {
        // The temporary takes a count and the move hands it to this handle. The temporary is left
        // without a channel, so its destructor drops nothing.
        AudioEngine copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// The count moves along with the pointer, so it stays unchanged. The source is left with a null
// channel, and its send() then returns false.
AudioEngine::AudioEngine(AudioEngine&& other) noexcept
    : channel_(std::move(other.channel_)), status_(std::move(other.status_)) {}

AudioEngine& AudioEngine::operator=(AudioEngine&& other) noexcept {
    if (this != &other) {
        // The old channel's count must be given back before the pointer is replaced, or its worker
        // would wait forever for a sender that no longer exists.
        if (channel_) channel_->drop_sender();
        channel_ = std::move(other.channel_);
        status_ = std::move(other.status_);
    }
    return *this;
}

AudioEngine::~AudioEngine() {
    if (channel_) channel_->drop_sender();
}

bool AudioEngine::send(AudioCommand command) const {
    return channel_ && channel_->send(command);
}

namespace {

// Lives on the audio thread once run() starts. Its playback settings need no lock because only
// that thread touches them; the channel, status and mixer have their own.
class AudioThread {
  public:
    AudioThread(std::shared_ptr<AudioChannel> channel, std::shared_ptr<AudioStatus> status,
                AudioState initial, AudioEngineOptions options)
        : channel_(std::move(channel)),
          status_(std::move(status)),
          volume_(clamp01(initial.volume)),
          ambient_volume_(clamp01(initial.ambient_volume)),
          muted_(initial.muted),
          sound_(initial.sound),
          options_(std::move(options)) {}

    void run() {
        bool ready = false;
        try {
            ready = start();
        } catch (const std::exception& e) {
            disable("audio: no output device \u2014 disabling", e.what());
        } catch (...) {
            disable("audio: no output device \u2014 disabling", "unknown error");
        }
        if (ready) {
            try {
                loop();
            } catch (...) {
                // Nothing in the loop is expected to throw: a fault, with its crash file. Stop
                // playing rather than end the process, and keep answering the channel below.
                const std::string error = caught_text();
                report_caught("audio: command loop failed: " + error);
                log::error(kTarget, "audio: command loop failed \u2014 disabling",
                           {{"error", error}});
                mark_unavailable();
            }
        }
        // After a normal end of the loop this returns at once, as the queue is empty and no sender
        // remains. After a failure it does the waiting that loop() would have done.
        drain();
        finish();
    }

  private:
    bool start() {
        backend_ = options_.make_backend ? options_.make_backend() : audio::make_sdl_backend();
        if (!backend_) {
            disable("audio: no output device \u2014 disabling", "no output backend");
            return false;
        }
        if (auto opened = backend_->open(mixer_); !opened) {
            disable("audio: no output device \u2014 disabling", opened.error());
            backend_.reset();
            return false;
        }
        mixer_.effects().set_volume(volume_);
        // Ambient noise is silenced through its sink's volume, while a muted completion sound is
        // never started, so the effects sink can take the real volume here.
        mixer_.ambient().set_volume(muted_ ? 0.0f : ambient_volume_);
        char line[96];
        std::snprintf(line, sizeof line, "audio: ready (volume=%.2f, muted=%s)",
                      static_cast<double>(volume_), muted_ ? "true" : "false");
        log::info(kTarget, line);
        return true;
    }

    void disable(std::string_view message, std::string_view error) {
        log::warn(kTarget, message, {{"error", std::string(error)}});
        mark_unavailable();
    }

    void mark_unavailable() {
        std::lock_guard lock(status_->mutex);
        status_->state.available = false;
    }

    void loop() {
        while (auto command = channel_->receive()) {
            apply(*command);
            if (options_.on_applied) options_.on_applied(*command);
        }
    }

    // Once the output is gone: every command is received and dropped until the senders are gone.
    void drain() {
        while (auto command = channel_->receive()) {
            if (options_.on_applied) options_.on_applied(*command);
        }
    }

    void apply(const AudioCommand& c) {
        using Tag = AudioCommand::Tag;
        auto& effects = mixer_.effects();
        auto& ambient = mixer_.ambient();
        switch (c.tag()) {
            case Tag::PlayCompletion:
                // While muted the request is dropped, not kept for later.
                if (!muted_) audio::play_completion_sound(effects, sound_);
                break;
            case Tag::SetVolume:
                volume_ = clamp01(c.float_arg());
                effects.set_volume(volume_);
                break;
            case Tag::SetMuted:
                muted_ = c.byte_arg() != 0;
                // The stored volumes are left alone, so unmuting restores them. Muted noise keeps
                // running at volume 0 instead of being stopped.
                effects.set_volume(muted_ ? 0.0f : volume_);
                ambient.set_volume(muted_ ? 0.0f : ambient_volume_);
                break;
            case Tag::SetSound:
                // An out-of-range byte is ignored and the current sound stays selected.
                if (c.byte_arg() <= static_cast<std::uint8_t>(CompletionSound::Soft)) {
                    sound_ = static_cast<CompletionSound>(c.byte_arg());
                }
                break;
            case Tag::AmbientStart:
                if (c.byte_arg() <= static_cast<std::uint8_t>(AmbientKind::Brown)) {
                    // Clearing first makes the new noise replace the old one instead of queueing
                    // behind it. Since clear() also pauses the sink, play() is needed after the
                    // append.
                    ambient.clear();
                    ambient.append(std::make_unique<audio::NoiseSource>(
                        static_cast<AmbientKind>(c.byte_arg())));
                    ambient.play();
                }
                break;
            case Tag::AmbientStop:
                ambient.clear();
                break;
            case Tag::SetAmbientVolume:
                ambient_volume_ = clamp01(c.float_arg());
                // While muted only the stored value changes: setting 0.3 leaves the sink at 0, and
                // the next unmute applies 0.3.
                if (!muted_) ambient.set_volume(ambient_volume_);
                break;
            case Tag::Reserved:
            default:
                break;
        }
    }

    void finish() {
        channel_->close_receiver();
        if (backend_) {
            // Emptying the sinks before closing means the backend's thread can no longer reach a
            // source. A completion sound still playing when the last handle goes is cut short.
            mixer_.ambient().clear();
            mixer_.effects().clear();
            backend_->close();
            backend_.reset();
        }
    }

    std::shared_ptr<AudioChannel> channel_;
    std::shared_ptr<AudioStatus> status_;
    float volume_;
    float ambient_volume_;
    bool muted_;
    CompletionSound sound_;
    AudioEngineOptions options_;
    // The mixer outlives the backend that pulls from it.
    audio::Mixer mixer_;
    std::unique_ptr<audio::OutputBackend> backend_;
};

}  // namespace

AudioEngine spawn_audio_engine(AudioState initial) {
    return spawn_audio_engine(initial, {});
}

AudioEngine spawn_audio_engine(AudioState initial, AudioEngineOptions options) {
    auto channel = std::make_shared<AudioChannel>();
    auto status = std::make_shared<AudioStatus>();
    status->state = initial;
    // Set before the thread starts, so a failure the worker reports cannot be overwritten by this.
    status->state.available = true;
    status->state.ambient.reset();

    try {
        // Both callbacks are taken out before `options` is moved into the worker. `on_exit` has to
        // outlive the worker, because it runs after the worker is released.
        auto on_exit = std::move(options.on_exit);
        auto start_thread = std::move(options.start_thread);
        // Held by shared pointer because std::function needs a copyable callable, and an
        // AudioThread cannot be copied.
        auto worker = std::make_shared<AudioThread>(channel, status, initial, std::move(options));
        std::function<void()> body = [worker = std::move(worker),
                                      on_exit = std::move(on_exit)]() mutable {
            pthread_setname_np(pthread_self(), "orvix-audio");
            worker->run();
            worker.reset();
            if (on_exit) on_exit();
        };
        if (start_thread) {
            start_thread(std::move(body));
        } else {
            std::thread(std::move(body)).detach();
        }
    } catch (const std::exception& e) {
        fatal_exit(std::string("spawn audio thread: ") + e.what());
    }
    return AudioEngine(std::move(channel), std::move(status));
}

}  // namespace orvix
