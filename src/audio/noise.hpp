#pragma once
// The ambient noise: an endless mono source at 44.1 kHz of white, pink or brown noise shaped from
// a xorshift64* generator. Every new source starts from the same generator state, so each start
// of the noise replays the same sequence.
//
// The arithmetic is 32-bit float in source order (this file's .cpp is built with
// -ffp-contract=off).

#include <array>
#include <cstddef>
#include <cstdint>

#include "audio/source.hpp"
#include "core/records.hpp"

namespace orvix::audio {

class NoiseSource final : public Source {
  public:
    static constexpr std::uint64_t kSeed = 0x9E3779B97F4A7C15;
    static constexpr std::uint32_t kSampleRate = 44'100;

    explicit NoiseSource(AmbientKind kind) : kind_(kind) {}

    // The next sample, within -1..1.
    float next();

    std::uint32_t sample_rate() const override { return sample_rate_; }
    // Always fills the whole request.
    std::size_t read(float* out, std::size_t count) override;

    AmbientKind kind() const { return kind_; }
    // Generator state after the samples produced so far.
    std::uint64_t state() const { return state_; }
    // Pink filter state, b0 to b6.
    std::array<float, 7> pink_filter() const { return {b0_, b1_, b2_, b3_, b4_, b5_, b6_}; }
    // Brown integrator, always within -1..1.
    float brown_acc() const { return brown_acc_; }

  private:
    std::uint64_t state_ = kSeed;
    std::uint32_t sample_rate_ = kSampleRate;
    float b0_ = 0.0f;
    float b1_ = 0.0f;
    float b2_ = 0.0f;
    float b3_ = 0.0f;
    float b4_ = 0.0f;
    float b5_ = 0.0f;
    float b6_ = 0.0f;
    float brown_acc_ = 0.0f;
    AmbientKind kind_;
};

}  // namespace orvix::audio
