#pragma once
// Starting the application state in a test, on a fake audio device.

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "audio/output.hpp"
#include "host/host.hpp"
#include "state/app_state.hpp"

namespace orvix::test_support {

// Start-up options whose audio engine plays into `out` instead of a sound card.
inline InitOptions fake_audio_options(std::shared_ptr<audio::FakeOutput> out) {
    InitOptions options;
    options.audio.make_backend = [out = std::move(out)] {
        return std::make_unique<audio::FakeBackend>(out);
    };
    return options;
}

// The started state, or null after failing the test with the reason.
inline std::shared_ptr<AppState> start_state(host::Host& host, InitOptions options) {
    auto started = init_state(host, options);
    if (!started) {
        ADD_FAILURE() << started.error().display();
        return nullptr;
    }
    return *started;
}

}  // namespace orvix::test_support
