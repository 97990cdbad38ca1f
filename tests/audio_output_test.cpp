/*
 * Checks what samples come out of the mixer, first through a fake output that renders on demand
 * and then through SDL's dummy and disk drivers. A test appends scripted sources to one of the
 * mixer's two sinks, opens a backend to tie the mixer to an output, and pulls frames to compare
 * with exact expected values. Pulling moves the sources on, so later steps in a test depend on
 * earlier ones. Other tests cover when sources are freed, a pull running beside clear and append,
 * ALSA's error output and the process's signal actions.
 */
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "audio/mixer.hpp"
#include "audio/output.hpp"
#include "core/log.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

using namespace orvix;
using namespace orvix::audio;

namespace {

// A count that constant() takes to mean a source without end.
constexpr std::size_t kEndless = std::numeric_limits<std::size_t>::max();

// Plays `samples` in order, then ends (or repeats them forever when `endless`). Optionally raises
// `destroyed` when freed.
class ListSource final : public Source {
  public:
    ListSource(std::vector<float> samples, std::uint32_t rate, bool endless = false,
               std::shared_ptr<std::atomic<bool>> destroyed = {})
        : samples_(std::move(samples)),
          rate_(rate),
          endless_(endless),
          destroyed_(std::move(destroyed)) {}
    ~ListSource() override {
        // Set from the destructor, so a test can see at which point the mixer frees the source.
        // The flag is shared because it has to be read after the source is gone.
        if (destroyed_) *destroyed_ = true;
    }

    std::uint32_t sample_rate() const override { return rate_; }
    // Returns less than `count` only when the list is used up, and 0 from then on. The empty()
    // check matters for an endless source without samples: the wrap below would otherwise go on to
    // read samples_[0].
    std::size_t read(float* out, std::size_t count) override {
        std::size_t written = 0;
        while (written < count && !samples_.empty()) {
            // Wrapping is put off until another sample is wanted, so next_ may rest at size()
            // between calls.
            if (next_ == samples_.size()) {
                if (!endless_) break;
                next_ = 0;
            }
            out[written++] = samples_[next_++];
        }
        return written;
    }

  private:
    std::vector<float> samples_;
    std::uint32_t rate_;
    bool endless_;
    std::shared_ptr<std::atomic<bool>> destroyed_;
    std::size_t next_ = 0;
};

std::unique_ptr<Source> constant(float value, std::size_t count, std::uint32_t rate = 48'000) {
    // An endless source repeats a single sample, since a vector of kEndless floats could not be
    // allocated.
    if (count == kEndless) return std::make_unique<ListSource>(std::vector{value}, rate, true);
    return std::make_unique<ListSource>(std::vector<float>(count, value), rate);
}

// 1/16, 2/16, 3/16, ...: every value exact in binary, every step visible.
std::vector<float> ramp_values(std::size_t count) {
    // ramp_values(3) gives 0.0625, 0.125 and 0.1875. The 16th value is 1, and those after it lie
    // above the range the mixer lets through.
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i)
        values[i] = static_cast<float>(i + 1) / 16.0f;
    return values;
}

std::unique_ptr<Source> ramp(std::size_t count, std::uint32_t rate = 48'000) {
    return std::make_unique<ListSource>(ramp_values(count), rate);
}

// --- Mixer behaviour through the fake device -------------------------------------------------

enum class Which { effects, ambient };
Sink& pick(Mixer& mixer, Which which) {
    return which == Which::effects ? mixer.effects() : mixer.ambient();
}

using Action = std::function<void(Mixer&)>;
// The source is built when the action runs, not when the table is filled, so running a case again
// gets a new one. Capturing a unique_ptr would not work either, because std::function needs a
// copyable callable.
Action add(Which w, float value, std::size_t count, std::uint32_t rate = 48'000) {
    return [=](Mixer& m) { pick(m, w).append(constant(value, count, rate)); };
}
Action add_ramp(Which w, std::size_t count, std::uint32_t rate = 48'000) {
    return [=](Mixer& m) { pick(m, w).append(ramp(count, rate)); };
}
Action add_list(Which w, std::vector<float> samples, std::uint32_t rate = 48'000) {
    // The captured list is const inside the lambda, so it is copied into the source and stays
    // intact for another run.
    return [=](Mixer& m) { pick(m, w).append(std::make_unique<ListSource>(samples, rate)); };
}
Action volume(Which w, float v) {
    return [=](Mixer& m) { pick(m, w).set_volume(v); };
}
Action pause(Which w) {
    return [=](Mixer& m) { pick(m, w).pause(); };
}
Action play(Which w) {
    return [=](Mixer& m) { pick(m, w).play(); };
}
Action clear(Which w) {
    return [=](Mixer& m) { pick(m, w).clear(); };
}

