/*
 * Drives the sound, ambient noise and focus commands through a dispatcher and compares their
 * effects: the JSON answer, the shared status, the command carried out by the audio thread and the
 * text kept in the settings store. The fixture starts a state over a fake output whose callback
 * logs applied commands. A test runs a command, then sends a marker and waits for it, which makes
 * the log before that marker complete. Reading the log moves a position forward, so commands to be
 * checked singly need a read in between. Two tests look only at how volumes turn into text and
 * back.
 */
#include "ipc/audio_focus_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/output.hpp"
#include "store/queries.hpp"
#include "support/comma_locale.hpp"
#include "support/dispatch.hpp"
#include "support/fake_host.hpp"
#include "support/settings.hpp"
#include "support/state.hpp"
#include "support/temp_dir.hpp"

using namespace orvix;
using Tag = AudioCommand::Tag;

namespace {

// A command the back end never sends; the audio thread carries it out as a no-op, so once it
// shows up in the log every command sent before it has been carried out too.
AudioCommand marker() {
    AudioCommand c;
    // Byte 0 is where tag() finds the tag, and the log recognises a marker by tag() alone.
    c.bytes[0] = static_cast<std::uint8_t>(Tag::Reserved);
    return c;
}

// Every command the audio thread carried out, in order.
class AudioLog {
  public:
    // Runs on the audio thread while the test thread may be waiting, so the push happens under the
    // mutex that the waiter holds when it reads the list.
    void record(AudioCommand command) {
        std::lock_guard lock(mutex_);
        commands_.push_back(command);
        changed_.notify_all();
    }

    // Waits until `count` markers have been carried out; then the commands before the last one,
    // markers left out, from position `from` on.
    std::optional<std::vector<AudioCommand>> wait_for_markers(std::size_t count,
                                                              std::size_t& from) {
        // The predicate recounts the whole log, so `count` is the total of markers since the
        // fixture was built, not the number new to this call. A marker that has already arrived
        // ends the wait at once.
        std::unique_lock lock(mutex_);
        const bool seen = changed_.wait_for(lock, std::chrono::seconds(10), [&] {
            std::size_t markers = 0;
            for (const auto& c : commands_)
                markers += c.tag() == Tag::Reserved ? 1 : 0;
            return markers >= count;
        });
        // On a timeout `from` stays where it was.
        if (!seen) return std::nullopt;
        std::vector<AudioCommand> out;
        // Copies up to the next marker and steps over it. With the log volume, marker, muted,
        // marker and `from` at 0, the first call returns volume and leaves `from` at 2; the second
        // returns muted and leaves it at 4.
        for (; from < commands_.size(); ++from) {
            if (commands_[from].tag() == Tag::Reserved) {
                ++from;
                break;
            }
            out.push_back(commands_[from]);
        }
        return out;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<AudioCommand> commands_;
};

// Prints tag, byte argument and float argument for failure messages. Both arguments are shown
// whatever the tag, though a command may use only one of them.
std::string describe(const std::vector<AudioCommand>& commands) {
    std::string out;
    for (const auto& c : commands) {
        out += std::to_string(static_cast<int>(c.tag())) + "/" + std::to_string(c.byte_arg()) +
               "/" + std::to_string(c.float_arg()) + " ";
    }
    return out;
}

// A started state over a data directory of the test's own, a fake host and a fake audio
// device, with the sound and focus bodies registered.
class AudioFocusCommandsTest : public ::testing::Test {
  protected:
    // state is assigned in the body, not in the initialiser list, because start() uses output and
    // audio_log, which are declared after host. By the time the body runs they exist.
    AudioFocusCommandsTest() : host(dir.path() / "data"), dispatcher(host) {
        state = start(host);
        // ASSERT_ macros cannot be used in a constructor, and the helpers below dereference state,
        // so a failed start ends the process.
        if (!state) std::abort();
        ipc::add_audio_focus_commands(dispatcher);
        dispatcher.register_state(state);
        dispatcher.open();
    }

