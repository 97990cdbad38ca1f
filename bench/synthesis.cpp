// Synthesis speed of the completion sounds and the ambient noise.
//
// Each of the five sounds is played in a loop (a fresh source per element, one after another, as
// the effects sink would play them) and each noise kind from one endless source, read in chunks
// of 512 samples as an output callback would. One run synthesises 60 s of audio at the source's
// rate, again and again until at least 0.5 s of wall time has passed; the best of three runs is
// kept, since the machine is shared. Prints samples per second and the multiple of real time
// (samples per second divided by the source's rate) against the goal of 500x real time.
//
// Usage: synthesis

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio/noise.hpp"
#include "audio/sounds.hpp"

using namespace orvix;
using namespace orvix::audio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kChunk = 512;
constexpr double kAudioSeconds = 60.0;
constexpr double kMinWallSeconds = 0.5;
constexpr int kRuns = 3;
constexpr double kGoal = 500.0;

// A completion sound played over and over: when an element ends, the next one starts in the
// same chunk.
class LoopedSound {
  public:
    explicit LoopedSound(CompletionSound sound)
        : elements_(completion_sound_elements(sound)),
          current_(make_element_source(elements_[0])) {}

    void fill(float* out, std::size_t count) {
        std::size_t done = 0;
        while (done < count) {
            done += current_->read(out + done, count - done);
            if (done < count) {
                next_ = (next_ + 1) % elements_.size();
                current_ = make_element_source(elements_[next_]);
            }
        }
    }

  private:
    std::span<const SoundElement> elements_;
    std::size_t next_ = 0;
    std::unique_ptr<Source> current_;
};

// Keeps the samples observable so that no work is optimised away.
volatile float g_last_sample = 0.0f;

// `fill(out, n)` writes n samples. Returns the best rate, in samples per second, of kRuns runs.
template <class Fill>
double measure(std::uint32_t rate, Fill&& fill) {
    const auto per_round = static_cast<std::size_t>(kAudioSeconds * rate);
    std::vector<float> buf(kChunk);
    double best = 0.0;
    for (int run = 0; run < kRuns; ++run) {
        std::size_t samples = 0;
        const auto start = Clock::now();
        double elapsed = 0.0;
        do {
            for (std::size_t done = 0; done < per_round; done += kChunk) {
                const std::size_t n = std::min(kChunk, per_round - done);
                fill(buf.data(), n);
                g_last_sample = buf[n - 1];
            }
            samples += per_round;
            elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        } while (elapsed < kMinWallSeconds);
        best = std::max(best, static_cast<double>(samples) / elapsed);
    }
    return best;
}

void report(const std::string& name, std::uint32_t rate, double samples_per_second) {
    const double multiple = samples_per_second / rate;
    std::printf(
        "%-14s %6u Hz  %8.2f M samples/s  %7.0fx real time  (goal >= %.0fx real time: %s)\n",
        name.c_str(), rate, samples_per_second / 1e6, multiple, kGoal,
        multiple >= kGoal ? "met" : "NOT met");
}

}  // namespace

int main() {
    const CompletionSound sounds[] = {CompletionSound::Classic, CompletionSound::Chime,
                                      CompletionSound::Bell, CompletionSound::Beep,
                                      CompletionSound::Soft};
    for (CompletionSound sound : sounds) {
        LoopedSound looped(sound);
        const double r =
            measure(kToneSampleRate, [&](float* out, std::size_t n) { looped.fill(out, n); });
        report("sound " + std::string(name_of(sound)), kToneSampleRate, r);
    }

    const AmbientKind kinds[] = {AmbientKind::White, AmbientKind::Pink, AmbientKind::Brown};
    for (AmbientKind kind : kinds) {
        NoiseSource noise(kind);
        const double r =
            measure(noise.sample_rate(), [&](float* out, std::size_t n) { noise.read(out, n); });
        report("noise " + std::string(name_of(kind)), noise.sample_rate(), r);
    }
    return 0;
}
