/*
 * Checks the audio engine from the outside: commands go in through send(), and the samples that
 * come out are compared float for float with the same sound or noise rendered by a separate mixer
 * and scaled by the expected volume. Most tests run over a fake device that yields samples only
 * when the test pulls them, so positions in the stream are exact frame counts. The usual order is
 * to wait for the device, send, sync, then pull; a pull before the sync could miss the command.
 * The remaining tests cover a failing device, an exception in the command loop, the life of the
 * thread, and SDL's disk driver.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "audio/engine.hpp"
#include "audio/noise.hpp"
#include "audio/sounds.hpp"
#include "core/log.hpp"
#include "support/fatal_reports.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

using namespace orvix;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kRate = 48'000;

// What the mixer makes of a sound or a noise at volume 1, rendered by a mixer of the same format.
std::vector<float> reference_sound(CompletionSound sound, std::size_t frames,
                                   std::uint32_t rate = kRate) {
    audio::Mixer mixer;
    mixer.configure(rate, 1, 4096);
    audio::play_completion_sound(mixer.effects(), sound);
    std::vector<float> out(frames);
    mixer.render(out.data(), frames);
    return out;
}

// Callers compare slices of the result, so it must be at least as long as all the frames pulled
// since the noise started, muted ones included.
std::vector<float> reference_noise(AmbientKind kind, std::size_t frames) {
    audio::Mixer mixer;
    mixer.configure(kRate, 1, 4096);
    mixer.ambient().append(std::make_unique<audio::NoiseSource>(kind));
    std::vector<float> out(frames);
    mixer.render(out.data(), frames);
    return out;
}

// Cuts count samples starting at from, then applies the volume. The vector is taken by value, so
// the caller's reference stays whole for the next comparison. from must not exceed the size; count
// may, since the vector is only ever shortened.
std::vector<float> scaled(std::vector<float> v, float volume, std::size_t from = 0,
                          std::size_t count = std::numeric_limits<std::size_t>::max()) {
    v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(from));
    if (count < v.size()) v.resize(count);
    for (auto& x : v)
        x *= volume;
    return v;
}

// The comparison is exact, so even the faintest sample fails it. An empty vector counts as silent.
bool silent(const std::vector<float>& v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
}

// Polls about every millisecond for up to 10 seconds. The predicate runs on the calling thread, at
// least once and possibly many times, so it must bear being repeated.
template <class Pred>
bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// An engine over a fake device that the test pulls from. send() then sync() makes sure the
// audio thread has carried the command out before the test listens.
class Rig {
  public:
    // The fake output is shared between the rig and the backend, so the test can pull from it
    // while the engine uses it. The engine is spawned last because its callbacks use the mutex,
    // the condition variable and the counters, which must exist by then.
    explicit Rig(AudioState initial = {}, std::string fail_with = {})
        : output_(std::make_shared<audio::FakeOutput>(kRate, 1, std::move(fail_with))) {
        AudioEngineOptions options;
        options.make_backend = [out = output_] {
            return std::make_unique<audio::FakeBackend>(out);
        };
        options.on_applied = [this](AudioCommand) {
            std::lock_guard lock(mutex_);
            ++applied_;
            changed_.notify_all();
        };
        options.on_exit = [this] {
            std::lock_guard lock(mutex_);
            exited_ = true;
            // Notifying while the lock is held matters here: the destructor's wait cannot return
            // before the lock is released, so changed_ is not destroyed in the middle of the call.
            changed_.notify_all();
        };
        engine_.emplace(spawn_audio_engine(initial, std::move(options)));
    }

    // The callbacks hold a bare pointer to this rig, so the members must not go away until the
    // thread has reported its exit. Dropping the handle comes first, as the thread runs on while
    // one exists. Both steps do no harm if a test has already taken them.
    ~Rig() {
        engine_.reset();
        wait_for_exit();
    }

    bool wait_ready() {
        return eventually([&] { return output_->is_open(); });
    }

    // sent_ needs no lock because only the test's thread touches it. Commands sent straight
    // through engine() or a copy are not counted here, and would leave applied_ unequal to sent_
    // in sync().
    void send(AudioCommand c) {
        ++sent_;
        EXPECT_TRUE(engine_->send(c));
    }

    // Returns void because ASSERT_TRUE needs it. On a timeout the assertion leaves only this
    // function: the test is marked as failed but its body goes on.
    void sync() {
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, 10s, [&] { return applied_ == sent_; }));
    }

    bool wait_for_exit() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return exited_; });
    }

    bool exited() {
        std::lock_guard lock(mutex_);
        return exited_;
    }

    std::vector<float> pull(std::size_t frames) { return output_->pull(frames); }
    AudioEngine& engine() { return *engine_; }
    std::optional<AudioEngine>& handle() { return engine_; }

  private:
    std::shared_ptr<audio::FakeOutput> output_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t applied_ = 0;
    std::size_t sent_ = 0;
    bool exited_ = false;
    // Optional so that it can be filled at the end of the constructor and emptied early through
    // handle().
    std::optional<AudioEngine> engine_;
};

// Sound lengths in frames: 27840 / 48000 is 0.58 s and 37440 / 48000 is 0.78 s. Pulling exactly
// this many ends on the sound's last frame, so a queued sound must begin with the very next pull.
constexpr std::size_t kClassic = 27'840;
constexpr std::size_t kChime = 37'440;

// Pins the byte layout: the tag in byte 0, a flag or enum value in byte 1, a float in bytes 4 to
// 7. For example, 0.25f has the bits 0x3E800000, stored lowest byte first as 00 00 80 3E.
TEST(AudioCommand, IsEightBytesWithTagByteAndLittleEndianFloat) {
    using B = std::array<std::uint8_t, 8>;
    const std::pair<AudioCommand, B> cases[] = {
        {AudioCommand::play_completion(), B{0, 0, 0, 0, 0, 0, 0, 0}},
        {AudioCommand::set_volume(0.5f), B{2, 0, 0, 0, 0x00, 0x00, 0x00, 0x3F}},
        {AudioCommand::set_muted(true), B{3, 1, 0, 0, 0, 0, 0, 0}},
        {AudioCommand::set_muted(false), B{3, 0, 0, 0, 0, 0, 0, 0}},
        {AudioCommand::set_sound(CompletionSound::Bell), B{4, 2, 0, 0, 0, 0, 0, 0}},
        {AudioCommand::ambient_start(AmbientKind::Brown), B{5, 2, 0, 0, 0, 0, 0, 0}},
        {AudioCommand::ambient_stop(), B{6, 0, 0, 0, 0, 0, 0, 0}},
        {AudioCommand::set_ambient_volume(0.25f), B{7, 0, 0, 0, 0x00, 0x00, 0x80, 0x3E}},
    };
    for (const auto& [command, bytes] : cases)
        EXPECT_EQ(command.bytes, bytes);
    // 0.55 has no exact binary form, so this shows that the float's bits survive the round trip
    // unrounded.
    EXPECT_EQ(AudioCommand::set_volume(0.55f).float_arg(), 0.55f);
}

TEST(AudioEngine, PlaysCompletionSoundsOneAfterAnotherAtTheVolume) {
    Rig rig;
    ASSERT_TRUE(rig.wait_ready());
    const auto classic = reference_sound(CompletionSound::Classic, kClassic);
    // Guards the comparisons below: against an all-zero reference, an engine that plays nothing
    // would pass.
    EXPECT_FALSE(silent(classic));

    // Two requests in a row: the second follows the first, never mixed into it.
    rig.send(AudioCommand::play_completion());
    rig.send(AudioCommand::play_completion());
    rig.sync();
    // The rig passes a default AudioState, so 0.55 is the default volume and Classic the default
    // sound.
    EXPECT_EQ(rig.pull(kClassic), scaled(classic, 0.55f));
    EXPECT_EQ(rig.pull(kClassic), scaled(classic, 0.55f));
    EXPECT_TRUE(silent(rig.pull(2000)));

    // A new sound applies to the next request, not to the one playing.
    rig.send(AudioCommand::play_completion());
    // Nothing has been pulled since the first request, so that request must have fixed its sound
    // when it was applied, not when its first frame is rendered.
    rig.send(AudioCommand::set_sound(CompletionSound::Chime));
    rig.send(AudioCommand::play_completion());
    rig.sync();
    EXPECT_EQ(rig.pull(kClassic), scaled(classic, 0.55f));
    EXPECT_EQ(rig.pull(kChime), scaled(reference_sound(CompletionSound::Chime, kChime), 0.55f));
}

TEST(AudioEngine, MutingDropsRequestsAndSilencesWithoutStopping) {
    Rig rig;
    ASSERT_TRUE(rig.wait_ready());
    const auto classic = reference_sound(CompletionSound::Classic, kClassic);

    // A request while muted is dropped, not kept for the unmute.
    rig.send(AudioCommand::set_muted(true));
    rig.send(AudioCommand::play_completion());
    rig.send(AudioCommand::set_muted(false));
    rig.sync();
    EXPECT_TRUE(silent(rig.pull(kClassic)));

    // Muting mid-sound silences it; the sound runs on and the rest is heard after unmuting.
    rig.send(AudioCommand::play_completion());
    rig.sync();
    EXPECT_EQ(rig.pull(10'000), scaled(classic, 0.55f, 0, 10'000));
    rig.send(AudioCommand::set_muted(true));
    rig.sync();
    EXPECT_TRUE(silent(rig.pull(5'000)));
    rig.send(AudioCommand::set_muted(false));
    rig.sync();
    // 10000 frames were heard and 5000 passed muted, so the sound resumes at frame 15000 with
    // 12840 left.
    EXPECT_EQ(rig.pull(kClassic - 15'000), scaled(classic, 0.55f, 15'000));
}

TEST(AudioEngine, VolumesAreClamped) {
    struct Case {
        float volume;
        float heard;
    };
    // NaN must come out as silence. At volume 0 the negative reference samples become -0.0, which
    // still compares equal to 0.0.
    const Case cases[] = {{1.7f, 1.0f},
                          {-0.2f, 0.0f},
                          {0.25f, 0.25f},
                          {std::numeric_limits<float>::quiet_NaN(), 0.0f}};
    const auto classic = reference_sound(CompletionSound::Classic, kClassic);
    Rig rig;
    ASSERT_TRUE(rig.wait_ready());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.volume);
        rig.send(AudioCommand::set_volume(c.volume));
        rig.send(AudioCommand::play_completion());
        rig.sync();
        // Pulling the whole sound, even when it is inaudible, uses it up; otherwise its rest would
        // run into the next case.
        EXPECT_EQ(rig.pull(kClassic), scaled(classic, c.heard));
    }
}

TEST(AudioEngine, AmbientNoiseStartsReplacesRestartsAndStops) {
    Rig rig;
    ASSERT_TRUE(rig.wait_ready());
    const auto white = reference_noise(AmbientKind::White, 3000);
    const auto pink = reference_noise(AmbientKind::Pink, 1000);

    rig.send(AudioCommand::ambient_start(AmbientKind::White));
    rig.sync();
    EXPECT_EQ(rig.pull(1000), scaled(white, 0.25f, 0, 1000));
    // The same kind again starts over from the generator's fixed start.
    rig.send(AudioCommand::ambient_start(AmbientKind::White));
    rig.sync();
    // Had the second start been ignored, this pull would return frames 1000 to 1999 of the noise
    // instead of 0 to 999.
    EXPECT_EQ(rig.pull(1000), scaled(white, 0.25f, 0, 1000));
    // Another kind replaces it.
    rig.send(AudioCommand::ambient_start(AmbientKind::Pink));
    rig.sync();
    EXPECT_EQ(rig.pull(1000), scaled(pink, 0.25f));
    rig.send(AudioCommand::ambient_stop());
    rig.sync();
    EXPECT_TRUE(silent(rig.pull(1000)));
    // Stopping again changes nothing.
    rig.send(AudioCommand::ambient_stop());
    // The sync also shows that a stop with nothing playing is still counted as applied; if it were
    // not, this would time out.
    rig.sync();
    EXPECT_TRUE(silent(rig.pull(1000)));
}

TEST(AudioEngine, AmbientVolumeWhileMutedTakesEffectAtUnmute) {
    Rig rig;
    ASSERT_TRUE(rig.wait_ready());
    const auto brown = reference_noise(AmbientKind::Brown, 3000);
    rig.send(AudioCommand::ambient_start(AmbientKind::Brown));
    rig.sync();
    EXPECT_EQ(rig.pull(1000), scaled(brown, 0.25f, 0, 1000));
    rig.send(AudioCommand::set_muted(true));
    rig.send(AudioCommand::set_ambient_volume(0.5f));
    rig.sync();
    // Setting the ambient volume must not make the noise audible while muted. This pull uses up
    // frames 1000 to 1999.
    EXPECT_TRUE(silent(rig.pull(1000)));
    rig.send(AudioCommand::set_muted(false));
    rig.sync();
    // The same source went on while muted, and now plays at the new volume.
    EXPECT_EQ(rig.pull(1000), scaled(brown, 0.5f, 2000, 1000));
}

TEST(AudioEngine, StartsMutedWithTheGivenSettings) {
    AudioState initial;
    initial.muted = true;
    initial.volume = 2.0f;  // clamped to 1 by the thread
    initial.sound = CompletionSound::Beep;
    initial.ambient = AmbientKind::Pink;  // never restored at start
    Rig rig(initial);
    ASSERT_TRUE(rig.wait_ready());
    EXPECT_EQ(rig.engine().status()->snapshot().ambient, std::nullopt);
    rig.send(AudioCommand::play_completion());
    rig.send(AudioCommand::ambient_start(AmbientKind::White));
    rig.sync();
    EXPECT_TRUE(silent(rig.pull(20'000)));
    rig.send(AudioCommand::set_muted(false));
    // The noise must be stopped before the pull, or it would be mixed into the beep and break the
    // exact comparison.
    rig.send(AudioCommand::ambient_stop());
    rig.send(AudioCommand::play_completion());
    rig.sync();
    // No scaling here: the initial volume of 2 is clamped to 1, which is the volume of the
    // reference.
    EXPECT_EQ(rig.pull(14'880), reference_sound(CompletionSound::Beep, 14'880));
}

TEST(AudioEngine, WithoutAnOutputEveryCommandIsStillTaken) {
    // Declared before the rig so that it is already capturing when the thread logs, and outlives
    // the rig, whose destructor waits for the thread.
    log::ScopedLogCapture capture;
    Rig rig({}, "no device here");
    ASSERT_TRUE(eventually([&] { return !rig.engine().status()->snapshot().available; }));
    const auto warnings = capture.with_message("audio: no output device \u2014 disabling");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].field("error"), "no device here");
    EXPECT_EQ(warnings[0].target, "orvix_lib::audio");
    rig.send(AudioCommand::play_completion());
    rig.send(AudioCommand::ambient_start(AmbientKind::White));
    rig.send(AudioCommand::set_volume(0.1f));
    // Passes only if all three commands reach on_applied although no device was opened.
    rig.sync();
    EXPECT_TRUE(silent(rig.pull(100)));
}

TEST(AudioEngine, StatusReportsAvailableUntilTheThreadGivesUp) {
    // The device takes its time to fail: meanwhile the status still says available.
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool release = false;
    std::atomic<bool> exited{false};
    AudioEngineOptions options;
    // Runs on the engine's thread: spawning has to return while this is still blocked, since
    // release is set only afterwards.
    options.make_backend = [&]() -> std::unique_ptr<audio::OutputBackend> {
        std::unique_lock lock(gate_mutex);
        gate.wait(lock, [&] { return release; });
        return std::make_unique<audio::FakeBackend>(
            std::make_shared<audio::FakeOutput>(kRate, 1, "gone"));
    };
    options.on_exit = [&] { exited = true; };
    {
        AudioEngine engine = spawn_audio_engine({}, std::move(options));
        // An EXPECT rather than an ASSERT, so that a failure still goes on to open the gate and
        // does not leave the thread waiting on it.
        EXPECT_TRUE(engine.status()->snapshot().available);
        {
            // Changing the flag under the mutex keeps the wake-up from falling between the
            // waiter's check and its sleep.
            std::lock_guard lock(gate_mutex);
            release = true;
        }
        gate.notify_all();
        EXPECT_TRUE(eventually([&] { return !engine.status()->snapshot().available; }));
    }
    // The callbacks refer to locals of this test, so it must not return before the thread is done
    // with them.
    EXPECT_TRUE(eventually([&] { return exited.load(); }));
}

TEST(AudioEngine, AFaultInTheLoopIsReportedAndTheEngineGoesQuiet) {
    test_support::FatalReports reports;
    std::atomic<int> applied{0};
    std::atomic<bool> exited{false};
    AudioEngineOptions options;
    options.make_backend = [] {
        return std::make_unique<audio::FakeBackend>(std::make_shared<audio::FakeOutput>(kRate, 1));
    };
    // The first command fails after it was carried out; the rest are only counted.
    options.on_applied = [&](AudioCommand) {
        // The counter goes up before the throw, so the failed command counts as 1 and the one sent
        // after the fault brings it to 2.
        if (applied++ == 0) throw std::runtime_error("applying broke");
    };
    options.on_exit = [&] { exited = true; };
    {
        AudioEngine engine = spawn_audio_engine({}, std::move(options));
        EXPECT_TRUE(engine.send(AudioCommand::play_completion()));
        EXPECT_TRUE(eventually([&] { return !engine.status()->snapshot().available; }));
        // The thread goes on taking commands, and plays none of them.
        EXPECT_TRUE(engine.send(AudioCommand::play_completion()));
        EXPECT_TRUE(eventually([&] { return applied.load() == 2; }));
    }
    EXPECT_TRUE(eventually([&] { return exited.load(); }));
    reports.stop();
    const auto seen = reports.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, "audio: command loop failed: applying broke");
    // The report names the engine's source file, not this one, where the exception was thrown.
    EXPECT_THAT(seen[0].file, ::testing::EndsWith("engine.cpp"));
}

TEST(AudioEngine, TheThreadEndsWithTheLastHandle) {
    Rig rig;
    ASSERT_TRUE(rig.wait_ready());
    AudioEngine copy = rig.engine();
    rig.handle().reset();
    EXPECT_TRUE(copy.send(AudioCommand::play_completion()));
    // An exit cannot be awaited when none should come; the pause gives a thread that ended too
    // early time to show it.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(rig.exited());
    { AudioEngine last = std::move(copy); }
    EXPECT_TRUE(rig.wait_for_exit());
}

using test_support::FloatFile;

TEST(AudioEngineSdl, ACompletionSoundReachesTheDiskDriversFile) {
    test_support::TempDir dir;
    const std::string file = dir.file("out.f32");
    ::setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
    ::setenv("SDL_DISKAUDIODELAY", "2", 1);

    std::atomic<bool> exited{false};
    AudioEngineOptions options;
    options.make_backend = [] { return audio::make_sdl_backend("disk"); };
    options.on_exit = [&] { exited = true; };
    // The environment variables have to be set before this point, because SDL looks them up when
    // the thread opens the device.
    std::optional<AudioEngine> engine = spawn_audio_engine({}, std::move(options));
    // The driver keeps writing while the file is read: each look reads only what is new.
    FloatFile out(file);
    ASSERT_TRUE(eventually([&] { return !out.read_new().empty(); }));
    ASSERT_TRUE(engine->status()->snapshot().available);
    // Sent only once the driver has written something, so the file begins with silence and the
    // step back by one frame further down has room.
    engine->send(AudioCommand::play_completion());

    // The disk driver writes F32 at 48 kHz in stereo, as asked for.
    constexpr std::size_t kChannels = 2;
    // Gives the frame of the first non-zero float: index 2001 in stereo is frame 1000. With
    // silence throughout it gives the total number of frames, so the wait below goes on.
    const auto first_sound = [](const std::vector<float>& f) {
        std::size_t i = 0;
        while (i < f.size() && f[i] == 0.0f)
            ++i;
        return i / kChannels;
    };
    ASSERT_TRUE(eventually([&] {
        const auto& f = out.read_new();
        // Waits for the whole sound plus a few frames. If the first sound is at frame 1000, more
        // than 28850 frames are needed, while the comparison reads frames 999 to 28838.
        return first_sound(f) + kClassic + 10 < f.size() / kChannels;
    }));
    engine.reset();
    // Once the thread has exited, the last read below no longer races with it.
    ASSERT_TRUE(eventually([&] { return exited.load(); }));

    // The note starts at silence (its fade-in), so the first sound in the file is its sample 1.
    const auto& floats = out.read_new();
    const std::size_t start = first_sound(floats) - 1;
    const auto expected = scaled(reference_sound(CompletionSound::Classic, kClassic), 0.55f);
    for (std::size_t i = 0; i < kClassic; ++i) {
        for (std::size_t ch = 0; ch < kChannels; ++ch) {
            // The reference is mono, so both channels must match the same sample. ASSERT stops at
            // the first mismatch instead of printing up to 55680 of them.
            ASSERT_EQ(floats[(start + i) * kChannels + ch], expected[i]) << "frame " << i;
        }
    }
}

TEST(AudioEngineSdl, AnUnknownDriverDisablesTheEngine) {
    log::ScopedLogCapture capture;
    std::atomic<bool> exited{false};
    AudioEngineOptions options;
    options.make_backend = [] { return audio::make_sdl_backend("no-such-driver"); };
    options.on_exit = [&] { exited = true; };
    {
        AudioEngine engine = spawn_audio_engine({}, std::move(options));
        ASSERT_TRUE(eventually([&] { return !engine.status()->snapshot().available; }));
        // send() still succeeds after the engine has disabled itself, so callers need not check
        // for a device first.
        EXPECT_TRUE(engine.send(AudioCommand::play_completion()));
        EXPECT_TRUE(engine.send(AudioCommand::ambient_start(AmbientKind::Pink)));
    }
    EXPECT_TRUE(eventually([&] { return exited.load(); }));
    const auto warnings = capture.with_message("audio: no output device \u2014 disabling");
    ASSERT_EQ(warnings.size(), 1u);
    // rfind with position 0 matches only at the very start, so this tests the prefix and leaves
    // the rest of the message open.
    EXPECT_EQ(warnings[0].field("error").rfind("audio init: ", 0), 0u);
}

}  // namespace
