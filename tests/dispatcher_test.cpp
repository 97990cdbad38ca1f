/*
 * Drives the command dispatcher on a FakeHost: a call goes in with a command name and JSON
 * arguments, and comes back as JSON text or as a failure text that is compared word for word. A
 * command's body is a lambda followed by keys, and each key fills one of its parameters. Calls are
 * held until `open()`, and a body with a state key also needs `register_state` before it runs. The
 * main fixture opens in its constructor without any state, so its tests register one when they
 * need it. The start-up tests build their own dispatcher to control that order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <set>
#include <stdexcept>

#include "core/fatal.hpp"
#include "core/throw_trace.hpp"
#include "ipc/dispatcher.hpp"
#include "support/dispatch.hpp"
#include "support/fake_host.hpp"
#include "support/fatal_reports.hpp"

using namespace orvix;
using namespace orvix::ipc;
using test_support::call;
using test_support::failure_text;

namespace {

// Pins the whole command table. Adding, renaming or removing a command, or changing how it runs,
// means changing the expectations here as well.
TEST(CommandTable, HasTheSixtyNineNamesInTheirGroups) {
    std::set<std::string_view> names;
    std::map<std::size_t, int> by_length;
    std::set<std::string_view> tasks;
    std::set<std::string_view> stateless;
    for (const auto& spec : kCommands) {
        // `insert` reports false for a name already in the set, so a duplicate fails here and is
        // named, instead of just making the total come out short.
        EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
        ++by_length[spec.name.size()];
        if (spec.runs == Runs::Task) tasks.insert(spec.name);
        // The keys are searched as plain text: a command counts as stateless when the word "state"
        // occurs nowhere in them.
        if (spec.keys.find("state") == std::string_view::npos) stateless.insert(spec.name);
        // Addresses are compared, not names, so the lookup has to give back this very entry and
        // not an equal one elsewhere.
        EXPECT_EQ(find_command(spec.name), &spec);
    }
    EXPECT_EQ(names.size(), 69u);
    // Name length to number of names. The counts add up to 69; the single name of length 4 is
    // "ping" and the single one of length 6 is "ai_ask".
    const std::map<std::size_t, int> groups{{4, 1},   {6, 1},  {8, 1},  {9, 6},  {10, 5}, {11, 16},
                                            {12, 11}, {13, 3}, {14, 2}, {15, 6}, {16, 4}, {17, 6},
                                            {18, 4},  {20, 1}, {23, 1}, {24, 1}};
    EXPECT_EQ(by_length, groups);
    // These bodies run on a worker of the runtime and answer after the call has returned. The
    // others run inside the call itself, so moving a name between the two groups changes which
    // thread its body is on.
    EXPECT_EQ(tasks,
              (std::set<std::string_view>{"note_semantic_search", "settings_get", "ai_ask",
                                          "ai_health", "open_tasks_widget", "open_habits_widget",
                                          "open_timer_widget", "open_sticky"}));
    // Commands that don't need a registered AppState. Note that the three widget commands and
    // "open_sticky" are in both sets: they run as tasks and still take no state.
    EXPECT_EQ(stateless,
              (std::set<std::string_view>{
                  "ping", "focus_state", "diag_list_crashes", "diag_read_crash",
                  "diag_clear_crashes", "window_close", "window_hide", "window_set_always_on_top",
                  "open_tasks_widget", "open_habits_widget", "open_timer_widget", "open_sticky"}));
}

class DispatcherTest : public ::testing::Test {
  protected:
    // Opens at once, with no state registered. Bodies can still be added afterwards, and a body
    // with a state key fails until the test calls `register_state`.
    DispatcherTest() : dispatcher(host) {
        add_dispatch_commands(dispatcher);
        dispatcher.open();
    }

    // Makes a call that has to fail and returns its failure text. A command nobody handled gives
    // an empty optional; that is reported and an empty string returned, so the checks below never
    // read a missing answer. `bytes` sends the call as a raw payload instead of JSON.
    std::string fails_with(const std::string& command, Json args, bool bytes = false) {
        auto answer = call(dispatcher, command, std::move(args), bytes);
        EXPECT_TRUE(answer) << command << " was not handled";
        if (!answer) return {};
        EXPECT_FALSE(answer->ok) << answer->json;
        EXPECT_EQ(answer->count, 1);
        return failure_text(*answer);
    }

    // The counterpart of `fails_with` for calls that have to succeed. It returns the answer as
    // JSON text, so a string keeps its quotes: ping gives "\"pong\"", six characters and not four.
    std::string answers(const std::string& command, Json args = Json::object()) {
        auto answer = call(dispatcher, command, std::move(args));
        EXPECT_TRUE(answer) << command << " was not handled";
        if (!answer) return {};
        EXPECT_TRUE(answer->ok) << answer->json;
        EXPECT_EQ(answer->count, 1);
        return answer->json;
    }

    // Declared before the dispatcher, which is constructed from it and destroyed ahead of it.
    host::FakeHost host;
    Dispatcher dispatcher;
};

TEST_F(DispatcherTest, PingAnswersPongAndOnlyExactNamesAreHandled) {
    EXPECT_EQ(answers("ping"), "\"pong\"");
    // A body without keys doesn't look at its arguments: unknown members and even a null payload
    // change nothing.
    EXPECT_EQ(answers("ping", *parse_json(R"({"x":[1,2]})")), "\"pong\"");
    EXPECT_EQ(answers("ping", nullptr), "\"pong\"");
    // Names are matched whole and by case. A prefix, a longer name, a trailing blank and the empty
    // name are all left unhandled.
    for (const char* name : {"Ping", "ping ", "pingx", "", "pin", "note_get"}) {
        EXPECT_FALSE(call(dispatcher, name)) << name;  // note_get: its body is not part of this
    }
    // The name is put into the text untouched, so its trailing blank is followed by the sentence's
    // own: two blanks in a row.
    EXPECT_EQ(not_found_text("ping "), "Command ping  not found");
}

// Bodies that echo what they were given, to see each kind of key taken.
class KeysTest : public DispatcherTest {
  protected:
    // The parameters of each lambda stand in the order of the keys after it. The base constructor
    // has already opened the dispatcher, so these bodies and the state are added to an open one.
    KeysTest() {
        dispatcher.add(
            "note_get", [](std::shared_ptr<AppState>, std::string id) { return id; }, StateKey{},
            TextKey{"id"});
        dispatcher.add(
            "note_search",
            [](std::shared_ptr<AppState>, std::string query, std::optional<std::int64_t> limit) {
                // Shows both keys in one text: "a/3" with a limit of 3, "a/none" without a limit.
                return query + "/" + (limit ? std::to_string(*limit) : "none");
            },
            StateKey{}, TextKey{"query"}, OptionalIntKey{"limit"});
        dispatcher.add(
            "events_recent",
            [](std::shared_ptr<AppState>, std::optional<std::int64_t> limit) {
                return limit ? std::to_string(*limit) : std::string("none");
            },
            StateKey{}, OptionalIntKey{"limit"});
        dispatcher.add(
            "focus_set_dnd", [](std::shared_ptr<AppState>, bool on) { return on; }, StateKey{},
            FlagKey{"enabled"});
        // The value arrives as a float and is answered as JSON, which makes the rounding to 32
        // bits visible: 0.55 comes back as 0.550000011920929.
        dispatcher.add(
            "audio_set_volume", [](std::shared_ptr<AppState>, float v) { return Json(v); },
            StateKey{}, F32Key{"volume"});
        dispatcher.add(
            "audio_set_sound",
            [](std::shared_ptr<AppState>, CompletionSound s) { return std::string(name_of(s)); },
            StateKey{}, SoundKey{"sound"});
        // Takes the host instead of the state, through AppKey.
        dispatcher.add(
            "window_close", [](host::Host&, std::string label) { return label; }, AppKey{},
            TextKey{"label"});
        // A body that returns nothing is answered with JSON null.
        dispatcher.add(
            "habit_delete", [](std::shared_ptr<AppState>, std::string) {}, StateKey{},
            TextKey{"id"});
        // A body can fail without throwing: the error in its result becomes the failure text as it
        // is, "not found: t9", with no command name put in front.
        dispatcher.add(
            "task_delete",
            [](std::shared_ptr<AppState>, std::string id) -> StoreResult<void> {
                return fail(StoreError::not_found(id));
            },
            StateKey{}, TextKey{"id"});
        dispatcher.register_state(std::make_shared<AppState>());
    }
};

TEST_F(KeysTest, EachKindOfKeyIsTakenOrRefusedWithItsText) {
    // One call and its outcome. Exactly one of `answer` and `error` is set, and the loop picks the
    // check by whether `answer` is null.
    struct Case {
        const char* command;
        const char* args;
        const char* answer;  // the JSON answer, or null when the call fails
        const char* error;
    };
    // Keys are taken in order, so a search with a bad limit and no query complains about the
    // query. An optional integer accepts a missing key and null, but not 1.5, and not
    // 9223372036854775808, which is one above the largest i64. A required key tells a missing
    // value from a null one. Members without a key are ignored, even one called "state": the state
    // comes from the dispatcher and not from the page.
    const Case cases[] = {
        {"note_get", R"({"id":"n1"})", R"("n1")", nullptr},
        {"note_get", R"({"id":""})", R"("")", nullptr},
        {"note_get", R"({"id":5})", nullptr,
         "invalid args `id` for command `note_get`: invalid type: integer `5`, expected a string"},
        {"note_get", R"({})", nullptr,
         "invalid args `id` for command `note_get`: command note_get missing required key id"},
        {"note_get", R"({"id":null})", nullptr,
         "invalid args `id` for command `note_get`: invalid type: null, expected a string"},
        {"note_get", R"(["n1"])", nullptr,
         "invalid args `id` for command `note_get`: command note_get missing required key id"},
        {"note_search", R"({"limit":"x"})", nullptr,
         "invalid args `query` for command `note_search`: command note_search missing required "
         "key query"},
        {"note_search", R"({"query":"a","limit":3})", R"("a/3")", nullptr},
        {"events_recent", R"({})", R"("none")", nullptr},
        {"events_recent", R"({"limit":null})", R"("none")", nullptr},
        {"events_recent", R"({"limit":-3})", R"("-3")", nullptr},
        {"events_recent", R"({"limit":1.5})", nullptr,
         "invalid args `limit` for command `events_recent`: invalid type: floating point `1.5`, "
         "expected i64"},
        {"events_recent", R"({"limit":9223372036854775808})", nullptr,
         "invalid args `limit` for command `events_recent`: invalid value: integer "
         "`9223372036854775808`, expected i64"},
        {"focus_set_dnd", R"({"enabled":true})", "true", nullptr},
        {"focus_set_dnd", R"({"enabled":null})", nullptr,
         "invalid args `enabled` for command `focus_set_dnd`: invalid type: null, expected a "
         "boolean"},
        {"focus_set_dnd", R"({"enabled":"yes"})", nullptr,
         "invalid args `enabled` for command `focus_set_dnd`: invalid type: string \"yes\", "
         "expected a boolean"},
        {"audio_set_volume", R"({"volume":2})", "2.0", nullptr},
        {"audio_set_volume", R"({"volume":0.55})", "0.550000011920929", nullptr},
        {"audio_set_volume", R"({"volume":1e300})", "null", nullptr},  // +inf, written null
        {"audio_set_volume", R"({"volume":"0.5"})", nullptr,
         "invalid args `volume` for command `audio_set_volume`: invalid type: string \"0.5\", "
         "expected f32"},
        {"audio_set_sound", R"({"sound":{"bell":null}})", R"("bell")", nullptr},
        {"audio_set_sound", R"({"sound":"loud"})", nullptr,
         "invalid args `sound` for command `audio_set_sound`: unknown variant `loud`, expected "
         "one of `classic`, `chime`, `bell`, `beep`, `soft`"},
        {"audio_set_sound", R"({"sound":3})", nullptr,
         "invalid args `sound` for command `audio_set_sound`: invalid type: integer `3`, "
         "expected string or map"},
        {"window_close", R"({"label":"main","extra":[1,{"a":2}]})", R"("main")", nullptr},
        {"habit_delete", R"({"id":"h","state":5})", "null", nullptr},
        {"task_delete", R"({"id":"t9"})", nullptr, "not found: t9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        if (c.answer) {
            EXPECT_EQ(answers(c.command, *parse_json(c.args)), c.answer);
        } else {
            EXPECT_EQ(fails_with(c.command, *parse_json(c.args)), c.error);
        }
    }
}

// With a raw payload there is nothing to look keys up in. Even an optional key fails then,
// although the same key is simply "none" when it is missing from a JSON object.
TEST_F(KeysTest, ABytesPayloadHasNoKeys) {
    EXPECT_EQ(fails_with("note_get", nullptr, /*bytes=*/true),
              "invalid args `id` for command `note_get`: command note_get expected a value for "
              "key id but the IPC call used a bytes payload");
    EXPECT_EQ(fails_with("events_recent", nullptr, /*bytes=*/true),
              "invalid args `limit` for command `events_recent`: command events_recent expected a "
              "value for key limit but the IPC call used a bytes payload");
}