    // A state over the data directory, its commands recorded in `audio_log`.
    std::shared_ptr<AppState> start(host::Host& on) {
        auto options = test_support::fake_audio_options(output);
        // The callback captures its own shared_ptr to the log, not the fixture, so the log lives
        // at least as long as the callback that writes to it.
        auto log = audio_log;
        options.audio.on_applied = [log](AudioCommand c) { log->record(c); };
        return test_support::start_state(on, std::move(options));
    }

    // What the next start of the application would begin with: a second state over the same
    // data directory.
    AudioState restarted_audio() {
        // The second state has its own host and its own output, and no callback is set here, so
        // what it does stays out of audio_log. The first state is still running over the same
        // directory meanwhile.
        host::FakeHost second(dir.path() / "data");
        const auto started = test_support::start_state(
            second, test_support::fake_audio_options(std::make_shared<audio::FakeOutput>()));
        return started ? started->audio->status()->snapshot() : AudioState{};
    }

    test_support::Answer run(const std::string& command, Json args = Json::object()) {
        return test_support::expect_answer(dispatcher, command, std::move(args));
    }
    Json ok(const std::string& command, Json args = Json::object()) {
        return test_support::expect_ok(dispatcher, command, std::move(args));
    }
    std::string error(const std::string& command, Json args = Json::object()) {
        return test_support::expect_error(dispatcher, command, std::move(args));
    }

    // The commands the audio thread carried out since the last call.
    std::vector<AudioCommand> carried_out() {
        // The marker is sent after the commands the test has run, so waiting for it waits for them
        // too. The running number `markers` picks out this marker, and log_position limits the
        // result to what came after the previous one.
        state->audio->send(marker());
        auto commands = audio_log->wait_for_markers(++markers, log_position);
        EXPECT_TRUE(commands) << "the audio thread did not carry out the marker";
        return commands.value_or(std::vector<AudioCommand>{});
    }

    // The one command carried out since the last call.
    AudioCommand only_command() {
        const auto commands = carried_out();
        EXPECT_EQ(commands.size(), 1u) << describe(commands);
        // With an empty result the caller gets a marker, whose tag none of the tests expect, so
        // its own checks fail as well instead of reading from an empty vector. With several
        // commands it gets the first.
        return commands.empty() ? marker() : commands.front();
    }

    std::optional<std::string> setting(std::string_view key) {
        // The lookup has two layers: the outer one fails on a read error, which fails the test,
        // and the inner one is empty when the key is not in the store. An unset key thus gives
        // nullopt, while a key stored as empty text gives an empty string.
        auto value = meta_get(*state->store, key);
        EXPECT_TRUE(value) << value.error().display();
        return value ? *value : std::nullopt;
    }

    AudioState status() { return state->audio->status()->snapshot(); }

    // Makes later settings writes fail and returns the error text that the commands then answer
    // with.
    std::string break_settings() { return test_support::break_settings(*state->store); }

