#pragma once
// A source of mono 32-bit float samples at its own rate, finite or endless, pulled by the output
// layer on its own thread. Reading allocates nothing, takes no lock and makes no system call.

#include <cstddef>
#include <cstdint>

namespace orvix::audio {

class Source {
  public:
    virtual ~Source() = default;
    virtual std::uint32_t sample_rate() const = 0;
    // Writes up to `count` samples into `out` and returns how many it wrote: fewer than asked
    // only once the source has ended (an endless source always fills the request).
    virtual std::size_t read(float* out, std::size_t count) = 0;
};

}  // namespace orvix::audio
