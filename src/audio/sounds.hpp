#pragma once
// The five completion sounds: short fixed sequences of sine notes and rests, each element a finite
// mono source at 48 kHz whose samples are computed one by one as the output pulls them.
//
// The arithmetic is 32-bit float in source order (this file's .cpp is built with
// -ffp-contract=off), so every sample is reproducible bit for bit.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>

#include "audio/source.hpp"
#include "core/records.hpp"

namespace orvix::audio {

class Sink;

inline constexpr std::uint32_t kToneSampleRate = 48'000;

// One note of a completion sound.
struct ToneNote {
    float frequency;  // hertz
    std::uint32_t duration_ms;
    float gain;  // 0..1
};

// A stretch of silence between notes.
struct Rest {
    std::uint32_t duration_ms;
};

using SoundElement = std::variant<ToneNote, Rest>;

// The elements of a sound, in playing order.
std::span<const SoundElement> completion_sound_elements(CompletionSound sound);

// A sine note with an 8 ms linear fade-in and a fade-out that steps down once per millisecond to
// silence in the last millisecond. The phase starts one step past zero; the note ends once no
// more than one sample period (20,833 ns) of its duration is left, which is 48 samples per ms.
class ToneSource final : public Source {
  public:
    explicit ToneSource(const ToneNote& note);

    std::uint32_t sample_rate() const override { return kToneSampleRate; }
    std::size_t read(float* out, std::size_t count) override;

  private:
    float omega_;        // frequency × 2π
    float gain_;         // note gain
    float duration_ms_;  // whole milliseconds, the fade-out's divisor
    std::uint64_t remaining_ns_;
    float fade_in_ns_ = 8'000'000.0f;  // left of the fade-in; 1 once it is 0 or below
    std::uint32_t index_ = 0;          // samples produced so far
};

// Silence: duration × 48 zero samples at 48 kHz.
class RestSource final : public Source {
  public:
    explicit RestSource(std::uint32_t duration_ms)
        : remaining_(static_cast<std::size_t>(duration_ms) * (kToneSampleRate / 1000)) {}

    std::uint32_t sample_rate() const override { return kToneSampleRate; }
    std::size_t read(float* out, std::size_t count) override;

  private:
    std::size_t remaining_;
};

// A fresh source playing one element from its start.
std::unique_ptr<Source> make_element_source(const SoundElement& element);

// Appends one source per element of `sound` to `effects`, in order, and returns at once. The sink
// plays them back to back, after whatever it still holds.
void play_completion_sound(Sink& effects, CompletionSound sound);

}  // namespace orvix::audio
