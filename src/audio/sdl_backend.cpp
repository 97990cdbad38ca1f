#include <SDL.h>

#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "audio/output.hpp"

namespace orvix::audio {

namespace {

// SDL's audio subsystem is process-wide: every backend shares one initialisation, counted here.
// The driver hint is only set while nobody holds the subsystem, and devices are opened and closed
// under the same lock because SDL does not guard its device table against concurrent opens.
std::mutex g_sdl_mutex;
int g_sdl_users = 0;

std::string sdl_error(const char* what) {
    return std::string(what) + ": " + SDL_GetError();
}

Expected<void, std::string> acquire_audio_locked(const std::string& driver) {
    if (g_sdl_users == 0) {
        route_sound_library_messages();
        // SDL's audio brings its event subsystem up, which would otherwise catch SIGINT and SIGTERM
        // (where they still have their default action) to queue a quit event nobody here reads:
        // the process could then no longer be ended by them. SDL_Quit forgets hints, so this is
        // set again at every first acquisition.
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        if (driver.empty()) {
            // SDL's own choice, which honours SDL_AUDIODRIVER.
            SDL_ResetHint(SDL_HINT_AUDIODRIVER);
        } else {
            // Override, or a SDL_AUDIODRIVER in the environment would win over the hint.
            SDL_SetHintWithPriority(SDL_HINT_AUDIODRIVER, driver.c_str(), SDL_HINT_OVERRIDE);
        }
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            std::string error = sdl_error("audio init");
            SDL_Quit();  // nobody else holds SDL: drop the hint and whatever the attempt left
            return Unexpected(std::move(error));
        }
    } else if (!driver.empty()) {
        const char* current = SDL_GetCurrentAudioDriver();
        if (current == nullptr || SDL_strcasecmp(current, driver.c_str()) != 0) {
            return Unexpected("audio init: the " + std::string(current ? current : "none") +
                              " driver is already in use, not " + driver);
        }
    }
    ++g_sdl_users;
    return {};
}

void release_audio_locked() {
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    // The program uses SDL for nothing else: once the last backend is gone, let SDL free its
    // global state too (hints, error buffers).
    if (--g_sdl_users == 0) SDL_Quit();
}

class SdlBackend final : public OutputBackend {
  public:
    explicit SdlBackend(std::string driver) : driver_(std::move(driver)) {}
    ~SdlBackend() override { close(); }
    SdlBackend(const SdlBackend&) = delete;
    SdlBackend& operator=(const SdlBackend&) = delete;

    Expected<void, std::string> open(Mixer& mixer) override {
        if (device_ != 0) return Unexpected(std::string("audio open: already open"));
        std::lock_guard lock(g_sdl_mutex);
        if (auto acquired = acquire_audio_locked(driver_); !acquired) return acquired;

        SDL_AudioSpec want{};
        want.freq = 48'000;
        want.format = AUDIO_F32SYS;
        want.channels = 2;
        want.samples = 1024;
        want.callback = &SdlBackend::fill;
        want.userdata = this;
        SDL_AudioSpec have{};
        mixer_ = &mixer;
        // Rate and channel count follow the device; SDL converts the sample format if needed.
        const SDL_AudioDeviceID device =
            SDL_OpenAudioDevice(nullptr, 0, &want, &have,
                                SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE);
        if (device == 0) {
            std::string error = sdl_error("audio open");
            mixer_ = nullptr;
            release_audio_locked();
            return Unexpected(std::move(error));
        }
        if (have.freq <= 0 || have.channels == 0 || have.format != AUDIO_F32SYS) {
            SDL_CloseAudioDevice(device);
            mixer_ = nullptr;
            release_audio_locked();
            return Unexpected(std::string("audio open: the device offered no usable format"));
        }
        // The device starts paused, so the callback cannot run before the mixer knows the format.
        frame_bytes_ = sizeof(float) * have.channels;
        mixer.configure(static_cast<std::uint32_t>(have.freq), have.channels,
                        have.samples > 0 ? have.samples : want.samples);
        device_ = device;
        SDL_PauseAudioDevice(device_, 0);
        return {};
    }

    void close() override {
        if (device_ == 0) return;
        std::lock_guard lock(g_sdl_mutex);
        SDL_PauseAudioDevice(device_, 1);
        // Returns once SDL's audio thread has stopped, so the callback is done with the mixer.
        SDL_CloseAudioDevice(device_);
        device_ = 0;
        mixer_ = nullptr;
        release_audio_locked();
    }

  private:
    // SDL's audio thread. Nothing here throws, allocates or logs; the only lock is the mixer's.
    static void SDLCALL fill(void* userdata, Uint8* stream, int len) noexcept {
        const auto& self = *static_cast<const SdlBackend*>(userdata);
        const std::size_t bytes = len > 0 ? static_cast<std::size_t>(len) : 0;
        const std::size_t frames = bytes / self.frame_bytes_;
        self.mixer_->render(reinterpret_cast<float*>(stream), frames);
        // Float frames always fill the buffer exactly; any stray tail is silenced all the same.
        const std::size_t used = frames * self.frame_bytes_;
        if (used < bytes) std::memset(stream + used, 0, bytes - used);
    }

    const std::string driver_;
    SDL_AudioDeviceID device_ = 0;
    Mixer* mixer_ = nullptr;
    std::size_t frame_bytes_ = sizeof(float) * 2;
};

}  // namespace

std::unique_ptr<OutputBackend> make_sdl_backend(std::string driver) {
    return std::make_unique<SdlBackend>(std::move(driver));
}

}  // namespace orvix::audio