// The missing state is noticed when the call runs, not when the body is added, and it fails that
// one call only: ping still answers afterwards.
TEST_F(DispatcherTest, AStateKeyFailsWhileNoStateIsRegistered) {
    dispatcher.add(
        "task_list", [](std::shared_ptr<AppState>) { return std::string("listed"); }, StateKey{});
    EXPECT_EQ(fails_with("task_list", Json::object()),
              "state not registered for key `state` of command `task_list`");
    EXPECT_EQ(answers("ping"), "\"pong\"");
}

// Kept out of line so that the throw has a stack frame of its own. The string return type gives
// both lambdas below a type the dispatcher can answer with.
[[gnu::noinline]] std::string throw_from_a_body() {
    throw std::runtime_error("the body broke");
}

TEST_F(DispatcherTest, AFaultOfABodyIsAnsweredAndReported) {
    // Has to come before the throws, since the stack is recorded at the moment of the throw.
    enable_throw_traces();
    dispatcher.add(
        "task_list", [](std::shared_ptr<AppState>) { return throw_from_a_body(); }, StateKey{});
    dispatcher.add(
        "ai_health", [](std::shared_ptr<AppState>) { return throw_from_a_body(); }, StateKey{});
    dispatcher.register_state(std::make_shared<AppState>());
    // The synchronous body runs inside the call, the task on a worker of the runtime.
    for (const char* command : {"task_list", "ai_health"}) {
        SCOPED_TRACE(command);
        // A new collector for each command, so the single report expected below belongs to this
        // command alone.
        test_support::FatalReports reports;
        const std::string failure = fails_with(command, Json::object());
        reports.stop();
        EXPECT_EQ(failure, std::string("command ") + command + " failed: the body broke");

        const auto seen = reports.seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].message, failure);
        // The report names the place that caught the exception. Where it was thrown can be learned
        // from the backtrace only, which is why that must not be empty.
        EXPECT_THAT(seen[0].file, ::testing::EndsWith("dispatcher.cpp"));
        // The stack of the throw, kept while the handler unwound it.
        EXPECT_FALSE(seen[0].backtrace.empty());
    }
    EXPECT_EQ(answers("ping"), "\"pong\"");
}