    // Declared first because host is built from its path. Members are destroyed in reverse order,
    // so the directory also outlives the dispatcher, the state and the host.
    test_support::TempDir dir;
    host::FakeHost host;
    std::shared_ptr<audio::FakeOutput> output = std::make_shared<audio::FakeOutput>();
    std::shared_ptr<AudioLog> audio_log = std::make_shared<AudioLog>();
    // Markers sent so far, compared with the count over the whole log.
    std::size_t markers = 0;
    // Index of the first log entry not yet handed to a test.
    std::size_t log_position = 0;
    std::shared_ptr<AppState> state;
    ipc::Dispatcher dispatcher;
};

// ---- volumes ------------------------------------------------------------------------------

struct VolumeCase {
    // The argument as JSON carries it, a double. `applied` is the float that must reach the audio
    // thread after clamping and narrowing, and `stored` is the exact text in the settings.
    double given;
    float applied;
    const char* stored;
};

// Clamped to 0..1, stored as the shortest text that reads back to the same 32-bit value.
const VolumeCase kVolumeCases[] = {
    {0.55, 0.55f, "0.55"},
    {1.7, 1.0f, "1"},
    {-0.3, 0.0f, "0"},
    {-0.0, 0.0f, "0"},
    {0.0, 0.0f, "0"},
    {1.0, 1.0f, "1"},
    {0.1, 0.1f, "0.1"},
    {1.0 / 3.0, 0.33333334f, "0.33333334"},
    {0.000001, 0.000001f, "0.000001"},
    {1e-7, 1e-7f, "0.0000001"},
    {1e300, 1.0f, "1"},
    {-1e300, 0.0f, "0"},
};

TEST_F(AudioFocusCommandsTest, VolumeSettersClampStoreSendAndAnswerTheValue) {
    struct Setter {
        const char* command;
        const char* key;
        Tag tag;
        const char* field;
        // A pointer to member lets one loop body change the right field of the expected state for
        // either setter.
        float AudioState::*member;
    };
    const Setter setters[] = {
        {"audio_set_volume", "audio.volume", Tag::SetVolume, "volume", &AudioState::volume},
        {"ambient_set_volume", "audio.ambient_volume", Tag::SetAmbientVolume, "ambient_volume",
         &AudioState::ambient_volume},
    };
    for (const auto& s : setters) {
        for (const auto& c : kVolumeCases) {
            SCOPED_TRACE(std::string(s.command) + " " + std::to_string(c.given));
            const AudioState before = status();
            const Json answer = ok(s.command, {{"volume", c.given}});

            const AudioCommand sent = only_command();
            EXPECT_EQ(sent.tag(), s.tag);
            EXPECT_EQ(sent.float_arg(), c.applied);
            // -0.0 and 0.0 compare equal, so the check above would accept a negative zero. The
            // sign bit is looked at separately for the given -0.0.
            EXPECT_FALSE(std::signbit(sent.float_arg()));

            EXPECT_EQ(setting(s.key), c.stored);

            // Starts from the status before the command and changes one field, so a setter that
            // also touched mute, sound or the other volume would fail. The status carries over
            // from case to case, which is why it is read anew for each.
            AudioState expected = before;
            expected.*s.member = c.applied;
            EXPECT_EQ(to_json(status()), to_json(expected));
            // The answer is the status, its floats written at 32-bit width.
            EXPECT_EQ(answer, parse_json(to_json(expected)).value_or(Json()));
            // The answer must hold 0.55, not 0.550000011920929, which is what the 32-bit value
            // becomes when widened to a double.
            EXPECT_EQ(answer[s.field].get<double>(), std::stod(c.stored));
        }
    }
}

TEST_F(AudioFocusCommandsTest, TheAnswerWritesFloatsAtTheirOwnWidth) {
    // The answer is compared as raw text, since parsing would hide how the numbers were written.
    // The clamped 1.7 appears as 1.0 here, although the setting for the same value is stored as a
    // bare 1.
    const auto answer = run("audio_set_volume", {{"volume", 1.7}});
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.json, R"({"volume":1.0,"muted":false,"available":true,"ambient":null,)"
                           R"("ambient_volume":0.25,"sound":"classic"})");
    EXPECT_EQ(run("ambient_set_volume", {{"volume", 0.55}}).json,
              R"({"volume":1.0,"muted":false,"available":true,"ambient":null,)"
              R"("ambient_volume":0.55,"sound":"classic"})");
}

TEST_F(AudioFocusCommandsTest, VolumeTextIsShortestWithoutExponentAndReadsBack) {
    // Every 4099th 32-bit pattern from 0 up to 1, and 1 itself.
    const std::uint32_t one = 0x3f800000u;
    // For floats from zero up, a larger bit pattern is a larger number, so stepping through
    // patterns covers 0 to 1 including the tiniest values, about 260,000 in all. The step is
    // capped at `one` so that 1.0 is tried, then goes one beyond it to end the loop.
    for (std::uint32_t bits = 0; bits <= one;
         bits = bits < one ? std::min(bits + 4099, one) : one + 1) {
        float v;
        std::memcpy(&v, &bits, sizeof v);
        const std::string text = ipc::volume_setting_text(v);
        // Digits and a point only: an exponent, a sign or a decimal comma would fail here.
        ASSERT_EQ(text.find_first_not_of("0123456789."), std::string::npos) << text;
        ASSERT_EQ(parse_stored_volume(text), v) << text;
        // Shortest: one digit less does not read back.
        if (text.size() > 1 && text.find('.') != std::string::npos) {
            // For example 0.55 becomes 0.5, which is a different float. Texts without a point,
            // such as 1, are skipped because a shorter one would be empty.
            const std::string shorter = text.substr(0, text.size() - 1);
            ASSERT_NE(parse_stored_volume(shorter), v) << text;
        }
    }
    // A value whose text, read as a double and then narrowed, would round to its neighbour.
    const std::uint32_t twice_rounded = 0x15ae43fdu;
    float tricky;
    std::memcpy(&tricky, &twice_rounded, sizeof tricky);
    EXPECT_EQ(parse_stored_volume(ipc::volume_setting_text(tricky)), tricky);
    EXPECT_EQ(ipc::volume_setting_text(1.0f), "1");
    EXPECT_EQ(ipc::volume_setting_text(0.0f), "0");
}

TEST_F(AudioFocusCommandsTest, StoredVolumesBeyondADoublesRangeReadAlikeUnderACommaLocale) {
    test_support::ScopedCommaLocale comma;
    // Without such a locale the checks below would pass and prove nothing about the decimal point.
    ASSERT_TRUE(comma.active()) << "no comma-decimal locale could be made";
    // The exponents lie outside what a double can hold, yet the values must still come out as zero
    // or at the nearer end of 0..1. A parser that followed the locale would stop at the point in
    // 0.25 and read 0.
    EXPECT_EQ(parse_stored_volume("1.5e-400"), 0.0f);
    EXPECT_EQ(parse_stored_volume("1.5e999"), 1.0f);
    EXPECT_EQ(parse_stored_volume("-1.5e999"), 0.0f);
    EXPECT_EQ(parse_stored_volume("0.25"), 0.25f);
}

TEST_F(AudioFocusCommandsTest, StoredSoundSettingsAreWhatTheNextStartBeginsWith) {
    struct Case {
        double volume;
        double ambient_volume;
        bool muted;
        const char* sound;
        CompletionSound expected_sound;
    };
    const Case cases[] = {
        {0.55, 0.25, false, "classic", CompletionSound::Classic},
        {0.1, 0.33333334, true, "bell", CompletionSound::Bell},
        {1.0 / 3.0, 1e-7, false, "soft", CompletionSound::Soft},
        {1.7, -2.0, true, "beep", CompletionSound::Beep},
        {0.007, 0.999, false, "chime", CompletionSound::Chime},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sound);
        ok("audio_set_volume", {{"volume", c.volume}});
        ok("ambient_set_volume", {{"volume", c.ambient_volume}});
        ok("audio_set_muted", {{"muted", c.muted}});
        ok("audio_set_sound", {{"sound", c.sound}});
        // A noise is playing when the second state starts, so finding none there shows that it was
        // not carried over.
        ok("ambient_set", {{"args", {{"kind", "brown"}}}});
        const AudioState live = status();

        const AudioState next = restarted_audio();
        // Compared with the live status, not with the given numbers, because 1.7 and -2.0 were
        // clamped to 1 and 0. Exact equality needs the stored text to read back to the same float.
        EXPECT_EQ(next.volume, live.volume);
        EXPECT_EQ(next.ambient_volume, live.ambient_volume);
        EXPECT_EQ(next.muted, c.muted);
        EXPECT_EQ(next.sound, c.expected_sound);
        // The noise is never started again.
        EXPECT_FALSE(next.ambient.has_value());
    }
}

