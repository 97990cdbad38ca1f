/*
 * Turns a completion sound into queued sources: a fixed table gives its notes and rests, each
 * entry becomes a source of its own, and the sink receives them in table order. Each source counts
 * down what it has left as it is read, so a read can stop at any sample and the next one carries
 * on from there. A source that has run out returns 0.
 */
#include "audio/sounds.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "audio/mixer.hpp"

namespace orvix::audio {

namespace {

// One sample period, cut to whole nanoseconds.
constexpr std::uint64_t kSamplePeriodNs = 1'000'000'000 / kToneSampleRate;  // 20,833
constexpr std::uint64_t kNsPerMs = 1'000'000;
constexpr float kTwoPi = 6.2831855f;
constexpr float kRate = 48'000.0f;
constexpr float kFadeInNs = 8'000'000.0f;
// The fade-in counter drops by the exact period, as a float: 20,833.334.
constexpr float kFadeInStep = 1'000'000'000.0f / kRate;

constexpr std::array<SoundElement, 2> kClassic = {
    ToneNote{523.25f, 220, 0.55f},
    ToneNote{659.26f, 360, 0.55f},
};
constexpr std::array<SoundElement, 3> kChime = {
    ToneNote{523.25f, 180, 0.5f},
    ToneNote{659.26f, 180, 0.5f},
    ToneNote{783.99f, 420, 0.5f},
};
constexpr std::array<SoundElement, 2> kBell = {
    ToneNote{880.0f, 700, 0.45f},
    ToneNote{1760.0f, 260, 0.18f},
};
// In samples: 5,760 of tone, 3,360 of silence, then 5,760 of tone.
constexpr std::array<SoundElement, 3> kBeep = {
    ToneNote{1000.0f, 120, 0.5f},
    Rest{70},
    ToneNote{1000.0f, 120, 0.5f},
};
constexpr std::array<SoundElement, 1> kSoft = {
    ToneNote{440.0f, 600, 0.38f},
};

}  // namespace

std::span<const SoundElement> completion_sound_elements(CompletionSound sound) {
    switch (sound) {
        case CompletionSound::Classic:
            return kClassic;
        case CompletionSound::Chime:
            return kChime;
        case CompletionSound::Bell:
            return kBell;
        case CompletionSound::Beep:
            return kBeep;
        case CompletionSound::Soft:
            return kSoft;
    }
    // Reached only by a value that matches no case above.
    return kClassic;
}

ToneSource::ToneSource(const ToneNote& note)
    : omega_(note.frequency * kTwoPi),
      gain_(note.gain),
      duration_ms_(static_cast<float>(note.duration_ms)),
      remaining_ns_(static_cast<std::uint64_t>(note.duration_ms) * kNsPerMs) {}

std::size_t ToneSource::read(float* out, std::size_t count) {
    std::size_t written = 0;
    // The cut period leaves 16 ns over per millisecond: a 700 ms note gives 33,600 samples and
    // stops with 11,200 ns left, still under one period. A zero duration never enters the loop, so
    // the division by duration_ms_ is not reached.
    while (written < count && remaining_ns_ > kSamplePeriodNs) {
        float fade_in = 1.0f;
        if (fade_in_ns_ > 0.0f) {
            // The first sample gets 0, and full level comes after about 384 samples (8,000,000 /
            // 20,833.334).
            fade_in = 1.0f - fade_in_ns_ / kFadeInNs;
            fade_in_ns_ -= kFadeInStep;
        }
        // Computed from the sample index instead of summed step by step, so rounding errors do not
        // pile up over the note.
        const float phase = (omega_ * static_cast<float>(index_ + 1)) / kRate;
        const float tone = std::sin(phase);
        // For a 220 ms note the first sample has 220/220, the second already 219/220.
        const float fade_out =
            static_cast<float>(remaining_ns_ / kNsPerMs) / duration_ms_;  // whole ms, cut down
        out[written++] = fade_in * (gain_ * (fade_out * tone));
        remaining_ns_ -= kSamplePeriodNs;
        ++index_;
    }
    return written;
}

std::size_t RestSource::read(float* out, std::size_t count) {
    const std::size_t n = std::min(count, remaining_);
    std::fill_n(out, n, 0.0f);
    remaining_ -= n;
    return n;
}

std::unique_ptr<Source> make_element_source(const SoundElement& element) {
    if (const auto* note = std::get_if<ToneNote>(&element)) {
        return std::make_unique<ToneSource>(*note);
    }
    return std::make_unique<RestSource>(std::get<Rest>(element).duration_ms);
}

void play_completion_sound(Sink& effects, CompletionSound sound) {
    for (const SoundElement& element : completion_sound_elements(sound)) {
        effects.append(make_element_source(element));
    }
}

}  // namespace orvix::audio