// An answer is counted each time it arrives, so a lost one and a doubled one both show up: for a
// body that throws, for a resolver that is dropped, and for one that is used several times.
TEST_F(DispatcherTest, EveryCallIsAnsweredExactlyOnce) {
    dispatcher.add(
        "task_list",
        [](std::shared_ptr<AppState>) -> std::string { throw std::runtime_error("boom"); },
        StateKey{});
    dispatcher.register_state(std::make_shared<AppState>());
    EXPECT_EQ(fails_with("task_list", Json::object()), "command task_list failed: boom");

    // A resolver dropped unanswered still answers, once; a second answer is ignored.
    test_support::PendingCall dropped;
    { auto r = dropped.resolver("ai_ask"); }
    // Waiting again gives the same answer again, so the text can be read by a second `wait()`.
    ASSERT_TRUE(dropped.wait());
    EXPECT_EQ(failure_text(*dropped.wait()), "command ai_ask ended without an answer");
    test_support::PendingCall twice;
    {
        auto r = twice.resolver("ping");
        r.resolve("1");
        r.resolve("2");
        r.reject("no");
    }
    // Read after the resolver's scope has ended, so an extra answer from its destruction would be
    // counted too.
    EXPECT_EQ(twice.wait()->json, "1");
    EXPECT_EQ(twice.wait()->count, 1);
}

