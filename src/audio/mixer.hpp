#pragma once
// The output mixer: two sinks (effects and ambient) mixed into one stream at the device's rate.
// The audio thread appends, clears and sets volumes; the output backend's thread pulls rendered
// frames. The mixer's own lock is held by the puller for one buffer and by the audio thread for a
// few pointer moves; nothing is allocated or freed on the pulling side.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/source.hpp"

namespace orvix::audio {

class Mixer;

// A queue of sources played one after another, with a volume and a pause switch.
class Sink {
  public:
    // Queues a source behind everything already queued.
    void append(std::unique_ptr<Source> source);
    // Every sample the sink plays is multiplied by `volume` (clamped to 0..1).
    void set_volume(float volume);
    float volume() const;
    void play();
    void pause();
    bool paused() const;
    // Drops every queued and playing source and pauses the sink. When it returns, the output no
    // longer touches any of them.
    void clear();
    // Sources not yet finished.
    std::size_t queued() const;

  private:
    friend class Mixer;
    explicit Sink(Mixer& mixer) : mixer_(mixer) {}
    // Adds this sink's next `frames` samples at `rate`, times its volume, into `out` (under the
    // mixer lock).
    void mix_locked(float* out, std::size_t frames, std::uint32_t rate);
    // Makes the first unfinished source the playing one; false when none is left.
    bool start_locked();
    // Moves the playing source one sample on; false when its last sample has been used.
    bool advance_locked();
    // Takes the playing source's next sample through `scratch_`; false once it has ended.
    bool fetch_locked(float& sample);
    // Forgets the playing source's read-ahead and interpolation state.
    void reset_playback_locked();

    Mixer& mixer_;
    // Only the audio thread changes the vector itself (always under the lock); the puller reads
    // the sources and moves `head_`.
    std::vector<std::unique_ptr<Source>> sources_;
    std::size_t head_ = 0;  // sources before it have ended
    float volume_ = 1.0f;
    bool paused_ = false;
    // Linear resampling of the playing source to the output rate. The read position lies between
    // `previous_` and `current_`, `phase_ / rate` of the way (exact integer steps, no drift).
    std::uint32_t source_rate_ = 0;
    std::uint64_t phase_ = 0;
    float previous_ = 0.0f;
    float current_ = 0.0f;
    bool primed_ = false;  // previous_/current_ hold the playing source's samples
    bool last_ = false;    // previous_ is the playing source's final sample
    // Read-ahead from the playing source: scratch_[taken_, filled_) are still to be used.
    std::vector<float> scratch_;  // sized by the mixer before mixing starts; never grown later
    std::size_t filled_ = 0;
    std::size_t taken_ = 0;
    bool drained_ = false;  // the playing source returned a short read
};

class Mixer {
  public:
    Mixer();
    Mixer(const Mixer&) = delete;
    Mixer& operator=(const Mixer&) = delete;

    Sink& effects() { return effects_; }
    Sink& ambient() { return ambient_; }

    // Fixes the output format before pulling starts; `max_frames` bounds one render call.
    void configure(std::uint32_t rate, std::uint16_t channels, std::size_t max_frames);
    std::uint32_t rate() const { return rate_; }
    std::uint16_t channels() const { return channels_; }

    // Fills `frames` interleaved frames (channels() samples each) into `out`: both sinks mixed,
    // clipped to -1..1, the same value on every channel. Silence where nothing plays. Called on
    // the backend's thread; allocates nothing.
    void render(float* out, std::size_t frames);

  private:
    friend class Sink;
    mutable std::mutex mutex_;
    Sink effects_;
    Sink ambient_;
    std::uint32_t rate_ = 48'000;
    std::uint16_t channels_ = 1;
    std::vector<float> mono_;
};

}  // namespace orvix::audio