// ---- mute and sound -----------------------------------------------------------------------

TEST_F(AudioFocusCommandsTest, MutingIsSentStoredAndKeptWhenTheVolumeChanges) {
    // Ends on true so that the volume change after the loop happens while muted.
    for (const bool muted : {true, false, true}) {
        SCOPED_TRACE(muted);
        const Json answer = ok("audio_set_muted", {{"muted", muted}});
        EXPECT_EQ(answer["muted"], muted);
        // Read before waiting for the audio thread, so the command itself must have updated the
        // shared status by the time it answers.
        EXPECT_EQ(status().muted, muted);
        const AudioCommand sent = only_command();
        EXPECT_EQ(sent.tag(), Tag::SetMuted);
        EXPECT_EQ(sent.byte_arg(), muted ? 1 : 0);
        EXPECT_EQ(setting("audio.muted"), muted ? "true" : "false");
    }

    const Json answer = ok("audio_set_volume", {{"volume", 0.8}});
    EXPECT_EQ(answer["volume"], 0.8);
    EXPECT_EQ(answer["muted"], true);
    EXPECT_TRUE(status().muted);
    EXPECT_EQ(status().volume, 0.8f);
    // Also checks that SetMuted is not sent a second time, since only_command fails on more than
    // one command.
    const AudioCommand sent = only_command();
    EXPECT_EQ(sent.tag(), Tag::SetVolume);
    EXPECT_EQ(setting("audio.muted"), "true");
    EXPECT_EQ(setting("audio.volume"), "0.8");
}