TEST_F(DispatcherTest, TaskCommandsAnswerFromTheRuntimeAfterInvokeReturned) {
    // Holds the body back until the test has seen that `invoke` returned. Were the body run on the
    // calling thread, the test would hang here instead of passing.
    std::latch release(1);
    dispatcher.add(
        "ai_health",
        [&](std::shared_ptr<AppState>) {
            release.wait();
            return std::string("healthy");
        },
        StateKey{});
    dispatcher.register_state(std::make_shared<AppState>());
    test_support::PendingCall pending;
    // True means that the call was taken, not that it has been answered.
    ASSERT_TRUE(dispatcher.invoke(
        {"ai_health", Json::object(), false, "main", pending.resolver("ai_health")}));
    EXPECT_FALSE(pending.answered());  // invoke returned while the body still waits
    release.count_down();
    const auto answer = pending.wait();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->json, "\"healthy\"");
    // The task's key failures arrive from the task too.
    dispatcher.add(
        "settings_get", [](std::shared_ptr<AppState>) { return 1; }, StateKey{});
    host::FakeHost other_host;
    // A second dispatcher that gets no state, since the first one already has its own. The key
    // then fails inside the task, and the failure still has to reach the caller.
    Dispatcher stateless(other_host);
    stateless.add(
        "settings_get", [](std::shared_ptr<AppState>) { return 1; }, StateKey{});
    stateless.open();
    auto failed = call(stateless, "settings_get");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failure_text(*failed),
              "state not registered for key `state` of command `settings_get`");
}

