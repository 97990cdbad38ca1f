/*
 * Tests the path of an AI question from the model server's byte stream to the pages and the event
 * log. The first group feeds raw bytes to the stream reader; the second writes an event log,
 * starts a state from it and compares the resulting system message byte for byte. The last group
 * sends ask and cancel calls through a dispatcher to a fake model server and checks the answer,
 * the page events and the recorded exchange. A fixture's log or environment has to be in place
 * before its state is started, and a reply handler before the ask that needs it.
 */
#include "ipc/ai_ask.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/output.hpp"
#include "core/clock.hpp"
#include "core/fields.hpp"
#include "store/events.hpp"
#include "support/dispatch.hpp"
#include "support/fake_host.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_dir.hpp"

using namespace orvix;
using namespace orvix::test_support;
using orvix::ipc::build_ai_context;
using orvix::ipc::ChatStreamReader;
using orvix::ipc::event_summary;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace {

constexpr std::int64_t kStart = 1'700'000'000'000;

// Waits for `condition`, giving up after a generous limit (the caller then fails on what it
// finds).
bool eventually(const std::function<bool()>& condition) {
    // The steady clock is untouched by changes to the wall clock. The condition is tried before
    // the deadline is looked at, so one that already holds returns without sleeping.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// ---- the stream reader -------------------------------------------------------------------

struct StreamCase {
    const char* what;
    std::string stream;
    // The texts handed to the callback, in order; an empty content must not show up here as an
    // empty entry.
    std::vector<std::string> deltas;
    ChatStreamReader::Step end;  // the last step returned
    // Empty unless `end` is Failed.
    std::string error;
};

// Feeds `stream` in the given pieces, stopping once the reader says it is done or failed.
std::pair<std::vector<std::string>, ChatStreamReader::Step> read_in_pieces(
    ChatStreamReader& reader, const std::vector<std::string_view>& pieces) {
    // The callback gets views, so each delta is copied into a string before the call returns.
    std::vector<std::string> deltas;
    // Also the result when there are no pieces at all.
    ChatStreamReader::Step step = ChatStreamReader::Step::More;
    for (const auto piece : pieces) {
        step = reader.feed(piece, [&](std::string_view d) { deltas.emplace_back(d); });
        // Later pieces are not fed after the end, but lines behind the end within the same piece
        // have reached the reader already, and it must ignore them itself.
        if (step != ChatStreamReader::Step::More) break;
    }
    return {deltas, step};
}

TEST(ChatStreamReaderTest, HandlesEachCompleteLineOnceWhereverTheBodyIsSplit) {
    using Step = ChatStreamReader::Step;
    // The first case mixes in blank lines, bytes that are not UTF-8, text that is not JSON, an
    // array, an empty content and a message that is no object: all are passed over without ending
    // the answer. Its done line has content of its own, which must be delivered before the end is
    // reported. A case that ends with More saw neither a done line nor an error.
    const StreamCase cases[] = {
        {"lines that carry nothing are skipped",
         chat_line("Hel") + "\n   \r\n\xff\xfe{}\nnot json\n[1,2]\n" +
             R"({"message":{"content":""}})" + "\n" + R"({"message":"text"})" + "\n" +
             chat_line("lo") + R"({"message":{"content":" w\u00f6rld"},"done":true})" + "\n" +
             chat_line("after the end"),
         {"Hel", "lo", " w\xc3\xb6rld"},
         Step::Done,
         ""},
        {"no done line: the body just ends",
         chat_line("a") + chat_line("b"),
         {"a", "b"},
         Step::More,
         ""},
        {"a last line without a line feed is lost",
         chat_line("a") + R"({"message":{"content":"b"}})",
         {"a"},
         Step::More,
         ""},
        {"done that is not true goes on",
         R"({"done":"yes"})"
         "\n"
         R"({"done":1})"
         "\n" +
             chat_line("x") + chat_done_line(),
         {"x"},
         Step::Done,
         ""},
        {"an error line ends the answer",
         chat_line("par") + stream_error_line("model crashed") + chat_line("never"),
         {"par"},
         Step::Failed,
         "model crashed"},
        {"an error that is not a text",
         chat_line("a") + R"({"error":{"code":7}})" + "\n",
         {"a"},
         Step::Failed,
         R"({"code":7})"},
        {"a null error is no error",
         R"({"error":null,"message":{"content":"ok"}})"
         "\n",
         {"ok"},
         Step::More,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Whole, split once at every point, and byte by byte.
        std::vector<std::vector<std::string_view>> splits;
        // The pieces are views into the case's own string, which outlives them.
        const std::string_view all(c.stream);
        splits.push_back({all});
        for (std::size_t i = 1; i < all.size(); ++i)
            splits.push_back({all.substr(0, i), all.substr(i)});
        std::vector<std::string_view> bytes;
        for (std::size_t i = 0; i < all.size(); ++i)
            bytes.push_back(all.substr(i, 1));
        splits.push_back(bytes);

        for (const auto& pieces : splits) {
            // A new reader for each split, because it carries an unfinished line and its ended
            // state from one feed to the next.
            ChatStreamReader reader;
            const auto [deltas, step] = read_in_pieces(reader, pieces);
            // The assertion leaves the test at the first wrong split instead of repeating the
            // failure for the rest. The size printed tells which split it was; 1 byte means either
            // the cut after the first byte or the byte-by-byte run.
            ASSERT_EQ(deltas, c.deltas) << "first piece " << pieces.front().size() << " bytes";
            ASSERT_EQ(step, c.end) << "first piece " << pieces.front().size() << " bytes";
            EXPECT_EQ(reader.error(), c.error);
        }
    }
}

TEST(ChatStreamReaderTest, ReadsNothingMoreOnceItHasEnded) {
    ChatStreamReader reader;
    std::vector<std::string> deltas;
    const auto collect = [&](std::string_view d) { deltas.emplace_back(d); };
    // The text on the done line itself still counts as part of the answer.
    EXPECT_EQ(reader.feed(chat_done_line("m", "last"), collect), ChatStreamReader::Step::Done);
    // A complete, valid line after the end gives Done again and no callback.
    EXPECT_EQ(reader.feed(chat_line("more"), collect), ChatStreamReader::Step::Done);
    EXPECT_THAT(deltas, ElementsAre("last"));
}

// ---- the context --------------------------------------------------------------------------

TEST(EventSummaryTest, TakesUpToTwoOfNameTitleAndId) {
    // The order is name, title, id, whatever the payload's own order, and it stops after two, so
    // the third case drops its id. Only texts count: the numeric id 5 is passed over. Keys such as
    // habit_id do not stand in for id, values are written without escaping, and a payload that is
    // not an object gives an empty summary.
    const struct {
        Json payload;
        std::string summary;
    } cases[] = {
        {{{"id", "t1"}, {"title", "Write"}, {"workspace_id", "w"}}, "title=Write id=t1"},
        {{{"id", "w1"}, {"name", "Deep Work"}, {"color", "#fff"}}, "name=Deep Work id=w1"},
        {{{"name", "n"}, {"title", "t"}, {"id", "i"}}, "name=n title=t"},
        {{{"id", 5}, {"title", "quoted \"as is\""}}, "title=quoted \"as is\""},
        {{{"habit_id", "h"}, {"day", "2024-01-01"}, {"value", 1}}, ""},
        {Json(nullptr), ""},
        {Json::array({"name", "x"}), ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(event_summary(c.payload), c.summary) << c.payload.dump();
}

// A state over a log written by the test: fixed ids and times, so the context is known byte for
// byte.
class ContextTest : public ::testing::Test {
  protected:
    // The clock is fixed before the host is made, and the host's data folder is the one
    // write_log() fills.
    ContextTest() : clock(kStart), host(dir.path() / "data") {}

    // Must run before start(), which builds the state from this file. The store is released when
    // the function returns, so the state opens the file afresh. A failed ASSERT in here leaves
    // only this helper, not the test that called it.
    void write_log(const std::function<void(Store&)>& fill) {
        std::filesystem::create_directories(dir.path() / "data");
        auto store = open_store((dir.path() / "data" / "orvix.db").string());
        ASSERT_TRUE(store) << store.error().display();
        // A new file has no tables; appending events needs the ones made here.
        ASSERT_TRUE(migrate(**store));
        fill(**store);
    }

    void start() {
        InitOptions options;
        // A fake output, so that starting the state needs no sound device.
        options.audio.make_backend = [] {
            return std::make_unique<audio::FakeBackend>(std::make_shared<audio::FakeOutput>());
        };
        auto started = init_state(host, options);
        ASSERT_TRUE(started) << started.error().display();
        state = *started;
    }

    // Builds the messages for a fixed prompt, checks that the user's message comes second with its
    // blanks and line feed kept, and returns the system message for the caller to compare.
    std::string system_message(bool include_context) {
        auto messages = build_ai_context(*state, AskArgs{"r", "  what next?\n", include_context});
        EXPECT_TRUE(messages);
        // ASSERT cannot be used in a function that returns a value, so the failed result is caught
        // by hand before it is dereferenced.
        if (!messages) return {};
        EXPECT_EQ(messages->size(), 2u);
        EXPECT_EQ((*messages)[1].role, "user");
        EXPECT_EQ((*messages)[1].content, "  what next?\n");  // as the page sent it
        EXPECT_EQ((*messages)[0].role, "system");
        return (*messages)[0].content;
    }

    // The order of the members matters: the host is built from the folder's path, and on
    // destruction the state goes first and the folder last, after whatever uses files in it.
    TempDir dir;
    ScopedFixedClock clock;
    host::FakeHost host;
    std::shared_ptr<AppState> state;
};

TEST_F(ContextTest, DescribesTheCurrentSession) {
    write_log([&](Store& store) {
        const auto add = [&](std::string_view kind, Json payload) {
            // Each event gets its own second: event n lies n seconds after kStart.
            clock.advance(1000);
            ASSERT_TRUE(append_event(store, kind, std::move(payload)));
        };
        add("workspace.created", {{"id", "w1"}, {"name", "Deep Work"}, {"color", "#7c9cff"}});
        add("workspace.activated", {{"id", "w1"}});
        // Twelve open tasks against a list that shows ten: Task 12 down to Task 3 appear, Task 2
        // and Task 1 are cut off. The two completed tasks added next must not take up places.
        for (int i = 1; i <= 12; ++i) {
            add("task.created", {{"id", "t" + std::to_string(i)},
                                 {"title", "Task " + std::to_string(i)},
                                 {"workspace_id", "w1"}});
        }
        add("task.created", {{"id", "d1"}, {"title", "Done A"}, {"workspace_id", "w1"}});
        add("task.created", {{"id", "d2"}, {"title", "Done B"}, {"workspace_id", "w1"}});
        add("task.completed", {{"id", "d1"}});
        add("task.completed", {{"id", "d2"}});
        // Timers of every status a log can give them.
        add("timer.created", {{"id", "tm-idle"}, {"name", "Idle"}, {"duration_ms", 600000}});
        // 1500000 ms / 60000 gives the 25m expected below.
        add("timer.created", {{"id", "tm-run"}, {"name", "Write"}, {"duration_ms", 1500000}});
        add("timer.started", {{"id", "tm-run"}});
        // One millisecond short of a minute, so that the expected 0m shows minutes being rounded
        // down.
        add("timer.created", {{"id", "tm-pause"}, {"name", "Read"}, {"duration_ms", 59999}});
        add("timer.started", {{"id", "tm-pause"}});
        add("timer.paused", {{"id", "tm-pause"}});
        add("timer.created", {{"id", "tm-done"}, {"name", "Done timer"}, {"duration_ms", 300000}});
        add("timer.started", {{"id", "tm-done"}});
        add("timer.completed", {{"id", "tm-done"}});
        add("timer.created", {{"id", "tm-out"}, {"name", "Ran out"}, {"duration_ms", 1000}});
        add("timer.started", {{"id", "tm-out"}});  // runs out long before the ask
        add("habit.logged", {{"habit_id", "h1"}, {"day", "2023-11-14"}, {"value", 1}});
        // A payload without a summary still gets its line, with the blank after the kind left at
        // the end.
        add("misc.noted", Json(nullptr));
        // The numbers go on from the log: these are events 32 to 45. The context keeps the last 30
        // events, so its list begins with event 16, the creation of d2, and the earlier ones drop
        // out.
        for (int i = 32; i <= 45; ++i) {
            add("note.saved", {{"id", "n" + std::to_string(i)},
                               {"title", "Note " + std::to_string(i)},
                               {"workspace_id", "w1"}});
        }
    });
    // The ask comes 105 seconds after kStart. The timer tm-run, started by event 21, has then run
    // for 84 seconds and is still listed with 25m, which is its full duration and not the time
    // left. The timer tm-out, started by event 29 with one second to run, ended long ago and must
    // be missing from the active ones.
    clock.advance(60'000);
    start();

    std::string expected(ipc::kAssistantSystemPrompt);
    expected +=
        "\n\n# Current session\n"
        "Workspace: Deep Work\n"
        "Active timers:\n"
        "- Read (0m, Paused)\n"
        "- Write (25m, Running)\n"
        // New tasks lead the list until the user orders it.
        "Open tasks:\n"
        "- Task 12\n- Task 11\n- Task 10\n- Task 9\n- Task 8\n"
        "- Task 7\n- Task 6\n- Task 5\n- Task 4\n- Task 3\n"
        "Recent events (oldest\u2192newest):\n"
        "- task.created title=Done B id=d2\n"
        "- task.completed id=d1\n"
        "- task.completed id=d2\n"
        "- timer.created name=Idle id=tm-idle\n"
        "- timer.created name=Write id=tm-run\n"
        "- timer.started id=tm-run\n"
        "- timer.created name=Read id=tm-pause\n"
        "- timer.started id=tm-pause\n"
        "- timer.paused id=tm-pause\n"
        "- timer.created name=Done timer id=tm-done\n"
        "- timer.started id=tm-done\n"
        "- timer.completed id=tm-done\n"
        "- timer.created name=Ran out id=tm-out\n"
        "- timer.started id=tm-out\n"
        "- habit.logged \n"
        "- misc.noted \n";
    for (int i = 32; i <= 45; ++i)
        expected +=
            "- note.saved title=Note " + std::to_string(i) + " id=n" + std::to_string(i) + "\n";

    EXPECT_EQ(system_message(true), expected);
    // Without context the prompt stands alone, without even the session heading.
    EXPECT_EQ(system_message(false), ipc::kAssistantSystemPrompt);
}

TEST_F(ContextTest, AnEmptySessionKeepsOnlyItsHeading) {
    // No active workspace, no timer, no task, no event: a state put together by hand.
    auto store = open_store((dir.path() / "bare.db").string());
    ASSERT_TRUE(store);
    ASSERT_TRUE(migrate(**store));
    // init_state() is bypassed because a state it starts on a new folder has an active workspace,
    // named Default. Here the projections are new and have seen no events, so each section of the
    // context has nothing to show.
    state = std::make_shared<AppState>();
    state->store = *store;
    state->workspaces = std::make_shared<Guarded<WorkspaceProjection>>();
    state->timers = std::make_shared<Guarded<TimerProjection>>();
    state->tasks = std::make_shared<Guarded<TaskProjection>>();
    EXPECT_EQ(system_message(true),
              std::string(ipc::kAssistantSystemPrompt) + "\n\n# Current session\n");
}

TEST(SystemPromptTest, IsTheFixedText) {
    // The size counts bytes, not characters: the dash checked next takes three of them in UTF-8.
    EXPECT_EQ(ipc::kAssistantSystemPrompt.size(), 246u);
    // The literal is split before the 3 because a hex escape takes in every hex digit that
    // follows; written together, \x93 and 3 would be read as one escape.
    EXPECT_THAT(std::string(ipc::kAssistantSystemPrompt), ::testing::HasSubstr("1\xe2\x80\x93"
                                                                               "3"));
    // The context begins with its own two line feeds, so one at the end of the prompt would add a
    // blank line.
    EXPECT_FALSE(ipc::kAssistantSystemPrompt.ends_with('\n'));
}

// ---- the command --------------------------------------------------------------------------

// A started state whose model server is the test's fake, with the ask commands registered.
class AskTest : public ::testing::Test {
  protected:
    AskTest() : host(dir.path() / "data"), dispatcher(host) {}

    // Starts with the default timeouts; a test that needs others drops this state and calls
    // start() again.
    void SetUp() override { start({}); }

    void start(HttpTimeouts timeouts) {
        ::setenv("ORVIX_OLLAMA_URL", server.endpoint().c_str(), 1);
        ::unsetenv("ORVIX_OLLAMA_MODEL");
        // The environment is set before the state starts, so that it points to the fake server
        // from the beginning. With the model variable removed, the default llama3.2:3b is used,
        // whatever the machine running the tests has set.
        InitOptions options;
        options.audio.make_backend = [] {
            return std::make_unique<audio::FakeBackend>(std::make_shared<audio::FakeOutput>());
        };
        options.http = timeouts;
        auto started = init_state(host, options);
        ASSERT_TRUE(started) << started.error().display();
        state = *started;
        // The commands and the state are registered before the dispatcher is opened for calls.
        ipc::add_ai_ask_commands(dispatcher);
        dispatcher.register_state(state);
        dispatcher.open();
    }

    // Lets work still running on the host finish before the members it may use are destroyed.
    void TearDown() override { host.wait_idle(); }

    // With no `context` the key is left out altogether, so the command is also tested with its own
    // default.
    static Json ask_args(std::string id, std::string prompt, std::optional<bool> context = {}) {
        Json args{{"request_id", std::move(id)}, {"prompt", std::move(prompt)}};
        if (context) args["include_context"] = *context;
        return Json{{"args", std::move(args)}};
    }

    // Starts an ask without waiting for its answer.
    PendingCall start_ask(Json args) {
        PendingCall pending;
        ipc::Invocation inv{"ai_ask", std::move(args), false, "main", pending.resolver("ai_ask")};
        EXPECT_TRUE(dispatcher.invoke(std::move(inv)));
        return pending;
    }

    // After 30 seconds without an answer the test is marked failed and a default Answer is
    // returned, so callers can read its fields without a check.
    Answer ask(Json args) {
        auto answer = start_ask(std::move(args)).wait(30s);
        EXPECT_TRUE(answer) << "no answer";
        return answer.value_or(Answer{});
    }

    // True when an ask under the id was running. The call itself must succeed in both cases; only
    // its JSON result differs. Its argument is `requestId` at the top level, whereas an ask has
    // `request_id` inside `args`.
    bool cancel(const std::string& id) {
        const auto answer = call(dispatcher, "ai_cancel", Json{{"requestId", id}});
        EXPECT_TRUE(answer && answer->ok);
        return answer && answer->json == "true";
    }

    // The ask events the pages received, as (name, payload) in order.
    std::vector<std::pair<std::string, Json>> page_events() const {
        // A payload that does not parse is kept as the text "unparsable", so a comparison fails on
        // it instead of missing an event.
        std::vector<std::pair<std::string, Json>> out;
        for (const auto& e : host.events())
            out.emplace_back(e.name, parse_json(e.payload_json).value_or(Json("unparsable")));
        return out;
    }

    // Looks at every chunk since the fixture was made, under any request id, so tests use texts
    // that tell their chunks apart.
    bool chunk_arrived(std::string_view delta) const {
        for (const auto& [name, payload] : page_events())
            if (name == "ai:chunk" && payload.value("delta", "") == delta) return true;
        return false;
    }

    // Reads the stored log again from its start, so it shows what was really written and not what
    // the state holds in memory.
    std::vector<Json> recorded() {
        std::vector<Json> out;
        auto events = replay_all(*state->store);
        EXPECT_TRUE(events);
        for (auto& e : *events)
            if (e.kind == "ai.exchange.recorded") out.push_back(e.payload);
        return out;
    }

    // Destroyed from the bottom up: the state and the dispatcher go before the host and the
    // server, and the folder with the database goes last.
    TempDir dir;
    FakeModelServer server;
    host::FakeHost host;
    ipc::Dispatcher dispatcher;
    std::shared_ptr<AppState> state;
};

TEST_F(AskTest, StreamsTheAnswerToThePagesAndRecordsTheExchange) {
    // The empty third piece must produce no chunk, which leaves three events in all: two chunks
    // and the done event.
    server.on("POST", "/api/chat", chat_reply({"Hel", "lo", ""}));
    const auto answer = ask(ask_args("r1", " hi ", true));
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(parse_json(answer.json), Json({{"request_id", "r1"}, {"text", "Hello"}}));

    const auto events = page_events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], std::make_pair(std::string("ai:chunk"),
                                        Json({{"request_id", "r1"}, {"delta", "Hel"}})));
    EXPECT_EQ(events[1], std::make_pair(std::string("ai:chunk"),
                                        Json({{"request_id", "r1"}, {"delta", "lo"}})));
    EXPECT_EQ(events[2], std::make_pair(std::string("ai:done"), Json({{"request_id", "r1"},
                                                                      {"text", "Hello"},
                                                                      {"cancelled", false},
                                                                      {"model", "llama3.2:3b"}})));
    // The prompt is recorded with its blanks, as the page sent it.
    EXPECT_THAT(recorded(), ElementsAre(Json({{"id", "r1"},
                                              {"prompt", " hi "},
                                              {"response", "Hello"},
                                              {"model", "llama3.2:3b"},
                                              {"include_context", true}})));
    EXPECT_FALSE(state->ai->is_registered("r1"));

    // The request: both messages, the chat model, the options, streaming; keys in order.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    const std::string& body = requests[0].body;
    // The body is compared as text, not parsed, because the order of its keys is checked too:
    // content before role, then messages, model, options and stream.
    EXPECT_THAT(body, StartsWith(R"({"messages":[{"content":"You are Orvix, a calm)"));
    EXPECT_TRUE(body.ends_with(
        R"(,"role":"user"}],"model":"llama3.2:3b","options":{"num_ctx":4096,"temperature":0.4},"stream":true})"))
        << body;
    const auto sent = parse_json(body);
    ASSERT_TRUE(sent);
    EXPECT_EQ((*sent)["messages"][1], Json({{"role", "user"}, {"content", " hi "}}));
    // Nothing was logged beforehand, so the context names the workspace a new state starts with.
    EXPECT_THAT((*sent)["messages"][0]["content"].get<std::string>(),
                ::testing::HasSubstr("Workspace: Default\n"));
}

TEST_F(AskTest, ABlankPromptIsRefusedBeforeAnythingHappens) {
    const auto answer = ask(ask_args("r1", " \n\t\u3000"));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(failure_text(answer), "invalid: prompt required");
    EXPECT_THAT(server.requests(), IsEmpty());
    EXPECT_THAT(page_events(), IsEmpty());
}

TEST_F(AskTest, AnAnswerWithoutContentIsDoneButNotRecorded) {
    // White space alone counts as no content for the record, yet the pages still get it unchanged
    // in the done event.
    server.on("POST", "/api/chat", stream_reply({chat_line(" \n "), chat_done_line()}));
    const auto answer = ask(ask_args("r1", "hi"));
    ASSERT_TRUE(answer.ok) << answer.json;
    const auto events = page_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().first, "ai:done");
    EXPECT_EQ(events.back().second["text"], " \n ");
    EXPECT_THAT(recorded(), IsEmpty());
}

TEST_F(AskTest, FailuresAnswerTheirTextWithoutDoneOrRecord) {
    RefusedPort refused;
    const struct {
        const char* what;
        Handler reply;
        std::string error;  // the whole text, or its beginning when it ends in ": "
        bool server_down = false;
    } cases[] = {
        {"server down", nullptr,
         "invalid: ollama request: could not connect to ollama (is it running on "
         "127.0.0.1:11434?)",
         true},
        {"unknown model", error_reply(404, "model 'llama3.2:3b' not found"),
         "invalid: ollama returned HTTP 404 Not Found"},
        {"reset mid-stream", reset_mid_body(200, chat_line("par"), 4096),
         "invalid: ollama stream: "},
        {"error line", stream_reply({chat_line("par"), stream_error_line("model crashed")}),
         "invalid: ollama stream: model crashed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Events still on their way from the case before must arrive before the count is taken, or
        // they would be blamed on this one.
        host.wait_idle();
        const auto before = host.events().size();
        if (c.server_down) {
            set_ai_endpoint(*state->ai, refused.endpoint());
        } else {
            // Set again for each case, since the first one leaves the endpoint on the refused
            // port.
            set_ai_endpoint(*state->ai, server.endpoint());
            server.on("POST", "/api/chat", c.reply);
        }
        const auto answer = ask(ask_args("r-fail", "hi"));
        EXPECT_FALSE(answer.ok);
        if (c.error.ends_with(": ")) {
            EXPECT_THAT(failure_text(answer), StartsWith(c.error));
            // The beginning alone is not enough: some reason has to follow the colon.
            EXPECT_GT(failure_text(answer).size(), c.error.size());
        } else {
            EXPECT_EQ(failure_text(answer), c.error);
        }
        const auto events = page_events();
        // Chunks sent before the failure, such as "par", may stay with the pages; a done event may
        // not follow them.
        for (std::size_t i = before; i < events.size(); ++i)
            EXPECT_EQ(events[i].first, "ai:chunk");
        EXPECT_FALSE(state->ai->is_registered("r-fail"));
    }
    EXPECT_THAT(recorded(), IsEmpty());
}

TEST_F(AskTest, AnAnswerStillStreamingWhenTimeRunsOutFails) {
    // The state from SetUp() is given up before another is started on the same folder with a total
    // limit of one second.
    host.wait_idle();
    state.reset();
    HttpTimeouts timeouts;
    timeouts.total = 1s;
    start(timeouts);
    server.on("POST", "/api/chat", [](const ReceivedRequest&, ReplyWriter& w) {
        w.start(200);
        w.write(chat_line("slow"));
        // Holds the reply open far beyond the client's one second, so only the client's own limit
        // can end the ask.
        w.wait_for_client_gone(30s);
    });
    const auto answer = ask(ask_args("r1", "hi"));
    EXPECT_EQ(failure_text(answer), "invalid: ollama stream: ollama request timed out");
    EXPECT_TRUE(chunk_arrived("slow"));
    for (const auto& [name, payload] : page_events())
        EXPECT_NE(name, "ai:done");
}

// The server sends one line and waits; the ask is cancelled; then the server goes on. The next
// piece to arrive ends the ask with what it had.
TEST_F(AskTest, ACancelEndsTheAskAtTheNextPieceWithThePartialAnswer) {
    auto gate = std::make_shared<Gate>();
    server.on("POST", "/api/chat", [gate](const ReceivedRequest&, ReplyWriter& w) {
        w.start(200);
        w.write(chat_line("first "));
        w.wait(*gate);
        w.write(chat_line("second"));
        w.write(chat_done_line());
    });
    auto pending = start_ask(ask_args("r1", "hi"));
    // The first chunk proves that the ask is registered and streaming. A cancel sent earlier could
    // take the other path, where the ask ends before it reaches the server.
    ASSERT_TRUE(eventually([&] { return chunk_arrived("first "); }));
    EXPECT_TRUE(cancel("r1"));
    // Opened only after the cancel has returned, so "second" is sure to arrive at an ask already
    // cancelled.
    gate->open();

    const auto answer = pending.wait(30s);
    ASSERT_TRUE(answer && answer->ok);
    EXPECT_EQ(parse_json(answer->json), Json({{"request_id", "r1"}, {"text", "first "}}));
    const auto events = page_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().second, Json({{"request_id", "r1"},
                                          {"text", "first "},
                                          {"cancelled", true},
                                          {"model", "llama3.2:3b"}}));
    EXPECT_FALSE(chunk_arrived("second"));
    EXPECT_THAT(recorded(), IsEmpty());
    EXPECT_FALSE(cancel("r1"));  // no longer running
    EXPECT_FALSE(cancel("never-asked"));
}

// The page may cancel before the ask's task has registered its flag: that ask is still
// cancelled, asks nothing of the model server, sends no "ai:done" and records nothing.
TEST_F(AskTest, ACancelThatComesBeforeTheAskStillCancelsIt) {
    server.on("POST", "/api/chat", chat_reply({"never", ""}));
    // The answer is false, but the cancel is kept for the next ask under this id.
    EXPECT_FALSE(cancel("early"));  // nothing under the id is running yet
    const auto answer = ask(ask_args("early", "hi", true));
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(parse_json(answer.json), Json({{"request_id", "early"}, {"text", ""}}));
    // The prepared reply would have worked; the ask has to end before it sends anything.
    EXPECT_THAT(server.requests(), IsEmpty());
    EXPECT_THAT(page_events(), IsEmpty());
    EXPECT_THAT(recorded(), IsEmpty());
    EXPECT_FALSE(state->ai->is_registered("early"));

    // The cancel was used up: the next ask under the id is answered in full.
    const auto again = ask(ask_args("early", "hi"));
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(parse_json(again.json).value_or(Json())["text"], "never");
}

// A cancel sent right behind the ask, as the page's Stop does, wins whenever it lands: before
// the task starts, while the context is built, or while the answer streams.
TEST_F(AskTest, ACancelSentRightAfterTheAskAlwaysStopsIt) {
    // An answer that goes on for far longer than any test waits, a piece every few ms.
    server.on("POST", "/api/chat", [](const ReceivedRequest&, ReplyWriter& w) {
        // A failed start or write means the client has gone, and the handler returns. Otherwise
        // 20000 pieces with 2 ms between them take at least 40 seconds, longer than the 30 seconds
        // the test waits, so "second" is reached only if a cancel had no effect.
        if (!w.start(200)) return;
        for (int piece = 0; piece < 20000; ++piece) {
            if (!w.write(chat_line("piece "))) return;
            w.pause(2ms);
        }
        w.write(chat_line("second"));
        w.write(chat_done_line());
    });
    // Repeated because the moment at which the cancel lands differs from round to round.
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        // An id of its own for each round, so that a cancel kept from one cannot stop the next.
        const std::string id = "race-" + std::to_string(i);
        auto pending = start_ask(ask_args(id, "hi", true));
        // The result is ignored: true and false are both right, depending on whether the ask has
        // registered yet.
        cancel(id);
        const auto answer = pending.wait(30s);
        ASSERT_TRUE(answer && answer->ok) << (answer ? answer->json : "no answer");
        EXPECT_FALSE(state->ai->is_registered(id));
    }
    host.wait_idle();
    EXPECT_FALSE(chunk_arrived("second"));
    for (const auto& [name, payload] : page_events()) {
        // A round cancelled before it asked the server sends no done event, so none is demanded;
        // those that come must say cancelled.
        if (name == "ai:done") {
            EXPECT_EQ(payload["cancelled"], true);
        }
    }
    EXPECT_THAT(recorded(), IsEmpty());
}

// Two asks under one request id: the one that ends first leaves the other cancellable.
TEST_F(AskTest, AsksSharingAnIdStayCancellableUntilEachEnds) {
    auto gate = std::make_shared<Gate>();
    server.on("POST", "/api/chat", [gate](const ReceivedRequest& request, ReplyWriter& w) {
        w.start(200);
        // The quotes make this match the whole prompt as a JSON string, not the word somewhere
        // inside the system message.
        if (request.body.find("\"slow\"") != std::string::npos) {
            w.write(chat_line("one "));
            // Only this reply waits at the gate; the server answers the second ask meanwhile.
            w.wait(*gate);
            w.write(chat_line("more"));
        } else {
            w.write(chat_line("quick"));
        }
        w.write(chat_done_line());
    });
    auto slow = start_ask(ask_args("same", "slow"));
    // The slow ask must be running before the quick one starts, so that both hold the id at the
    // same time.
    ASSERT_TRUE(eventually([&] { return chunk_arrived("one "); }));
    const auto quick = ask(ask_args("same", "quick"));
    ASSERT_TRUE(quick.ok);
    EXPECT_EQ(parse_json(quick.json).value_or(Json())["text"], "quick");

    // If the end of the quick ask had removed the id for both, this would be false and the slow
    // ask could not be stopped.
    EXPECT_TRUE(cancel("same"));  // reaches the ask still running
    gate->open();
    const auto answer = slow.wait(30s);
    ASSERT_TRUE(answer && answer->ok);
    // "more" is sent after the cancel, so it is not part of the text.
    EXPECT_EQ(parse_json(answer->json).value_or(Json())["text"], "one ");
    EXPECT_FALSE(cancel("same"));
    EXPECT_EQ(recorded().size(), 1u);  // the quick one
}

}  // namespace