TEST_F(AudioFocusCommandsTest, EverySoundIsTakenByNameOrAsAUnitVariant) {
    struct Case {
        Json given;
        CompletionSound sound;
    };
    // The object form has the sound's name as its single key and null as the value. Near misses of
    // this form are among the rejected arguments in the next test.
    const Case cases[] = {
        {"chime", CompletionSound::Chime},
        {"bell", CompletionSound::Bell},
        {"beep", CompletionSound::Beep},
        {"soft", CompletionSound::Soft},
        {"classic", CompletionSound::Classic},
        {{{"chime", nullptr}}, CompletionSound::Chime},
        {{{"soft", nullptr}}, CompletionSound::Soft},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given.dump());
        const Json answer = ok("audio_set_sound", {{"sound", c.given}});
        const std::string name(name_of(c.sound));
        EXPECT_EQ(answer["sound"], name);
        EXPECT_EQ(status().sound, c.sound);
        const AudioCommand sent = only_command();
        EXPECT_EQ(sent.tag(), Tag::SetSound);
        EXPECT_EQ(sent.byte_arg(), static_cast<std::uint8_t>(c.sound));
        EXPECT_EQ(setting("audio.sound"), name);
    }
}

TEST_F(AudioFocusCommandsTest, RejectedArgumentsChangeNothing) {
    // Sound and noise are moved off their defaults and the log is emptied, so a rejected command
    // that reset them or sent anything would show.
    ok("audio_set_sound", {{"sound", "bell"}});
    ok("ambient_set", {{"args", {{"kind", "pink"}}}});
    carried_out();
    const AudioState before = status();
    const auto sound_before = setting("audio.sound");

    struct Case {
        const char* command;
        Json args;
    };
    // Names are matched by case, numbers do not stand for names or booleans, and the object form
    // needs exactly one key with a null value. For ambient_set a missing `args` is an error,
    // whereas an absent kind inside it stops the noise.
    const Case cases[] = {
        {"audio_set_sound", {{"sound", "Chime"}}},
        {"audio_set_sound", {{"sound", 2}}},
        {"audio_set_sound", {{"sound", {{"chime", 1}}}}},
        {"audio_set_sound", {{"sound", {{"chime", nullptr}, {"bell", nullptr}}}}},
        {"audio_set_sound", {{"sound", nullptr}}},
        {"audio_set_sound", Json::object()},
        {"audio_set_volume", {{"volume", "0.5"}}},
        {"audio_set_volume", {{"volume", nullptr}}},
        {"audio_set_volume", Json::object()},
        {"ambient_set_volume", {{"volume", true}}},
        {"audio_set_muted", {{"muted", "true"}}},
        {"audio_set_muted", {{"muted", 1}}},
        {"ambient_set", {{"args", {{"kind", "Brown"}}}}},
        {"ambient_set", {{"args", {{"kind", 0}}}}},
        {"ambient_set", Json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        const std::string text = error(c.command, c.args);
        EXPECT_FALSE(text.empty());
    }
    EXPECT_EQ(to_json(status()), to_json(before));
    EXPECT_EQ(setting("audio.sound"), sound_before);
    // These keys were not written before the loop, so they must still be absent: a rejected
    // command may not even store the value in use.
    EXPECT_FALSE(setting("audio.volume"));
    EXPECT_FALSE(setting("audio.muted"));
    EXPECT_FALSE(setting("audio.ambient_volume"));
    EXPECT_EQ(setting("audio.ambient_last"), "pink");
    EXPECT_EQ(carried_out().size(), 0u);
}

// ---- ambient noise ------------------------------------------------------------------------

TEST_F(AudioFocusCommandsTest, AmbientStartsEveryTimeItIsAskedAndStopsOnAnyAbsentKind) {
    struct Case {
        Json args;
        std::optional<AmbientKind> kind;
    };
    // Brown comes twice in a row because asking for the noise already playing must send
    // AmbientStart again. The kind counts as absent when it is null, when the key is missing or
    // when the array form holds null; in that form the first element is the kind.
    const Case cases[] = {
        {{{"kind", "brown"}}, AmbientKind::Brown},
        {{{"kind", "brown"}}, AmbientKind::Brown},
        {{{"kind", nullptr}}, std::nullopt},
        {{{"kind", "white"}}, AmbientKind::White},
        {Json::object(), std::nullopt},
        {{{"kind", "pink"}}, AmbientKind::Pink},
        {Json::array({nullptr}), std::nullopt},
        {{{"kind", {{"white", nullptr}}}}, AmbientKind::White},
        {Json::array({"brown"}), AmbientKind::Brown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        const Json answer = ok("ambient_set", {{"args", c.args}});
        EXPECT_EQ(status().ambient, c.kind);
        const AudioCommand sent = only_command();
        if (c.kind) {
            const std::string name(name_of(*c.kind));
            EXPECT_EQ(answer["ambient"], name);
            EXPECT_EQ(sent.tag(), Tag::AmbientStart);
            EXPECT_EQ(sent.byte_arg(), static_cast<std::uint8_t>(*c.kind));
            EXPECT_EQ(setting("audio.ambient_last"), name);
        } else {
            EXPECT_TRUE(answer["ambient"].is_null());
            EXPECT_EQ(sent.tag(), Tag::AmbientStop);
            // Stopping stores empty text and does not leave the previous name behind.
            EXPECT_EQ(setting("audio.ambient_last"), "");
        }
    }
}

// ---- failed settings writes ---------------------------------------------------------------

TEST_F(AudioFocusCommandsTest, AFailedWriteIsAnsweredButTheNewValueIsInUse) {
    const std::string failure = break_settings();
    ASSERT_FALSE(failure.empty());

    // The write fails, yet the status and the audio thread both have the new volume. The caller
    // still gets the store's error text.
    EXPECT_EQ(error("audio_set_volume", {{"volume", 0.9}}), failure);
    EXPECT_EQ(status().volume, 0.9f);
    AudioCommand sent = only_command();
    EXPECT_EQ(sent.tag(), Tag::SetVolume);
    EXPECT_EQ(sent.float_arg(), 0.9f);

    EXPECT_EQ(error("audio_set_muted", {{"muted", true}}), failure);
    EXPECT_TRUE(status().muted);
    EXPECT_EQ(only_command().tag(), Tag::SetMuted);

    EXPECT_EQ(error("audio_set_sound", {{"sound", "beep"}}), failure);
    EXPECT_EQ(status().sound, CompletionSound::Beep);
    sent = only_command();
    EXPECT_EQ(sent.tag(), Tag::SetSound);
    EXPECT_EQ(sent.byte_arg(), static_cast<std::uint8_t>(CompletionSound::Beep));

    EXPECT_EQ(error("ambient_set_volume", {{"volume", 0.4}}), failure);
    EXPECT_EQ(status().ambient_volume, 0.4f);
    sent = only_command();
    EXPECT_EQ(sent.tag(), Tag::SetAmbientVolume);
    EXPECT_EQ(sent.float_arg(), 0.4f);

    // The last noise is only a record: its write failing does not fail the command.
    for (const Json& args : {Json{{"kind", "white"}}, Json{{"kind", nullptr}}}) {
        SCOPED_TRACE(args.dump());
        const Json answer = ok("ambient_set", {{"args", args}});
        EXPECT_EQ(answer, parse_json(to_json(status())).value_or(Json()));
        EXPECT_EQ(only_command().tag(),
                  args["kind"].is_null() ? Tag::AmbientStop : Tag::AmbientStart);
    }
    // The four values whose writes failed are all still in use together, and the noise is null
    // because the last round of the loop stopped it.
    EXPECT_EQ(to_json(status()), R"({"volume":0.9,"muted":true,"available":true,"ambient":null,)"
                                 R"("ambient_volume":0.4,"sound":"beep"})");
}

// ---- the test sound, the state, focus -----------------------------------------------------

TEST_F(AudioFocusCommandsTest, TheTestSoundOnlyPlaysTheCompletion) {
    const AudioState before = status();
    const auto answer = run("audio_test");
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.json, "null");
    EXPECT_EQ(only_command().tag(), Tag::PlayCompletion);
    EXPECT_EQ(to_json(status()), to_json(before));
}

TEST_F(AudioFocusCommandsTest, AudioStateIsTheSharedStatusAndSendsNothing) {
    // Nothing has been stored in the test's own directory yet, so these are the values a first
    // start begins with.
    EXPECT_EQ(run("audio_state").json,
              R"({"volume":0.55,"muted":false,"available":true,"ambient":null,)"
              R"("ambient_volume":0.25,"sound":"classic"})");
    ok("audio_set_sound", {{"sound", "soft"}});
    ok("ambient_set", {{"args", {{"kind", "pink"}}}});
    carried_out();
    {
        // What the audio thread reports is what the command shows.
        AudioStatus& shared = *state->audio->status();
        // The inner block gives the lock back before audio_state reads the status.
        std::lock_guard lock(shared.mutex);
        shared.state.available = false;
    }
    EXPECT_EQ(run("audio_state").json,
              R"({"volume":0.55,"muted":false,"available":false,"ambient":"pink",)"
              R"("ambient_volume":0.25,"sound":"soft"})");
    EXPECT_EQ(carried_out().size(), 0u);
}

TEST_F(AudioFocusCommandsTest, FocusAssistanceIsReportedAsNotOffered) {
    const std::string unsupported = R"({"dnd":null,"supported":false})";
    EXPECT_EQ(run("focus_state").json, unsupported);
    EXPECT_EQ(run("focus_set_dnd", {{"enabled", true}}).json, unsupported);
    EXPECT_EQ(run("focus_set_dnd", {{"enabled", false}}).json, unsupported);
    // The argument is checked even though the feature is not supported: missing, null, text and
    // number are all errors.
    for (const Json& args : {Json::object(), Json{{"enabled", nullptr}}, Json{{"enabled", "on"}},
                             Json{{"enabled", 1}}}) {
        SCOPED_TRACE(args.dump());
        EXPECT_FALSE(error("focus_set_dnd", args).empty());
    }
    EXPECT_EQ(carried_out().size(), 0u);
}

}  // namespace