TEST(DispatcherStartup, CallsBeforeStartUpWaitAndRunInOrder) {
    host::FakeHost host;
    Dispatcher dispatcher(host);
    add_dispatch_commands(dispatcher);
    std::vector<std::string> seen;
    dispatcher.add(
        "note_get",
        [&](std::shared_ptr<AppState> state, std::string id) {
            // Notes the order in which the bodies run and whether each one was given a state that
            // isn't null.
            seen.push_back(id + (state ? "+state" : ""));
            return id;
        },
        StateKey{}, TextKey{"id"});
    test_support::PendingCall first, second;
    // Taken although the dispatcher is not open yet: the call waits, and its resolver stays
    // unanswered.
    ASSERT_TRUE(dispatcher.invoke(
        {"note_get", *parse_json(R"({"id":"a"})"), false, "main", first.resolver("note_get")}));
    ASSERT_TRUE(dispatcher.invoke(
        {"note_get", *parse_json(R"({"id":"b"})"), false, "main", second.resolver("note_get")}));
    EXPECT_FALSE(first.answered());
    // The state goes in before `open()`, because opening lets the waiting calls run and their
    // state key would fail without it.
    dispatcher.register_state(std::make_shared<AppState>());
    dispatcher.open();
    EXPECT_EQ(first.wait()->json, "\"a\"");
    EXPECT_EQ(second.wait()->json, "\"b\"");
    EXPECT_EQ(seen, (std::vector<std::string>{"a+state", "b+state"}));
}

// A body is checked against the table when it is added, so a mismatch shows at start-up and not at
// the first call. "note_get" has a state key in the table that this body leaves out; the second
// name is not in the table at all.
TEST(DispatcherStartup, ABodyWhoseKeysDifferFromTheTableIsRefused) {
    host::FakeHost host;
    Dispatcher dispatcher(host);
    EXPECT_THROW(dispatcher.add(
                     "note_get", [](std::string id) { return id; }, TextKey{"id"}),
                 std::logic_error);
    EXPECT_THROW(dispatcher.add("no_such_command", [] { return 1; }), std::logic_error);
}

}  // namespace
