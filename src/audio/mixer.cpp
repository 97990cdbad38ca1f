#include "audio/mixer.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace orvix::audio {

namespace {

// Frames rendered per pass before `configure` is called, and samples read from a source at once.
constexpr std::size_t kDefaultMaxFrames = 1024;
constexpr std::size_t kReadAhead = 1024;

// 0..1; NaN counts as silence.
float clamp_volume(float volume) {
    if (!(volume > 0.0f)) return 0.0f;
    return volume < 1.0f ? volume : 1.0f;
}

// -1..1; NaN counts as silence.
float clip_sample(float sample) {
    if (std::isnan(sample)) return 0.0f;
    return std::clamp(sample, -1.0f, 1.0f);
}

}  // namespace

void Sink::append(std::unique_ptr<Source> source) {
    if (!source) return;
    // The new vector is allocated before taking the lock so the puller never waits on the heap.
    // Its size can be read unlocked: only this thread ever changes the vector.
    std::vector<std::unique_ptr<Source>> kept;
    kept.reserve(sources_.size() + 1);
    {
        std::lock_guard lock(mixer_.mutex_);
        for (std::size_t i = head_; i < sources_.size(); ++i) {
            kept.push_back(std::move(sources_[i]));
        }
        kept.push_back(std::move(source));
        sources_.swap(kept);
        head_ = 0;  // the playing source, if any, is now the first; its state stays valid
    }
    // `kept` now holds the finished sources; they are freed here, outside the lock.
}

void Sink::set_volume(float volume) {
    std::lock_guard lock(mixer_.mutex_);
    volume_ = clamp_volume(volume);
}

float Sink::volume() const {
    std::lock_guard lock(mixer_.mutex_);
    return volume_;
}

void Sink::play() {
    std::lock_guard lock(mixer_.mutex_);
    paused_ = false;
}

void Sink::pause() {
    std::lock_guard lock(mixer_.mutex_);
    paused_ = true;
}

bool Sink::paused() const {
    std::lock_guard lock(mixer_.mutex_);
    return paused_;
}

void Sink::clear() {
    std::vector<std::unique_ptr<Source>> dropped;
    {
        // render() holds this lock for a whole buffer, so once we have it the puller is not
        // inside any of these sources, and it cannot reach them after we let go.
        std::lock_guard lock(mixer_.mutex_);
        dropped.swap(sources_);
        head_ = 0;
        reset_playback_locked();
        paused_ = true;
    }
}

std::size_t Sink::queued() const {
    std::lock_guard lock(mixer_.mutex_);
    return sources_.size() - head_;
}

void Sink::reset_playback_locked() {
    source_rate_ = 0;
    phase_ = 0;
    previous_ = 0.0f;
    current_ = 0.0f;
    primed_ = false;
    last_ = false;
    filled_ = 0;
    taken_ = 0;
    drained_ = false;
}

bool Sink::fetch_locked(float& sample) {
    if (taken_ == filled_) {
        if (drained_ || scratch_.empty()) return false;
        const std::size_t want = scratch_.size();
        const std::size_t got = std::min(sources_[head_]->read(scratch_.data(), want), want);
        drained_ = got < want;
        filled_ = got;
        taken_ = 0;
        if (got == 0) return false;
    }
    sample = scratch_[taken_++];
    return true;
}

bool Sink::start_locked() {
    while (head_ < sources_.size()) {
        reset_playback_locked();
        source_rate_ = sources_[head_]->sample_rate();
        // A source without a rate could never advance; it is passed over like an empty one.
        if (source_rate_ != 0 && fetch_locked(previous_)) {
            if (!fetch_locked(current_)) {
                last_ = true;
                current_ = previous_;
            }
            primed_ = true;
            return true;
        }
        ++head_;
    }
    reset_playback_locked();
    return false;
}

bool Sink::advance_locked() {
    if (last_) return false;
    previous_ = current_;
    if (!fetch_locked(current_)) {
        // The final sample is held for the part of its period that is still to be played, so a
        // source of N samples lasts N sample periods at any output rate.
        last_ = true;
        current_ = previous_;
    }
    return true;
}

void Sink::mix_locked(float* out, std::size_t frames, std::uint32_t rate) {
    if (paused_ || rate == 0) return;
    const float volume = volume_;
    std::size_t i = 0;
    while (i < frames) {
        if (!primed_ && !start_locked()) return;
        bool finished = false;
        while (i < frames && !finished) {
            // At phase 0 the sample passes through untouched, so equal rates are sample-exact.
            float sample = previous_;
            if (phase_ != 0) {
                const float weight =
                    static_cast<float>(static_cast<double>(phase_) / static_cast<double>(rate));
                sample = previous_ + (current_ - previous_) * weight;
            }
            out[i++] += sample * volume;
            phase_ += source_rate_;
            while (phase_ >= rate) {
                phase_ -= rate;
                if (!advance_locked()) {
                    finished = true;
                    break;
                }
            }
        }
        if (finished) {
            // Skipped, not freed: the audio thread reclaims it on its next append or clear. The
            // next source starts in the very next frame.
            ++head_;
            reset_playback_locked();
        }
    }
}

Mixer::Mixer() : effects_(*this), ambient_(*this) {
    effects_.scratch_.assign(kReadAhead, 0.0f);
    ambient_.scratch_.assign(kReadAhead, 0.0f);
    configure(rate_, channels_, kDefaultMaxFrames);
}

void Mixer::configure(std::uint32_t rate, std::uint16_t channels, std::size_t max_frames) {
    std::lock_guard lock(mutex_);
    rate_ = rate;
    channels_ = std::max<std::uint16_t>(channels, 1);
    mono_.assign(std::max<std::size_t>(max_frames, 1), 0.0f);
}

void Mixer::render(float* out, std::size_t frames) {
    std::lock_guard lock(mutex_);
    const std::size_t channels = channels_;
    while (frames > 0) {
        const std::size_t n = std::min(frames, mono_.size());
        std::fill_n(mono_.data(), n, 0.0f);
        effects_.mix_locked(mono_.data(), n, rate_);
        ambient_.mix_locked(mono_.data(), n, rate_);
        for (std::size_t i = 0; i < n; ++i) {
            const float value = clip_sample(mono_[i]);
            std::fill_n(out, channels, value);
            out += channels;
        }
        frames -= n;
    }
}

}  // namespace orvix::audio
