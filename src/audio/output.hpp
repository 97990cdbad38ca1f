#pragma once
// Output backends: something that pulls rendered frames out of a Mixer on a thread of its own.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/mixer.hpp"
#include "core/expected.hpp"

namespace orvix::audio {

class OutputBackend {
  public:
    virtual ~OutputBackend() = default;
    // Opens the output, configures the mixer with the output's format and starts pulling from
    // it. The error is a text for the log.
    virtual Expected<void, std::string> open(Mixer& mixer) = 0;
    // Stops pulling; when it returns, the mixer is no longer touched. Safe to call twice.
    virtual void close() = 0;
};

// The default output device through SDL2 (audio subsystem only). `driver`, when not empty, names
// the SDL audio driver to use ("disk", "dummy", ...); otherwise SDL's own choice applies
// (SDL_AUDIODRIVER is honoured).
std::unique_ptr<OutputBackend> make_sdl_backend(std::string driver = {});

// Sends the error lines of the ALSA library (which SDL's ALSA driver uses; without a sound card it
// reports every failed lookup, "Unknown PCM default" and the like) to the program's log at debug
// level, under the target "orvix_lib::audio::alsa", instead of standard error. Done once per
// process; the SDL backend does it before it first starts SDL's audio.
void route_sound_library_messages();

// A stand-in for a device, for tests: the test holds it and pulls frames itself, on its own
// thread, from whatever mixer a FakeBackend opened on it. Opening fails with `fail_with` when that
// is not empty.
class FakeOutput {
  public:
    explicit FakeOutput(std::uint32_t rate = 48'000, std::uint16_t channels = 1,
                        std::string fail_with = {})
        : rate_(rate), channels_(channels), fail_with_(std::move(fail_with)) {}

    bool is_open() const;
    // Renders `frames` interleaved frames (silence while nothing is open).
    std::vector<float> pull(std::size_t frames);

  private:
    friend class FakeBackend;
    const std::uint32_t rate_;
    const std::uint16_t channels_;
    const std::string fail_with_;
    mutable std::mutex mutex_;
    Mixer* mixer_ = nullptr;
};

class FakeBackend final : public OutputBackend {
  public:
    explicit FakeBackend(std::shared_ptr<FakeOutput> output) : output_(std::move(output)) {}
    ~FakeBackend() override { close(); }
    Expected<void, std::string> open(Mixer& mixer) override;
    void close() override;

  private:
    std::shared_ptr<FakeOutput> output_;
    bool registered_ = false;  // this backend's mixer is the one the output pulls from
};

}  // namespace orvix::audio