// Run the actions, then the next pull must give `heard` on every channel.
struct Step {
    // The steps of a case run on the same mixer. The length of `heard` sets how many frames are
    // pulled, so trailing zeros check that a sound has ended.
    std::vector<Action> actions;
    std::vector<float> heard;
};

struct MixCase {
    const char* name;
    std::uint32_t rate;
    std::uint16_t channels;
    std::vector<Step> steps;
};

constexpr auto E = Which::effects;
constexpr auto A = Which::ambient;
const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
// Apart from 0.5 these have no exact binary form, so a detour through another sample format or an
// extra rounding would show in the last bits.
const std::vector<float> kOdd = {0.1f, -0.3333333f, 1e-7f, -0.987654f, 0.5f};

// Does one 32-bit multiplication per sample, the same as is expected of the mixer, so the results
// can be compared exactly.
std::vector<float> scaled(std::vector<float> values, float by) {
    for (auto& v : values)
        v *= by;
    return values;
}

// Volumes are clamped: 1.7 leaves 0.5 as it is, while -0.2 and NaN give silence. Going from 24,000
// to 48,000 puts a midpoint between neighbours, so 0 and 0.125 become 0, 0.0625, 0.125, and the
// last sample fills its two frames. One sample at 44,100 lasts 48,000 / 44,100 = 1.09 frames,
// rounded up to 2, which is why each value in that case is heard twice. After clear a sink is
// paused, so a new source stays silent until play.
const std::vector<MixCase> kMixCases = {
    {"silence with nothing queued", 48'000, 1, {{{}, {0, 0, 0}}}},
    {"sources in a sink play back to back, the next within the same pull",
     48'000,
     1,
     {{{add(E, 0.5f, 2), add_ramp(E, 3), add(E, -0.25f, 1)},
       {0.5f, 0.5f, 1 / 16.f, 2 / 16.f, 3 / 16.f, -0.25f, 0, 0}}}},
    {"an empty source is passed over",
     48'000,
     1,
     {{{add(E, 0.5f, 0), add(E, 0.25f, 1)}, {0.25f, 0}}}},
    {"volume multiplies every sample and holds from the next pull",
     48'000,
     1,
     {{{add(E, 0.5f, kEndless), volume(E, 0.5f)}, {0.25f, 0.25f}},
      {{volume(E, 1.0f)}, {0.5f}},
      {{volume(E, 1.7f)}, {0.5f}},
      {{volume(E, -0.2f)}, {0}},
      {{volume(E, kNan)}, {0}},
      {{volume(E, 0.0625f)}, {0.03125f}}}},
    {"pause holds the position and play continues from it",
     48'000,
     1,
     {{{add_ramp(E, 4)}, {1 / 16.f}},
      {{pause(E)}, {0, 0, 0}},
      {{play(E)}, {2 / 16.f, 3 / 16.f, 4 / 16.f, 0}}}},
    {"clear drops queued and playing sources and leaves the sink paused",
     48'000,
     1,
     {{{add(E, 0.5f, 100), add(E, 0.25f, 100)}, {0.5f}},
      {{clear(E)}, {0, 0}},
      {{add(E, -0.5f, 2)}, {0}},
      {{play(E)}, {-0.5f, -0.5f, 0}}}},
    {"play after clear is silent until something new is appended",
     48'000,
     1,
     {{{add(E, 0.5f, kEndless)}, {0.5f}},
      {{clear(E), play(E)}, {0, 0}},
      {{add(E, 0.75f, 1)}, {0.75f, 0}}}},
    {"effects and ambient add up",
     48'000,
     1,
     {{{add(E, 0.25f, 2), add(A, 0.5f, 3)}, {0.75f, 0.75f, 0.5f, 0}}}},
    {"each sink keeps its own volume and pause",
     48'000,
     1,
     {{{add(E, 0.5f, kEndless), add(A, 0.25f, kEndless), volume(A, 0.5f)}, {0.625f}},
      {{pause(E)}, {0.125f}},
      {{pause(A), play(E)}, {0.5f}}}},
    {"the sum is clipped to -1..1 and NaN is silence",
     48'000,
     1,
     {{{add_list(E, {0.75f, -0.75f, kInf, 0.5f, kNan}), add_list(A, {0.75f, -0.5f, 0, kNan, 0})},
       {1.0f, -1.0f, 1.0f, 0, 0}}}},
    {"every channel carries the same value", 48'000, 2, {{{add_ramp(E, 3)}, ramp_values(3)}}},
    {"six channels", 44'100, 6, {{{add_ramp(A, 2, 44'100)}, {1 / 16.f, 2 / 16.f, 0}}}},
    {"a source at the output rate passes through exactly, times the volume",
     48'000,
     1,
     {{{add_list(E, kOdd), volume(E, 0.55f)}, scaled(kOdd, 0.55f)}}},
    {"the same at a 44.1 kHz output",
     44'100,
     1,
     {{{add_list(A, kOdd, 44'100), volume(A, 0.25f)}, scaled(kOdd, 0.25f)}}},
    {"doubling the rate interpolates halfway and holds the last sample for its period",
     48'000,
     1,
     {{{add_list(E, {0.0f, 0.125f, 0.25f}, 24'000)},
       {0.0f, 0.0625f, 0.125f, 0.1875f, 0.25f, 0.25f, 0}}}},
    {"resampled sources each start at their own first sample",
     48'000,
     1,
     {{{add(E, 0.5f, 1, 44'100), add(E, 0.25f, 1, 44'100)}, {0.5f, 0.5f, 0.25f, 0.25f, 0}}}},
    {"halving the rate takes every other sample",
     48'000,
     1,
     {{{add_ramp(E, 5, 96'000)}, {1 / 16.f, 3 / 16.f, 5 / 16.f, 0}}}},
};

// GoogleTest finds this function through the parameter's namespace and uses it to print a case;
// otherwise it would show the raw bytes of the struct.
void PrintTo(const MixCase& c, std::ostream* os) {
    *os << c.name;
}

class MixerBehaviour : public testing::TestWithParam<MixCase> {};

TEST_P(MixerBehaviour, SoundsAsExpected) {
    const MixCase& c = GetParam();
    auto output = std::make_shared<FakeOutput>(c.rate, c.channels);
    Mixer mixer;
    // Declared after the mixer and so destroyed before it, which closes the backend while the
    // mixer still exists.
    FakeBackend backend(output);
    ASSERT_TRUE(backend.open(mixer).has_value());
    for (std::size_t s = 0; s < c.steps.size(); ++s) {
        const Step& step = c.steps[s];
        // All actions of a step happen before its pull, so they take effect from the first frame
        // of that pull.
        for (const auto& act : step.actions)
            act(mixer);
        const std::vector<float> frames = output->pull(step.heard.size());
        ASSERT_EQ(frames.size(), step.heard.size() * c.channels);
        for (std::size_t f = 0; f < step.heard.size(); ++f) {
            for (std::size_t ch = 0; ch < c.channels; ++ch) {
                // Frames are interleaved: with two channels, frame 1 sits at indexes 2 and 3. The
                // comparison is exact, so a difference in the last bit fails.
                EXPECT_EQ(frames[f * c.channels + ch], step.heard[f])
                    << "step " << s << ", frame " << f << ", channel " << ch;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Mixer, MixerBehaviour, testing::ValuesIn(kMixCases),
                         [](const testing::TestParamInfo<MixCase>& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names and wants them unique, so "six channels" becomes
                             // "sixchannels". Two cases that differ only in spaces or punctuation
                             // would clash.
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p) {
                                 // The cast is needed because isalnum is undefined for negative
                                 // char values.
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             }
                             return name;
                         });

// --- Resampling ------------------------------------------------------------------------------

struct Duration {
    std::uint32_t source_rate;
    std::uint32_t output_rate;
    std::size_t samples;
    std::size_t frames;  // ceil(samples * output / source)
};

TEST(MixerResampling, ConstantStaysConstantForTheSourcesDuration) {
    // 441 samples at 44,100 fill exactly 480 frames at 48,000, so a rounding error in the position
    // must not add one. Other cases end inside a frame and round up: 3 samples from 8,000 to
    // 44,100 make 16.54 frames, hence 17.
    const Duration cases[] = {
        {44'100, 48'000, 441, 480}, {44'100, 48'000, 44'100, 48'000}, {44'100, 48'000, 1, 2},
        {48'000, 44'100, 480, 441}, {48'000, 48'000, 7, 7},           {22'050, 48'000, 1, 3},
        {96'000, 48'000, 5, 3},     {8'000, 44'100, 3, 17},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.source_rate << " -> " << c.output_rate << ", "
                                        << c.samples << " samples");
        auto output = std::make_shared<FakeOutput>(c.output_rate, 1);
        Mixer mixer;
        FakeBackend backend(output);
        ASSERT_TRUE(backend.open(mixer).has_value());
        mixer.effects().append(constant(0.3f, c.samples, c.source_rate));

        // Stops one frame short of the end, so that queued() can be checked on both sides of it:
        // still 1 here, and 0 right after the last frame.
        const auto body = output->pull(c.frames - 1);
        for (std::size_t i = 0; i < body.size(); ++i)
            ASSERT_EQ(body[i], 0.3f) << "frame " << i;
        EXPECT_EQ(mixer.effects().queued(), 1u) << "ended one frame early";
        EXPECT_EQ(output->pull(1), std::vector<float>{0.3f});
        EXPECT_EQ(mixer.effects().queued(), 0u) << "still playing after its last frame";
        EXPECT_EQ(output->pull(2), (std::vector<float>{0, 0}));
    }
}

TEST(MixerResampling, PullSizesDoNotChangeTheStream) {
    // The read-ahead, the interpolation state and the mixer's internal passes (the fake device
    // renders at most 512 frames at once) all carry over between and within pulls.
    std::vector<float> wave(5'000);
    // A sine keeps changing, so a frame that is skipped, repeated or out of place makes the
    // streams differ.
    for (std::size_t i = 0; i < wave.size(); ++i)
        wave[i] = std::sin(0.01f * static_cast<float>(i));
    for (std::uint32_t source_rate : {44'100u, 48'000u}) {
        SCOPED_TRACE(source_rate);
        // Builds a new output and mixer for each list of sizes, so the streams being compared
        // begin from the same state.
        auto render = [&](const std::vector<std::size_t>& sizes) {
            auto output = std::make_shared<FakeOutput>(48'000, 1);
            Mixer mixer;
            FakeBackend backend(output);
            EXPECT_TRUE(backend.open(mixer).has_value());
            mixer.effects().append(std::make_unique<ListSource>(wave, source_rate));
            // A second source puts a join inside the stream. At 44,100 each source lasts 5,443
            // frames, so both end after 10,886 and the 11,000 pulled include the silence behind
            // them.
            mixer.effects().append(std::make_unique<ListSource>(wave, source_rate));
            std::vector<float> all;
            for (auto n : sizes) {
                const auto part = output->pull(n);
                all.insert(all.end(), part.begin(), part.end());
            }
            return all;
        };
        const auto whole = render({11'000});
        // The sizes add up to 11,000. Those of 511, 512 and 513 lie around the length of one
        // internal pass, and the join between the sources falls inside the pull of 4,000.
        EXPECT_EQ(render({1, 7, 511, 512, 513, 1'023, 4'000, 4'433}), whole);
        // At equal rates nothing is interpolated, so the stream must be the wave twice over,
        // followed by 1,000 zeros.
        if (source_rate == 48'000) {
            std::vector<float> twice = wave;
            twice.insert(twice.end(), wave.begin(), wave.end());
            twice.resize(11'000, 0.0f);
            EXPECT_EQ(whole, twice);
        }
    }
}

// --- Source lifetime -------------------------------------------------------------------------

TEST(MixerSources, FinishedSourcesAreFreedOnTheNextAppendNotByThePuller) {
    auto output = std::make_shared<FakeOutput>();
    Mixer mixer;
    FakeBackend backend(output);
    ASSERT_TRUE(backend.open(mixer).has_value());
    auto first_gone = std::make_shared<std::atomic<bool>>(false);
    auto second_gone = std::make_shared<std::atomic<bool>>(false);
    mixer.effects().append(
        std::make_unique<ListSource>(std::vector{0.5f, 0.5f}, 48'000, false, first_gone));
    mixer.effects().append(
        std::make_unique<ListSource>(std::vector{0.25f}, 48'000, false, second_gone));
    mixer.effects().append(std::make_unique<ListSource>(std::vector{0.125f, 0.375f}, 48'000, true));
    EXPECT_EQ(mixer.effects().queued(), 3u);

    // Takes both samples of the first source, the one of the second and the first sample of the
    // endless third.
    EXPECT_EQ(output->pull(4), (std::vector{0.5f, 0.5f, 0.25f, 0.125f}));
    // Finished sources are no longer counted, but their flags below are still false: the pull has
    // only set them aside, and the next append does the freeing.
    EXPECT_EQ(mixer.effects().queued(), 1u);
    EXPECT_FALSE(*first_gone);
    EXPECT_FALSE(*second_gone);

    mixer.effects().append(constant(0.75f, 1));
    EXPECT_TRUE(*first_gone);
    EXPECT_TRUE(*second_gone);
    // The endless source and the new one behind it. The new one does not get its turn, as the next
    // pull shows.
    EXPECT_EQ(mixer.effects().queued(), 2u);
    // The source that was playing keeps its place and its position.
    EXPECT_EQ(output->pull(3), (std::vector{0.375f, 0.125f, 0.375f}));
}

TEST(MixerSources, ClearFreesEverySourceBeforeItReturns) {
    auto output = std::make_shared<FakeOutput>();
    Mixer mixer;
    FakeBackend backend(output);
    ASSERT_TRUE(backend.open(mixer).has_value());
    // One flag is for the source in the middle of playing and one for the source waiting behind
    // it, since clear() has to free both.
    auto playing_gone = std::make_shared<std::atomic<bool>>(false);
    auto queued_gone = std::make_shared<std::atomic<bool>>(false);
    mixer.ambient().append(
        std::make_unique<ListSource>(std::vector{0.5f}, 48'000, true, playing_gone));
    mixer.ambient().append(
        std::make_unique<ListSource>(std::vector{0.5f}, 48'000, false, queued_gone));
    (void)output->pull(3);
    mixer.ambient().clear();
    // Read straight after clear() with no waiting, so freeing that was put off until a later pull
    // or append would fail here.
    EXPECT_TRUE(*playing_gone);
    EXPECT_TRUE(*queued_gone);
    EXPECT_EQ(mixer.ambient().queued(), 0u);
    EXPECT_TRUE(mixer.ambient().paused());
    EXPECT_FALSE(mixer.effects().paused()) << "the other sink is untouched";
}

TEST(MixerSources, ClearAndAppendRaceAPullerSafely) {
    // A puller on its own thread, as a device has; the sanitizers catch any touch of a source
    // after clear() has returned and freed it.
    auto output = std::make_shared<FakeOutput>(48'000, 2);
    Mixer mixer;
    FakeBackend backend(output);
    ASSERT_TRUE(backend.open(mixer).has_value());
    std::atomic<bool> stop{false};
    std::atomic<long> pulls{0};
    std::atomic<bool> out_of_range{false};
    std::thread puller([&] {
        while (!stop) {
            for (float v : output->pull(64)) {
                // Written as a negation so that NaN is caught too: it fails both comparisons,
                // while a test for v < -1 or v > 1 would let it through.
                if (!(v >= -1.0f && v <= 1.0f)) out_of_range = true;
            }
            ++pulls;
        }
    });
    for (int i = 0; i < 300; ++i) {
        mixer.ambient().clear();
        // The rate alternates from turn to turn, so the race covers sources that are resampled and
        // sources that are passed through.
        mixer.ambient().append(constant(0.25f, kEndless, i % 2 ? 44'100 : 48'000));
        mixer.ambient().play();
        // Lengths run from 0 to 36, which brings in empty sources and ramps that go past 1 and
        // must be clipped.
        mixer.effects().append(ramp(static_cast<std::size_t>(i % 37)));
        // clear leaves the effects sink paused, and the next turn appends to it in that state
        // before play starts it again.
        if (i % 50 == 0) mixer.effects().clear();
        if (i % 50 == 1) mixer.effects().play();
        std::this_thread::yield();
    }
    // Let the puller get through at least one more buffer before stopping.
    const long seen = pulls;
    while (pulls == seen)
        std::this_thread::yield();
    stop = true;
    // The thread uses locals of this test by reference, so it has to be finished before they go
    // away.
    puller.join();
    backend.close();
    EXPECT_FALSE(out_of_range);
    // What is left is the endless source of the last turn; the clear at the start of that turn
    // removed the one before it.
    EXPECT_EQ(mixer.ambient().queued(), 1u);
}

// --- Fake backend ----------------------------------------------------------------------------

TEST(FakeBackend, OpenConfiguresTheMixerAndCloseLetsItGo) {
    auto output = std::make_shared<FakeOutput>(44'100, 2);
    Mixer mixer;
    // Appended while no backend is open. The sink keeps the source, and it is heard once the mixer
    // has been given a rate and channels.
    mixer.effects().append(constant(0.5f, kEndless));
    {
        FakeBackend backend(output);
        // Building the backend does not open the output; only open() does.
        EXPECT_FALSE(output->is_open());
        ASSERT_TRUE(backend.open(mixer).has_value());
        EXPECT_TRUE(output->is_open());
        EXPECT_EQ(mixer.rate(), 44'100u);
        EXPECT_EQ(mixer.channels(), 2u);
        // One frame on two channels gives two floats.
        EXPECT_EQ(output->pull(1), (std::vector{0.5f, 0.5f}));

        FakeBackend second(output);
        EXPECT_FALSE(second.open(mixer).has_value()) << "one mixer per fake output";
        second.close();
        EXPECT_TRUE(output->is_open()) << "closing the refused backend let the open one go";

        backend.close();
        EXPECT_FALSE(output->is_open());
        // A closed output still delivers the frames asked for, as silence: 2 frames on 2 channels
        // make 4 zeros.
        EXPECT_EQ(output->pull(2), (std::vector<float>(4, 0.0f)));
        backend.close();  // twice is harmless
        // Opened again so that leaving the block tests the destructor on an open backend.
        ASSERT_TRUE(backend.open(mixer).has_value());
    }
    EXPECT_FALSE(output->is_open()) << "the destructor closes";
}

TEST(FakeBackend, OpenFailsWithTheGivenText) {
    // The third argument makes open() fail with this text, which must come back unchanged.
    auto output = std::make_shared<FakeOutput>(48'000, 1, "no device here");
    Mixer mixer;
    FakeBackend backend(output);
    const auto opened = backend.open(mixer);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), "no device here");
    EXPECT_FALSE(output->is_open());
}

// --- SDL -------------------------------------------------------------------------------------

using test_support::FloatFile;

TEST(SdlBackend, TheSoundLibrarysErrorLinesGoToTheLogNotToTheTerminal) {
    log::ScopedLogCapture logs;
    // Opening any SDL output sets the route up, whichever driver it is.
    {
        Mixer mixer;
        // SDL's dummy driver needs no sound hardware, so this works on any machine.
        auto backend = make_sdl_backend("dummy");
        const auto opened = backend->open(mixer);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        // The output is closed before ALSA is called below, so the route for its messages has to
        // outlast the output that set it up.
        backend->close();
    }
    // What SDL's ALSA driver meets on a machine without a sound card.
    ::testing::internal::CaptureStderr();
    snd_pcm_t* pcm = nullptr;
    // Calls ALSA directly with a device name that does not exist. By default the library prints
    // such errors to stderr, which is what the capture would pick up.
    const int rc = snd_pcm_open(&pcm, "orvix_no_such_pcm", SND_PCM_STREAM_PLAYBACK, 0);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    if (rc == 0) snd_pcm_close(pcm);
    EXPECT_LT(rc, 0);
    EXPECT_EQ(printed, "");
    bool logged = false;
    for (const auto& record : logs.records()) {
        // Records from other parts of the program may be in the capture too and are passed over.
        if (record.target != "orvix_lib::audio::alsa") continue;
        EXPECT_EQ(record.level, log::Level::Debug);
        // Gathered over all records, because ALSA may report one failed open in several lines and
        // only one of them needs to name the device.
        logged =
            logged || record.message.find("Unknown PCM orvix_no_such_pcm") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

// SDL would catch SIGINT and SIGTERM to queue a quit event nobody reads, and the program (or a
// hung test) could then no longer be ended by them.
TEST(SdlBackend, AnOpenOutputLeavesSigintAndSigtermTheirDefaultAction) {
    struct sigaction defaults {};
    // SDL installs its own handlers only where it finds the default action, so both signals are
    // set to it first. If the test inherited an ignored SIGINT, the check could pass without
    // proving anything.
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    struct sigaction saved[2]{};
    const int signals[2] = {SIGINT, SIGTERM};
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(::sigaction(signals[i], &defaults, &saved[i]), 0);

    Mixer mixer;
    auto backend = make_sdl_backend("dummy");
    const auto opened = backend->open(mixer);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    for (int i = 0; i < 2; ++i) {
        struct sigaction now {};
        // With a null new action, sigaction only reads the current one.
        ASSERT_EQ(::sigaction(signals[i], nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, SIG_DFL) << "signal " << signals[i];
    }
    backend->close();
    for (int i = 0; i < 2; ++i)
        ::sigaction(signals[i], &saved[i], nullptr);
}

TEST(SdlBackend, DiskDriverWritesTheMixedSamples) {
    test_support::TempDir dir;
    // SDL's disk driver writes the mixed samples to the file named in SDL_DISKAUDIOFILE. It looks
    // the name up when the device is opened, so the variables are set before that.
    const std::string file = dir.file("out.f32");
    ::setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
    ::setenv("SDL_DISKAUDIODELAY", "2", 1);

    Mixer mixer;
    auto backend = make_sdl_backend("disk");
    const auto opened = backend->open(mixer);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    // The opened device decides the channel count and rate, so both are read from the mixer and
    // not assumed.
    const std::size_t channels = mixer.channels();
    ASSERT_GE(channels, 1u);
    constexpr std::size_t kSamples = 3'000;
    // At the device's own rate, so the samples reach the file unchanged.
    std::vector<float> known(kSamples);
    for (std::size_t i = 0; i < kSamples; ++i) {
        // Runs from 1/1024 to 1000/1024 and then starts over. No value is zero, so the first
        // nonzero float marks the start of the sound, and halving any of them is exact in binary.
        known[i] = static_cast<float>(i % 1'000 + 1) / 1'024.0f;
    }
    // Set before the append, so that even the first sample is played at half volume.
    mixer.effects().set_volume(0.5f);
    mixer.effects().append(std::make_unique<ListSource>(known, mixer.rate()));

    // The file starts with silence from before the append; the sound follows, then silence.
    auto sound_start = [&](const std::vector<float>& floats) {
        // Gives the frame of the first nonzero float. If all is silence so far the index runs to
        // the end, and the result equals the number of frames.
        std::size_t i = 0;
        while (i < floats.size() && floats[i] == 0.0f)
            ++i;
        return i / channels;
    };
    // The driver keeps writing while the file is read: each look reads only what is new.
    FloatFile out(file);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        // The list holds all that has been read so far, not just the new part, so the start is
        // searched for from its front.
        const auto& floats = out.read_new();
        const std::size_t frames = floats.size() / channels;
        const std::size_t start = sound_start(floats);
        // Waits for more than kSamples frames, because the checks below also need the first frame
        // after the sound.
        if (start < frames && frames - start > kSamples) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the disk driver wrote too little";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    backend->close();

    // Reads once more after close() to pick up what the driver wrote last.
    const auto& floats = out.read_new();
    const std::size_t start = sound_start(floats);
    ASSERT_GE(floats.size() / channels, start + kSamples + 1);
    for (std::size_t i = 0; i < kSamples; ++i) {
        for (std::size_t ch = 0; ch < channels; ++ch) {
            ASSERT_EQ(floats[(start + i) * channels + ch], known[i] * 0.5f)
                << "frame " << i << ", channel " << ch;
        }
    }
    // The frame right behind the last sample must be silent on all channels.
    for (std::size_t ch = 0; ch < channels; ++ch) {
        EXPECT_EQ(floats[(start + kSamples) * channels + ch], 0.0f) << "sound did not end";
    }
    backend->close();  // twice is harmless
}

TEST(SdlBackend, UnknownDriverFailsToOpenAndLeavesSdlUsable) {
    Mixer mixer;
    // Tried twice to show that a failed open leaves nothing behind that would change the next one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto backend = make_sdl_backend("no-such-driver");
        const auto opened = backend->open(mixer);
        ASSERT_FALSE(opened.has_value());
        // rfind with position 0 matches only at the start, so this tests for the prefix. The next
        // check makes sure that a reason follows it.
        EXPECT_EQ(opened.error().rfind("audio init: ", 0), 0u) << opened.error();
        EXPECT_GT(opened.error().size(), std::string("audio init: ").size());
        // Closing a backend that failed to open has to be harmless.
        backend->close();
    }
    // The failures held nothing: a real driver still starts afresh.
    auto dummy = make_sdl_backend("dummy");
    // Uses the same mixer that was given to the two failed opens, so those must not have left it
    // attached.
    const auto opened = dummy->open(mixer);
    EXPECT_TRUE(opened.has_value()) << opened.error();
}

}  // namespace
