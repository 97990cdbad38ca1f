#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "audio/mixer.hpp"
#include "audio/noise.hpp"
#include "audio/sounds.hpp"
#include "core/records.hpp"

namespace orvix::audio {
namespace {

constexpr CompletionSound kAllSounds[] = {CompletionSound::Classic, CompletionSound::Chime,
                                          CompletionSound::Bell, CompletionSound::Beep,
                                          CompletionSound::Soft};
constexpr AmbientKind kAllKinds[] = {AmbientKind::White, AmbientKind::Pink, AmbientKind::Brown};

std::string label(CompletionSound s) {
    return std::string(name_of(s));
}
std::string label(AmbientKind k) {
    return std::string(name_of(k));
}

// Everything a source yields, read `chunk` samples at a time until it comes up short.
std::vector<float> drain(Source& source, std::size_t chunk = 4096) {
    std::vector<float> all;
    std::vector<float> buf(chunk);
    for (;;) {
        const std::size_t n = source.read(buf.data(), chunk);
        all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        if (n < chunk) return all;
    }
}

// The samples of each element of a sound, one vector per element.
std::vector<std::vector<float>> render(CompletionSound sound) {
    std::vector<std::vector<float>> out;
    for (const SoundElement& e : completion_sound_elements(sound)) {
        out.push_back(drain(*make_element_source(e)));
    }
    return out;
}

// The notes as the sounds are written down, kept apart from the library's table so that a slip
// in either shows in the exact samples.
const ToneNote& written_note(CompletionSound sound, std::size_t index) {
    static const std::vector<ToneNote> classic = {{523.25f, 220, 0.55f}, {659.26f, 360, 0.55f}};
    static const std::vector<ToneNote> chime = {
        {523.25f, 180, 0.5f}, {659.26f, 180, 0.5f}, {783.99f, 420, 0.5f}};
    static const std::vector<ToneNote> bell = {{880.0f, 700, 0.45f}, {1760.0f, 260, 0.18f}};
    // Element 1 is the rest; elements 0 and 2 are the same note.
    static const std::vector<ToneNote> beep = {{1000.0f, 120, 0.5f}, {}, {1000.0f, 120, 0.5f}};
    static const std::vector<ToneNote> soft = {{440.0f, 600, 0.38f}};
    switch (sound) {
        case CompletionSound::Classic:
            return classic.at(index);
        case CompletionSound::Chime:
            return chime.at(index);
        case CompletionSound::Bell:
            return bell.at(index);
        case CompletionSound::Beep:
            return beep.at(index);
        case CompletionSound::Soft:
            break;
    }
    return soft.at(index);
}

// Sample k of a note without its fade-in, worked out from scratch: the remaining time before
// sample k is d − k·20,833 ns.
float unfaded_sample(const ToneNote& n, std::uint32_t k) {
    const std::uint64_t remaining_ns = std::uint64_t{n.duration_ms} * 1'000'000 - k * 20'833ull;
    const float fade_out =
        static_cast<float>(remaining_ns / 1'000'000) / static_cast<float>(n.duration_ms);
    const float tone =
        std::sin(((n.frequency * 6.2831855f) * static_cast<float>(k + 1)) / 48'000.0f);
    return n.gain * (fade_out * tone);
}

// The fade-in factor of sample k: the counter has been lowered k times while above 0.
float fade_in_factor(std::uint32_t k) {
    float q = 8'000'000.0f;
    for (std::uint32_t i = 0; i < k && q > 0.0f; ++i)
        q -= 1'000'000'000.0f / 48'000.0f;
    return q > 0.0f ? 1.0f - q / 8'000'000.0f : 1.0f;
}

float reference_sample(const ToneNote& n, std::uint32_t k) {
    return fade_in_factor(k) * unfaded_sample(n, k);
}

// ---- completion sounds -----------------------------------------------------------------------

TEST(CompletionSound, LengthsCountEveryElementIncludingRests) {
    struct Case {
        CompletionSound sound;
        std::size_t samples;
    };
    const Case cases[] = {{CompletionSound::Classic, 27'840},
                          {CompletionSound::Chime, 37'440},
                          {CompletionSound::Bell, 46'080},
                          {CompletionSound::Beep, 14'880},
                          {CompletionSound::Soft, 28'800}};
    for (const Case& c : cases) {
        SCOPED_TRACE(label(c.sound));
        const auto elements = completion_sound_elements(c.sound);
        const auto rendered = render(c.sound);
        std::size_t total = 0;
        for (std::size_t i = 0; i < elements.size(); ++i) {
            const std::uint32_t ms =
                std::visit([](const auto& e) { return e.duration_ms; }, elements[i]);
            EXPECT_EQ(rendered[i].size(), std::size_t{ms} * 48) << "element " << i;
            total += rendered[i].size();
        }
        EXPECT_EQ(total, c.samples);
    }
}

TEST(CompletionSound, BeepIsToneRestTone) {
    const auto parts = render(CompletionSound::Beep);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].size(), 5'760u);
    EXPECT_EQ(parts[1].size(), 3'360u);
    EXPECT_EQ(parts[2].size(), 5'760u);
    EXPECT_EQ(parts[1], std::vector<float>(3'360, 0.0f));
    EXPECT_EQ(parts[0], parts[2]);  // the phase and both fades restart with each note
    EXPECT_NE(parts[0], std::vector<float>(5'760, 0.0f));
}

// Each note starts at 0 (fade-in), ends with 47 samples of 0 (the last millisecond of the
// fade-out), is audible just before that, and never exceeds its gain.
TEST(CompletionSound, EveryNoteIsSilentAtBothEndsAndBoundedByItsGain) {
    for (CompletionSound sound : kAllSounds) {
        const auto elements = completion_sound_elements(sound);
        const auto rendered = render(sound);
        for (std::size_t i = 0; i < elements.size(); ++i) {
            const auto* note = std::get_if<ToneNote>(&elements[i]);
            if (note == nullptr) continue;
            SCOPED_TRACE(label(sound) + " note " + std::to_string(i));
            const auto& s = rendered[i];
            ASSERT_GT(s.size(), 48u);
            EXPECT_EQ(s.front(), 0.0f);
            for (std::size_t k = s.size() - 47; k < s.size(); ++k)
                EXPECT_EQ(s[k], 0.0f) << k;
            EXPECT_NE(s[s.size() - 48], 0.0f);
            for (std::size_t k = 0; k < s.size(); ++k) {
                ASSERT_LE(std::fabs(s[k]), note->gain) << k;
            }
        }
    }
}

// The fade-in factor grows in a straight line from 0 over the first 384 samples (8 ms) and is
// exactly 1 from then on.
TEST(CompletionSound, FadeInIsLinearOverTheFirst384Samples) {
    for (CompletionSound sound : kAllSounds) {
        const auto elements = completion_sound_elements(sound);
        const auto rendered = render(sound);
        for (std::size_t i = 0; i < elements.size(); ++i) {
            const auto* n = std::get_if<ToneNote>(&elements[i]);
            if (n == nullptr) continue;
            SCOPED_TRACE(label(sound) + " note " + std::to_string(i));
            for (std::uint32_t k = 0; k < 600; ++k) {
                const float unfaded = unfaded_sample(*n, k);
                if (k >= 384) {
                    ASSERT_EQ(rendered[i][k], unfaded) << k;
                } else if (std::fabs(unfaded) > 1e-3f) {
                    ASSERT_NEAR(rendered[i][k] / unfaded, k / 384.0, 2e-5) << k;
                }
            }
        }
    }
}

// Exact samples against the formula worked out independently. The points sit where all four
// factors are neither 0 nor 1 or where the phase is large, so a change in the order of the
// multiplications, in the phase's grouping or in either fade's rounding shows up.
TEST(CompletionSound, SamplesMatchTheFormulaExactly) {
    struct Case {
        CompletionSound sound;
        std::size_t note;
        std::uint32_t k;
    };
    const Case cases[] = {
        {CompletionSound::Classic, 0, 1},    {CompletionSound::Classic, 0, 57},
        {CompletionSound::Classic, 0, 383},  {CompletionSound::Classic, 0, 5'000},
        {CompletionSound::Classic, 1, 200},  {CompletionSound::Classic, 1, 17'232},
        {CompletionSound::Chime, 0, 57},     {CompletionSound::Chime, 1, 384},
        {CompletionSound::Chime, 2, 19'999}, {CompletionSound::Bell, 0, 33'551},
        {CompletionSound::Bell, 1, 18},      {CompletionSound::Bell, 1, 301},
        {CompletionSound::Beep, 0, 300},     {CompletionSound::Beep, 2, 5'711},
        {CompletionSound::Soft, 0, 7},       {CompletionSound::Soft, 0, 100},
        {CompletionSound::Soft, 0, 28'751},
    };
    for (const Case& c : cases) {
        const auto samples =
            drain(*make_element_source(completion_sound_elements(c.sound)[c.note]));
        ASSERT_LT(c.k, samples.size());
        EXPECT_EQ(samples[c.k], reference_sample(written_note(c.sound, c.note), c.k))
            << label(c.sound) << " note " << c.note << " sample " << c.k;
    }
}

TEST(CompletionSound, SameSoundTwiceGivesIdenticalSamples) {
    for (CompletionSound sound : kAllSounds) {
        EXPECT_EQ(render(sound), render(sound)) << label(sound);
    }
}

TEST(CompletionSound, ChunkedReadsGiveTheSameSamplesAndEndForGood) {
    const ToneNote& note = written_note(CompletionSound::Chime, 2);
    ToneSource whole(note);
    const auto expected = drain(whole, 1 << 20);
    for (std::size_t chunk : {1u, 7u, 4096u}) {
        ToneSource tone(note);
        EXPECT_EQ(drain(tone, chunk), expected) << chunk;
        float sink = 1.0f;
        EXPECT_EQ(tone.read(&sink, 1), 0u);

        RestSource rest(70);
        EXPECT_EQ(drain(rest, chunk), std::vector<float>(3'360, 0.0f)) << chunk;
        EXPECT_EQ(rest.read(&sink, 1), 0u);
    }
    EXPECT_EQ(whole.sample_rate(), 48'000u);
    EXPECT_EQ(RestSource(70).sample_rate(), 48'000u);
}

// A request queues the sound's elements behind what the sink holds; nothing is mixed or dropped.
TEST(CompletionSound, PlayingQueuesOneSourcePerElementBehindTheSink) {
    Mixer mixer;
    mixer.configure(48'000, 1, 4096);
    Sink& effects = mixer.effects();
    play_completion_sound(effects, CompletionSound::Beep);
    EXPECT_EQ(effects.queued(), 3u);
    play_completion_sound(effects, CompletionSound::Classic);
    EXPECT_EQ(effects.queued(), 5u);
}

// ---- ambient noise ---------------------------------------------------------------------------

TEST(NoiseSource, FirstSamplesOfANewSource) {
    // r is the scrambled generator output, recomputed here from the stored state.
    const std::uint32_t expected_r[] = {885'683, 5'555'276, 11'027'955};
    const double white_rounded[] = {-0.4472092, -0.1688797, 0.1573173};
    NoiseSource white(AmbientKind::White);
    EXPECT_EQ(white.state(), 0x9E3779B97F4A7C15u);
    EXPECT_EQ(white.sample_rate(), 44'100u);
    for (int i = 0; i < 3; ++i) {
        const float sample = white.next();
        EXPECT_EQ((white.state() * 0x2545F4914F6CDD1DULL) >> 40, expected_r[i]) << i;
        EXPECT_NEAR(sample, white_rounded[i], 5e-8) << i;
    }

    // Bit-exact first samples of each kind, worked out separately with every operation rounded
    // to single precision. From the second sample on, the pink sum takes b6 from the sample
    // before, and the brown integrator carries over.
    struct Case {
        AmbientKind kind;
        float samples[4];
    };
    const Case cases[] = {
        {AmbientKind::White, {-0.447209179f, -0.168879747f, 0.15731734f, -0.0100396276f}},
        {AmbientKind::Pink, {-0.162060037f, -0.156639785f, -0.0438163541f, -0.050315991f}},
        {AmbientKind::Brown, {-0.0625779778f, -0.0861780345f, -0.064121522f, -0.0654943064f}},
    };
    for (const Case& c : cases) {
        NoiseSource noise(c.kind);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(noise.next(), c.samples[i]) << label(c.kind) << " sample " << i;
    }
}

TEST(NoiseSource, EveryNewSourceReplaysTheSameSequence) {
    for (AmbientKind kind : kAllKinds) {
        SCOPED_TRACE(label(kind));
        NoiseSource first(kind);
        std::vector<float> a(50'000);
        first.read(a.data(), a.size());

        // Created later, after other sources have run: it still starts from the fixed state,
        // with its pink filter and brown integrator at zero.
        NoiseSource other(AmbientKind::Pink);
        std::vector<float> scratch(1'000);
        other.read(scratch.data(), scratch.size());
        NoiseSource second(kind);
        EXPECT_EQ(second.state(), NoiseSource::kSeed);
        EXPECT_EQ(second.pink_filter(), (std::array<float, 7>{}));
        EXPECT_EQ(second.brown_acc(), 0.0f);
        std::vector<float> b(50'000);
        second.read(b.data(), b.size());
        EXPECT_EQ(a, b);
    }
}

TEST(NoiseSource, ChunkedReadsFillEveryRequestWithTheSameSequence) {
    for (AmbientKind kind : kAllKinds) {
        NoiseSource whole(kind);
        std::vector<float> expected(20'000);
        ASSERT_EQ(whole.read(expected.data(), expected.size()), expected.size());
        for (std::size_t chunk : {1u, 7u, 4096u}) {
            NoiseSource noise(kind);
            std::vector<float> got(expected.size());
            for (std::size_t at = 0; at < got.size(); at += chunk) {
                const std::size_t n = std::min(chunk, got.size() - at);
                ASSERT_EQ(noise.read(got.data() + at, n), n);
            }
            EXPECT_EQ(got, expected) << label(kind) << " chunk " << chunk;
        }
    }
}

TEST(NoiseSource, WhiteStaysWithinHalfAndPinkWithinOne) {
    NoiseSource white(AmbientKind::White);
    NoiseSource pink(AmbientKind::Pink);
    float white_min = 0.0f, white_max = 0.0f;
    for (int i = 0; i < 2'000'000; ++i) {
        const float w = white.next();
        white_min = std::min(white_min, w);
        white_max = std::max(white_max, w);
        const float p = pink.next();
        ASSERT_LE(std::fabs(p), 1.0f) << i;
    }
    EXPECT_GE(white_min, -0.5f);
    EXPECT_LE(white_max, 0.5f);
    // It does use the range: not a constant or a narrowed generator.
    EXPECT_LT(white_min, -0.49f);
    EXPECT_GT(white_max, 0.49f);
}

// The integrator never leaves -1..1, and 3.5 times it is clipped to ±1 whenever it exceeds
// 1/3.5; below that the output is exactly 3.5 times the integrator.
TEST(NoiseSource, BrownIntegratorStaysInRangeAndItsOutputClips) {
    NoiseSource brown(AmbientKind::Brown);
    int clipped = 0;
    int unclipped = 0;
    int at_bound = 0;
    for (int i = 0; i < 2'000'000; ++i) {
        const float out = brown.next();
        const float acc = brown.brown_acc();
        ASSERT_LE(std::fabs(acc), 1.0f) << i;
        at_bound += std::fabs(acc) == 1.0f;
        if (std::fabs(acc) > 1.0f / 3.5f) {
            ASSERT_EQ(out, acc > 0.0f ? 1.0f : -1.0f) << i;
            ++clipped;
        } else {
            ASSERT_EQ(out, 3.5f * acc) << i;
            ++unclipped;
        }
    }
    // Both sides of the output clip were seen, and the integrator's own bound was reached.
    EXPECT_GT(clipped, 0);
    EXPECT_GT(unclipped, 0);
    EXPECT_GT(at_bound, 0);
}

}  // namespace
}  // namespace orvix::audio
