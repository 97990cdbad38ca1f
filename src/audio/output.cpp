#include "audio/output.hpp"

namespace orvix::audio {

namespace {

// One render pass of the fake device; longer pulls are split by the mixer.
constexpr std::size_t kFakeMaxFrames = 512;

}  // namespace

bool FakeOutput::is_open() const {
    std::lock_guard lock(mutex_);
    return mixer_ != nullptr;
}

std::vector<float> FakeOutput::pull(std::size_t frames) {
    std::vector<float> out(frames * channels_, 0.0f);
    std::lock_guard lock(mutex_);
    if (mixer_ != nullptr) mixer_->render(out.data(), frames);
    return out;
}

Expected<void, std::string> FakeBackend::open(Mixer& mixer) {
    if (!output_) return Unexpected(std::string("fake output: none given"));
    if (!output_->fail_with_.empty()) return Unexpected(output_->fail_with_);
    std::lock_guard lock(output_->mutex_);
    if (output_->mixer_ != nullptr) return Unexpected(std::string("fake output: already open"));
    mixer.configure(output_->rate_, output_->channels_, kFakeMaxFrames);
    output_->mixer_ = &mixer;
    registered_ = true;
    return {};
}

void FakeBackend::close() {
    if (!output_ || !registered_) return;
    // Under the output's lock, so a pull in progress finishes before the mixer is let go.
    std::lock_guard lock(output_->mutex_);
    output_->mixer_ = nullptr;
    registered_ = false;
}

}  // namespace orvix::audio
