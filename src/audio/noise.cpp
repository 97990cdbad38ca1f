#include "audio/noise.hpp"

#include <algorithm>

namespace orvix::audio {

float NoiseSource::next() {
    // xorshift64*: advance, then take the top 24 bits of the scrambled value.
    std::uint64_t x = state_;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    state_ = x;
    const std::uint64_t r = (x * 0x2545F4914F6CDD1DULL) >> 40;
    // Exact: r has 24 bits, so w is a multiple of 2^-23 in -1..1.
    const float w = static_cast<float>(r) * 0x1p-23f - 1.0f;

    float out = 0.0f;
    switch (kind_) {
        case AmbientKind::White:
            out = 0.5f * w;
            break;
        case AmbientKind::Pink: {
            // Paul Kellet's refined filter; b6 joins the sum with its value from the previous
            // sample.
            b0_ = 0.99886f * b0_ + 0.0555179f * w;
            b1_ = 0.99332f * b1_ + 0.0750759f * w;
            b2_ = 0.969f * b2_ + 0.153852f * w;
            b3_ = 0.8665f * b3_ + 0.3104856f * w;
            b4_ = 0.55f * b4_ + 0.5329522f * w;
            b5_ = -0.7616f * b5_ - 0.016898f * w;
            const float p = b0_ + b1_ + b2_ + b3_ + b4_ + b5_ + b6_ + 0.5362f * w;
            b6_ = 0.115926f * w;
            out = 0.11f * p;
            break;
        }
        case AmbientKind::Brown:
            brown_acc_ = std::clamp((brown_acc_ + 0.02f * w) * 0.9995f, -1.0f, 1.0f);
            out = 3.5f * brown_acc_;
            break;
    }
    return std::clamp(out, -1.0f, 1.0f);
}

std::size_t NoiseSource::read(float* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        out[i] = next();
    return count;
}

}  // namespace orvix::audio
