/*
 * Checks the desktop shell against a fake host, sound output and model server, and its
 * process-level parts against real files, locks and sockets in temporary folders. The window and
 * tray tests send commands through a dispatcher or click tray entries, then read from the fake
 * host which windows resulted. The setup tests let setup_app join host, dispatcher and application
 * state before they look at closing, timers and slow model replies. The rest take the instance
 * lock, hand launches to a listener, choose a runtime directory and move data aside for a reset.
 * Cases that need a second account are skipped where the machine cannot provide one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/cli_reset.hpp"
#include "app/commands.hpp"
#include "app/setup.hpp"
#include "app/single_instance.hpp"
#include "app/tray.hpp"
#include "app/windows.hpp"
#include "audio/output.hpp"
#include "core/log.hpp"
#include "core/runtime_dir.hpp"
#include "store/events.hpp"
#include "support/another_account.hpp"
#include "support/dispatch.hpp"
#include "support/fake_host.hpp"
#include "support/fake_model_server.hpp"
#include "support/fatal_reports.hpp"
#include "support/temp_dir.hpp"

using namespace orvix;
using namespace orvix::test_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// ---- widget windows -----------------------------------------------------------------------

TEST(WidgetWindowsTest, PlacementKeepsTheWidgetInsideTheMainWindowAndOnItsMonitor) {
    // Rectangles are x, y, width, height. The first row gives x = 100 + 1280 - (320 + 40) = 1020
    // and y = 50 + 60 = 110. With the main window at x 1800 the same sum is 2720, which a known
    // monitor limits to 1920 - 320 = 1600.
    const host::Rect screen{0, 0, 1920, 1080};
    // A widget larger than its monitor is aligned to the far edges: 1920 - 2000 = -80 and 1080 -
    // 1200 = -120. The monitor's own origin counts too: -1500 + 1280 - 320 = -540 lies between
    // -1920 and -280, so it stays. In the extreme rows the sums leave the range of int and must
    // stop at INT_MAX or INT_MIN; INT_MIN + 60 still fits.
    const struct {
        const char* what;
        host::Rect main;
        std::optional<host::Rect> monitor;
        int width;
        int height;
        int x;
        int y;
    } cases[] = {
        {"beside the main window's right edge", {100, 50, 1280, 800}, screen, 320, 460, 1020, 110},
        {"no monitor known: not clamped",
         {1800, -100, 1280, 800},
         std::nullopt,
         320,
         460,
         2720,
         -40},
        {"main window pushed off the right edge",
         {1800, 50, 1280, 800},
         screen,
         320,
         460,
         1600,
         110},
        {"main window above the top", {100, -300, 1280, 800}, screen, 320, 460, 1020, 0},
        {"widget larger than the monitor", {0, 0, 1280, 800}, screen, 2000, 1200, -80, -120},
        {"a second monitor to the left",
         {-1500, 200, 1280, 800},
         host::Rect{-1920, 0, 1920, 1080},
         280,
         160,
         -540,
         260},
        {"extreme coordinates do not overflow",
         {INT_MAX, INT_MAX, INT_MAX, 0},
         std::nullopt,
         320,
         460,
         INT_MAX,
         INT_MAX},
        {"extreme negatives do not overflow",
         {INT_MIN, INT_MIN, 0, 0},
         std::nullopt,
         INT_MAX,
         460,
         INT_MIN,
         INT_MIN + 60},
    };
    for (const auto& c : cases) {
        const auto p = widget_position(c.main, c.monitor, c.width, c.height);
        EXPECT_EQ(p.x, c.x) << c.what;
        EXPECT_EQ(p.y, c.y) << c.what;
    }
}

// A label keeps letters and digits, turns "-" into "_" and writes each other byte as ":" and two
// hex digits. A real "_" therefore has to become ":5F", or "a-b" and "a_b" would share one window.
// The URL is percent-encoded instead, so the "&" and "=" of an id cannot add a query parameter of
// their own.
TEST(WidgetWindowsTest, StickyLabelsAreOneToOneAndUrlsCarryTheIdEncoded) {
    const struct {
        std::string id;
        std::string label;
        std::string url;
    } cases[] = {
        {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", "sticky-0f1e2d3c_4b5a_4978_8695_a4b3c2d1e0f9",
         "index.html?sticky=0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"},
        {"a-b", "sticky-a_b", "index.html?sticky=a-b"},
        {"a_b", "sticky-a:5Fb", "index.html?sticky=a_b"},
        {"a b", "sticky-a:20b", "index.html?sticky=a%20b"},
        {"x&widget=timer", "sticky-x:26widget:3Dtimer", "index.html?sticky=x%26widget%3Dtimer"},
        {"\xc3\xa9", "sticky-:C3:A9", "index.html?sticky=%C3%A9"},
        {"", "sticky-", "index.html?sticky="},
    };
    // Gathers the labels so that the size check after the loop finds two ids that were given the
    // same one, even if the expected texts above were changed to agree.
    std::set<std::string> labels;
    for (const auto& c : cases) {
        const auto spec = sticky_spec(c.id);
        EXPECT_EQ(spec.label, c.label) << c.id;
        EXPECT_EQ(spec.url, c.url) << c.id;
        EXPECT_EQ(spec.title, "Orvix Sticky");
        labels.insert(spec.label);
    }
    EXPECT_EQ(labels.size(), std::size(cases));
}

// Gives each test a fake host that already has a main window of 1280 by 800 at (100, 50), the
// numbers from which the expected widget positions are worked out, and a dispatcher with the
// window commands alone.
class WindowCommandsTest : public ::testing::Test {
  protected:
    WindowCommandsTest() : dispatcher(host) {
        host::WindowSpec main;
        main.label = "main";
        main.width = 1280;
        main.height = 800;
        main.position = host::WindowPosition{100, 50};
        EXPECT_TRUE(host.create_window(main));
        add_window_commands(dispatcher);
        dispatcher.open();
    }

    // Runs a command that must at least be answered. A refusal by the command is still an answer,
    // with ok false, and is left to the test to judge; when no answer comes, the expectation fails
    // and an empty one lets the test go on.
    Answer open(const std::string& command, Json args = Json::object()) {
        auto answer = call(dispatcher, command, std::move(args));
        EXPECT_TRUE(answer);
        return answer.value_or(Answer{});
    }

    // Declared before the dispatcher, which is constructed from it: members are made in this order
    // and destroyed in reverse, so the host outlives the dispatcher.
    host::FakeHost host;
    ipc::Dispatcher dispatcher;
};

// Opens each widget twice over: the first opening must make a window with exactly these sizes and
// flags, while a later one must only bring the existing window forward.
TEST_F(WindowCommandsTest, OpensEachWidgetOnceHiddenFramelessThenShownWithoutFocus) {
    const struct {
        const char* command;
        const char* label;
        const char* url;
        const char* title;
        int width, height, min_width, min_height;
    } widgets[] = {
        {"open_tasks_widget", "tasks-widget", "index.html?widget=tasks", "Orvix Tasks", 320, 460,
         260, 300},
        {"open_timer_widget", "timer-widget", "index.html?widget=timer", "Orvix Timer", 280, 160,
         220, 130},
        {"open_habits_widget", "habits-widget", "index.html?widget=habits", "Orvix Habits", 320,
         420, 260, 280},
    };
    for (const auto& w : widgets) {
        SCOPED_TRACE(w.command);
        const auto answer = open(w.command);
        ASSERT_TRUE(answer.ok) << answer.json;
        EXPECT_EQ(answer.json, "null");
        const auto window = host.window(w.label);
        ASSERT_TRUE(window);
        EXPECT_EQ(window->spec.url, w.url);
        EXPECT_EQ(window->spec.title, w.title);
        EXPECT_EQ(window->spec.width, w.width);
        EXPECT_EQ(window->spec.height, w.height);
        EXPECT_EQ(window->spec.min_width, w.min_width);
        EXPECT_EQ(window->spec.min_height, w.min_height);
        EXPECT_FALSE(window->spec.decorations);
        EXPECT_FALSE(window->spec.focus);
        EXPECT_FALSE(window->spec.always_on_top);
        EXPECT_FALSE(window->spec.visible);  // made hidden...
        EXPECT_TRUE(window->visible);        // ...then shown
        ASSERT_TRUE(window->spec.position);
        // The widget sits 40 inside the right edge of the main window: 100 + 1280 - (320 + 40) =
        // 1020 for tasks and habits, 1060 for the timer, which is 280 wide. The y below is 50 +
        // 60.
        EXPECT_EQ(window->spec.position->x, 100 + 1280 - (w.width + 40));
        EXPECT_EQ(window->spec.position->y, 110);
    }

    // Again: the open window comes forward; nothing new is made.
    ASSERT_TRUE(host.hide_window("timer-widget"));
    // The length of this copy marks where the second opening's calls begin in the host's log. It
    // is taken after the window was hidden, so that call is not counted among them.
    const auto before = host.calls();
    ASSERT_TRUE(open("open_timer_widget").ok);
    const auto calls = host.calls();
    std::vector<std::string> added;
    // Keeps the new calls that act on the timer window. Asking whether the window exists changes
    // nothing, so how often the code looks is left free.
    for (auto it = calls.begin() + static_cast<long>(before.size()); it != calls.end(); ++it)
        if (it->ends_with(" timer-widget") && !it->starts_with("has_window")) added.push_back(*it);
    // The match is on the whole list in order: the window is unminimized and shown before it gets
    // the focus, and no further logged action on this label may slip in.
    EXPECT_THAT(added, ElementsAre("unminimize_window timer-widget", "show_window timer-widget",
                                   "focus_window timer-widget"));
    EXPECT_TRUE(host.window("timer-widget")->visible);
}

TEST_F(WindowCommandsTest, AWindowThatCannotBeMadeIsAnsweredWithTheHostsText) {
    // The failure stays set until clear_failures, so this one line covers all four openings below.
    // Each answer is built in layers: the error kind, what was being opened, then the host's own
    // words.
    host.fail("create_window", "label refused");
    EXPECT_EQ(failure_text(open("open_tasks_widget")), "invalid: open tasks widget: label refused");
    EXPECT_EQ(failure_text(open("open_timer_widget")), "invalid: open timer widget: label refused");
    EXPECT_EQ(failure_text(open("open_habits_widget")),
              "invalid: open habits widget: label refused");
    EXPECT_EQ(failure_text(open("open_sticky", {{"noteId", "n1"}})),
              "invalid: open sticky: label refused");
    host.clear_failures();

    // Failures of the steps that bring a window forward are not.
    ASSERT_TRUE(open("open_sticky", {{"noteId", "n-1"}}).ok);
    // The sticky is already open at this point, so the next opening only has to bring it forward.
    // Both steps fail, and the command must still answer ok because the window exists.
    host.fail("show_window", "gone");
    host.fail("focus_window", "gone");
    EXPECT_TRUE(open("open_sticky", {{"noteId", "n-1"}}).ok);
    // The label has "n_1" where the id has "n-1", while the URL carries the id itself; a lookup by
    // label has to use the encoded form.
    EXPECT_EQ(host.window("sticky-n_1")->spec.url, "index.html?sticky=n-1");

    // Without a main window the host places the widget itself.
    host.clear_failures();
    // The position is derived from the main window's rectangle, so without that window none can be
    // worked out and the spec must leave it unset.
    ASSERT_TRUE(host.destroy_window("main"));
    ASSERT_TRUE(open("open_habits_widget").ok);
    EXPECT_FALSE(host.window("habits-widget")->spec.position);
}

// Plays out a race in a fixed order, without threads: the hook runs inside the first opening,
// between its look for the window and its attempt to make it.
TEST_F(WindowCommandsTest, ASecondOpeningThatLooksBeforeTheFirstHasMadeItsWindowBringsItForward) {
    // This opening finds no window; the other one (a double click, the tray) makes it before this
    // one can, and leaves it hidden for a moment.
    const struct {
        const char* command;
        Json args;
        // The spec the rival opening uses. It has to lead to the same label as the command does,
        // or the two would not collide.
        WidgetWindowSpec spec;
    } cases[] = {
        {"open_tasks_widget", Json::object(), tasks_widget_spec()},
        {"open_sticky", Json{{"noteId", "n2"}}, sticky_spec("n2")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // Set for the next creation only. The captures are by reference, which is fine because the
        // hook runs within the open call below, while the case is still in scope.
        host.before_next_create([&] {
            ASSERT_TRUE(ensure_widget_window(host, c.spec));
            // Hidden again so that the checks below prove something: the window can only be
            // visible at the end if the losing opening showed it instead of merely accepting that
            // it exists.
            ASSERT_TRUE(host.hide_window(c.spec.label));
        });
        const auto answer = open(c.command, c.args);
        EXPECT_TRUE(answer.ok) << answer.json;
        const auto window = host.window(c.spec.label);
        ASSERT_TRUE(window);
        EXPECT_TRUE(window->visible);
        EXPECT_TRUE(window->focused);
    }
}

// ---- the tray -----------------------------------------------------------------------------

TEST_F(WindowCommandsTest, TrayMenuShowsQuitsAndOpensWidgets) {
    // Builds the menu directly, without setup_app, so the entries' ids, texts and order are
    // checked on their own. The setup test later counts the same six entries.
    ASSERT_TRUE(build_tray_menu(host));
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& item : host.tray_menu())
        items.emplace_back(item.id, item.text);
    EXPECT_THAT(items,
                ElementsAre(std::pair<std::string, std::string>{"tray_show", "Show Orvix"},
                            std::pair<std::string, std::string>{"tray_new_timer", "New Timer"},
                            std::pair<std::string, std::string>{"tray_new_tasks", "New Tasks"},
                            std::pair<std::string, std::string>{"tray_new_habits", "New Habits"},
                            std::pair<std::string, std::string>{"", ""},
                            std::pair<std::string, std::string>{"tray_quit", "Quit Orvix"}));

    // Hidden first, since a window that is already visible could not show that the tray entry did
    // anything.
    ASSERT_TRUE(host.hide_window("main"));
    host.click_tray_item("tray_show");
    EXPECT_TRUE(host.window("main")->visible);
    EXPECT_TRUE(host.window("main")->focused);

    host.click_tray_item("tray_new_timer");
    host.click_tray_item("tray_new_tasks");
    host.click_tray_item("tray_new_habits");
    host.click_tray_item("Tray_Quit");  // ids are exact
    // The widgets are opened by work that runs after the click returns, so the host must be idle
    // before the windows are looked for. It also gives the miswritten quit id time to have an
    // effect, which must not come.
    host.wait_idle();
    EXPECT_TRUE(host.window("timer-widget"));
    EXPECT_TRUE(host.window("tasks-widget"));
    EXPECT_TRUE(host.window("habits-widget"));
    EXPECT_FALSE(host.exit_code());

    // A widget that cannot open is logged only.
    ASSERT_TRUE(host.destroy_window("timer-widget"));
    // The timer window was destroyed just before because an open one would only be brought
    // forward, and the failing create_window would not be reached.
    host.fail("create_window", "no display");
    log::ScopedLogCapture logs;
    host.click_tray_item("tray_new_timer");
    host.wait_idle();
    const auto warned = logs.with_message("tray: open timer widget failed");
    ASSERT_EQ(warned.size(), 1u);
    // The tray has nobody to answer, so the text a page would have got from the command goes into
    // the log record's "err" field unchanged.
    EXPECT_EQ(warned[0].field("err"), "invalid: open timer widget: no display");

    host.click_tray_item("tray_quit");
    EXPECT_EQ(host.exit_code(), 0);
}

// ---- the setup hook -----------------------------------------------------------------------

class SetupTest : public ::testing::Test {
  protected:
    // Keeps the data under the temporary folder and points the model server at a loopback port, so
    // that a test does not depend on a model server of the machine. All commands are added, but
    // opening the dispatcher is not done here as in WindowCommandsTest.
    SetupTest() : host(dir.path() / "data"), dispatcher(host) {
        ::setenv("ORVIX_OLLAMA_URL", "http://127.0.0.1:9", 1);
        host::WindowSpec main;
        main.label = "main";
        EXPECT_TRUE(host.create_window(main));
        add_all_commands(dispatcher);
    }
    // The order matters: stalled replies wait on the gate, and the ticking lasts while the main
    // window exists. Waiting for an idle host before ending both could block for good when a test
    // stopped early.
    void TearDown() override {
        gate.open();
        // A test that ended early leaves the ticking on: it ends with the main window.
        (void)host.destroy_window("main");
        host.wait_idle();
    }

    // Swaps the sound device for a fake one. The factory captures its own copy of the shared
    // pointer, so the backend writes to the same output the tests pull samples from, whenever it
    // is made.
    InitOptions options() {
        InitOptions init;
        init.audio.make_backend = [out = output] {
            return std::make_unique<audio::FakeBackend>(out);
        };
        return init;
    }

    // Creates and starts a timer of `duration_ms`; its id goes to `id`.
    void start_timer(int duration_ms, std::string& id) {
        // The id goes out through a reference because the ASSERT macros return from the function
        // and so need it to be void. Callers wrap the call in ASSERT_NO_FATAL_FAILURE, without
        // which they would carry on with an empty id.
        const auto created = call(dispatcher, "timer_create",
                                  {{"args", {{"name", "Focus"}, {"duration_ms", duration_ms}}}});
        ASSERT_TRUE(created && created->ok);
        id = parse_json(created->json).value_or(Json())["id"];
        ASSERT_TRUE(call(dispatcher, "timer_start", {{"id", id}})->ok);
    }

    // Whether the timer `id` has completed by `deadline`, looked at every 5 ms.
    static bool completed_by(AppState& state, const std::string& id,
                             std::chrono::steady_clock::time_point deadline) {
        while (std::chrono::steady_clock::now() < deadline) {
            // Looks at the projection inside the callback and takes only a bool out of it, so
            // nothing of it is held during the sleep. The id must exist: at() throws for an
            // unknown one.
            if (state.timers->with([&](const TimerProjection& p) {
                    return p.timers().at(id).status == TimerStatus::Completed;
                })) {
                return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    // Every model-server call waits on `reply`; the model list answers at once. Embeddings (of
    // several notes and of ten quick saves of one), two asks and two searches are left waiting,
    // more of them than the runtime has workers; meanwhile the other asynchronous commands
    // answer, and a timer due while the main window is hidden completes with its sound.
    void expect_nothing_waits_behind(const std::function<Handler(Handler)>& waiting) {
        // Handlers are registered and the endpoint is put in the environment before setup_app
        // runs, because the start-up backfill may send requests at once.
        server = std::make_unique<FakeModelServer>();
        // Not wrapped in `waiting`: ai_health further down has to answer quickly, although
        // embeddings and chats are stuck.
        server->on("GET", "/api/tags", tags_reply({"llama3.2:3b"}));
        server->on("POST", "/api/embeddings", waiting(embedding_reply({"1", "0"})));
        server->on("POST", "/api/chat", waiting(chat_reply({"Hello"})));
        ::setenv("ORVIX_OLLAMA_URL", server->endpoint().c_str(), 1);
        ASSERT_TRUE(host.hide_window("main"));
        // The tests that rely on the program to complete due timers by itself pass
        // ShellOptions{true}; the other setup tests leave the options out.
        auto state = setup_app(host, dispatcher, options(), ShellOptions{true});
        ASSERT_TRUE(state);

        // Saves a note and returns its id. Passing that id back in the arguments makes the next
        // save an edit of the same note rather than a new one.
        const auto save = [&](Json args) {
            const auto saved = call(dispatcher, "note_save", {{"args", std::move(args)}});
            EXPECT_TRUE(saved && saved->ok);
            return parse_json(saved->json).value_or(Json())["id"].get<std::string>();
        };
        for (int i = 0; i < 6; ++i)
            save({{"title", "Note " + std::to_string(i)}, {"body", "b"}});
        const std::string typed = save({{"title", "Typed"}, {"body", "t"}});
        // Imitates typing: the bodies grow from two letters to eleven, so each save differs from
        // the one before. Only the first text, "t", is expected to be with the server while it is
        // stuck; the ten later saves must not each take up a request.
        for (int i = 0; i < 10; ++i)
            save({{"id", typed}, {"title", "Typed"}, {"body", std::string(i + 2, 't')}});
        // Sized once and not grown, so the elements stay in place while the calls started on them
        // are still open.
        std::vector<PendingCall> waiting_calls(4);
        // Starts a command and returns without waiting for its answer, which arrives in `pending`.
        // The slow calls and the quick ones below take this same way in.
        const auto start = [&](PendingCall& pending, const char* command, Json args) {
            ipc::Invocation inv{command, std::move(args), false, "main", pending.resolver(command)};
            ASSERT_TRUE(dispatcher.invoke(std::move(inv)));
        };
        // Two of each kind, with different request ids for the asks, so that one ask can be
        // cancelled later while the other runs to its end.
        start(waiting_calls[0], "ai_ask", {{"args", {{"request_id", "r1"}, {"prompt", "Plan?"}}}});
        start(waiting_calls[1], "ai_ask", {{"args", {{"request_id", "r2"}, {"prompt", "Why?"}}}});
        start(waiting_calls[2], "note_semantic_search", {{"args", {{"query", "plan"}}}});
        start(waiting_calls[3], "note_semantic_search", {{"args", {{"query", "why"}}}});
        // Seven embeddings (the typed note's first text only), two asks and two searches; the
        // start-up backfill may have taken one of the notes too.
        ASSERT_TRUE(server->wait_for_requests(11, 20s));

        // Allows 3 s for an answer, half the 6 s the delayed server takes, so a command that had
        // to wait for a model reply would be late. Calling it only after the slow requests have
        // reached the server makes sure that they are in the way.
        const auto answers_soon = [&](const char* command, Json args) {
            SCOPED_TRACE(command);
            PendingCall pending;
            start(pending, command, std::move(args));
            const auto answer = pending.wait(3s);
            ASSERT_TRUE(answer);
            EXPECT_TRUE(answer->ok) << answer->json;
        };
        answers_soon("ping", Json::object());
        answers_soon("settings_get", Json::object());
        answers_soon("ai_health", Json::object());
        answers_soon("open_tasks_widget", Json::object());
        answers_soon("open_sticky", {{"noteId", typed}});

        std::string id;
        ASSERT_NO_FATAL_FAILURE(start_timer(500, id));
        // Taken after timer_start has answered, so it lies at or slightly after the real due time,
        // and the delay measured from it does not include the cost of starting the timer.
        const auto due = std::chrono::steady_clock::now() + 500ms;
        ASSERT_TRUE(completed_by(**state, id, due + 3s));
        // A tick is 250 ms; the bound leaves room for a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - due, 2s);
        // A completed status alone could be a change in memory; the stored log must have the event
        // as well, as its most recent one.
        const auto events = recent_events(*(*state)->store, 5);
        ASSERT_TRUE(events);
        EXPECT_EQ(events->front().kind, "timer.completed");
        bool heard = false;
        // The fake output gives samples when they are pulled, so this loop stands in for the
        // device. It pulls 4800 at a time, up to 300 times with 10 ms between, which leaves about
        // 3 s for the first sample that is not silence.
        for (int i = 0; i < 300 && !heard; ++i) {
            for (const float sample : output->pull(4800))
                heard = heard || sample != 0.0f;
            if (!heard) std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(heard);

        // Stop still reaches an ask that waits: it ends, cancelled, at the reply's next piece.
        EXPECT_EQ(call(dispatcher, "ai_cancel", {{"requestId", "r1"}})->json, "true");
        // Opened only after the cancel has been answered, so the stalled ask finds itself
        // cancelled when its reply moves on. With the delayed server nothing waits on the gate and
        // the replies come by time alone.
        gate.open();
        const auto stopped = waiting_calls[0].wait(30s);
        ASSERT_TRUE(stopped);
        // Being cancelled is a normal end for an ask: the answer is ok, not a failure.
        EXPECT_TRUE(stopped->ok);
        for (auto& pending : waiting_calls)
            EXPECT_TRUE(pending.wait(30s));
        // The start-up backfill may still be going through the notes, one slow reply at a time.
        server.reset();
        // The ticking lasts as long as the main window.
        ASSERT_TRUE(host.destroy_window("main"));
    }

    // What a silent server's replies wait for; opened at the end of a test at the latest.
    Gate gate;
    // Declared after the gate and therefore destroyed before it, since the server's stalled
    // handlers refer to the gate. In the same way the folder below is declared before the host,
    // whose data directory lies in it, and is removed after the host has gone.
    std::unique_ptr<FakeModelServer> server;
    std::shared_ptr<audio::FakeOutput> output = std::make_shared<audio::FakeOutput>();
    TempDir dir;
    host::FakeHost host;
    ipc::Dispatcher dispatcher;
};

TEST_F(SetupTest, ClosingTheMainWindowHidesIt) {
    log::ScopedLogCapture logs;
    ASSERT_TRUE(setup_app(host, dispatcher, options()));
    EXPECT_EQ(logs.with_message("Orvix runtime ready").size(), 1u);
    EXPECT_EQ(host.tray_menu().size(), 6u);

    // Acts as the window's close button. With a tray present the window has to survive, hidden,
    // and no exit code may be set, because the tray can show it again.
    host.request_close("main");
    ASSERT_TRUE(host.window("main"));
    EXPECT_FALSE(host.window("main")->visible);
    EXPECT_FALSE(host.exit_code());
    // The page's own close request is turned into hiding too.
    ASSERT_TRUE(host.show_window("main"));
    ASSERT_TRUE(call(dispatcher, "window_close", {{"label", "main"}})->ok);
    EXPECT_FALSE(host.window("main")->visible);

    // Every command has its body.
    for (const auto& spec : ipc::kCommands)
        EXPECT_TRUE(dispatcher.has_body(spec.name)) << spec.name;
}

// Without a tray a hidden main window could not be brought back, so closing has to end the program
// here. A missing tray is only a warning: setup still succeeds and reports that it is ready.
TEST_F(SetupTest, WithoutATrayClosingTheMainWindowQuits) {
    host.set_tray_available(false);
    log::ScopedLogCapture logs;
    ASSERT_TRUE(setup_app(host, dispatcher, options()));
    const auto warned = logs.with_message("tray menu setup failed (continuing without)");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("err"), "no tray on this desktop");
    EXPECT_EQ(logs.with_message("Orvix runtime ready").size(), 1u);

    host.request_close("main");
    EXPECT_EQ(host.exit_code(), 0);
}

TEST_F(SetupTest, DueTimersCompleteWhileTheMainWindowIsHidden) {
    ASSERT_TRUE(host.hide_window("main"));
    auto state = setup_app(host, dispatcher, options(), ShellOptions{true});
    ASSERT_TRUE(state);
    std::string id;
    // With a duration of 1 ms the timer is due practically at once, so what the test waits for is
    // the program's own tick and not the timer.
    ASSERT_NO_FATAL_FAILURE(start_timer(1, id));
    // Nobody calls timer_tick: the program completes the timer itself.
    EXPECT_TRUE(completed_by(**state, id, std::chrono::steady_clock::now() + 20s));
    // The ticking lasts as long as the main window.
    ASSERT_TRUE(host.destroy_window("main"));
}

TEST_F(SetupTest, NothingWaitsBehindASlowModelServer) {
    // Each wrapped reply comes after 6 s, long enough to outlast the 3 s limits in the helper, yet
    // it does come without anything being opened.
    expect_nothing_waits_behind([](Handler reply) { return delayed_reply(6s, std::move(reply)); });
}

// A server that takes the connections and never answers them (a model still loading).
TEST_F(SetupTest, NothingWaitsBehindASilentModelServer) {
    // These replies do not come until the gate opens, which the helper does after its checks, or
    // TearDown when the helper ended early.
    expect_nothing_waits_behind(
        [this](Handler reply) { return stalled_reply(gate, std::move(reply)); });
}

// ---- one copy per user ----------------------------------------------------------------------

TEST(SingleInstanceTest, ASecondLaunchHandsItsArgumentsToTheFirst) {
    TempDir dir;
    // The result has two layers: the outer one is empty of a value when the lock could not be
    // tried at all, the inner one is null when another copy holds it. Only both together mean that
    // the lock was won.
    auto first = InstanceLock::try_acquire(dir.path(), "app.test");
    ASSERT_TRUE(first && *first);
    // Both attempts are made in one process, so the lock has to belong to the open file and not to
    // the process for the second to be turned away.
    auto second = InstanceLock::try_acquire(dir.path(), "app.test");
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);  // held

    // No listener yet: the hand-over gives up.
    EXPECT_EQ(hand_over_launch(dir.path(), "app.test", Launch{{"orvix"}, "/"}, 100ms).outcome,
              HandOver::Outcome::NotTaken);

    // The handler runs on the listener's side, possibly after the hand-over has returned. The
    // promise carries the launch across and may be set just once, which suits the single launch
    // sent here.
    std::promise<Launch> received;
    auto listener = LaunchListener::start(dir.path(), "app.test",
                                          [&](Launch launch) { received.set_value(launch); });
    ASSERT_TRUE(listener) << listener.error();
    EXPECT_EQ(hand_over_launch(dir.path(), "app.test",
                               Launch{{"orvix", "--reset", "x y"}, "/home/u"}, 10s)
                  .outcome,
              HandOver::Outcome::Taken);
    auto got = received.get_future();
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
    const Launch launch = got.get();
    // "x y" must arrive as one argument: the list is passed on as a list, not joined with blanks
    // and split again.
    EXPECT_THAT(launch.argv, ElementsAre("orvix", "--reset", "x y"));
    EXPECT_EQ(launch.cwd, "/home/u");

    // Once the first copy is gone the lock is free again.
    listener->reset();
    // The listener was ended first, so the name does not become free for a new copy while the old
    // one still serves the socket.
    first->reset();
    auto again = InstanceLock::try_acquire(dir.path(), "app.test");
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again);
}

// A raw connection to the first copy's socket, as any local program could open one.
int connect_to(const fs::path& socket) {
    // The address starts zeroed and at most one byte less than the field is copied, so the path
    // stays terminated. This is also called in a forked child, so it must keep to plain system
    // calls and not allocate memory.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A failed connect closes the descriptor here; otherwise the caller owns it and has to close
    // it. Callers see -1 for either failure.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits until `count` launches were handled, then checks that no more were.
void wait_for_launches(const std::atomic<int>& launches, int count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // A launch counts as taken before its handler has run, so the counter may lag behind the
    // hand-over's result and has to be polled.
    while (launches.load() < count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(launches.load(), count);
}

TEST(SingleInstanceTest, ASlowClientHoldsUpNeitherARealLaunchNorTheListenerForLong) {
    TempDir dir;
    std::atomic<int> launches{0};
    auto listener = LaunchListener::start(dir.path(), "app.test", [&](Launch) { ++launches; });
    ASSERT_TRUE(listener) << listener.error();

    // Two slow clients: one that says nothing, one that sends a byte now and then and never ends.
    const int silent = connect_to(dir.path() / "app.test.sock");
    // A pause between reads would not give this client away, as it sends something every 100 ms.
    // Only a limit on the whole exchange can end it.
    const int trickler = connect_to(dir.path() / "app.test.sock");
    ASSERT_GE(silent, 0);
    ASSERT_GE(trickler, 0);
    std::atomic<bool> closed_on_it{false};
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        // Ends the thread after 20 s even if the listener does not cut it off; `closed_on_it` then
        // stays false and the test fails instead of hanging in join.
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        while (!stop && std::chrono::steady_clock::now() < give_up) {
            // Writing to a closed socket would raise SIGPIPE and kill the test program.
            // MSG_NOSIGNAL turns that into a failed send, which is the sign waited for here.
            if (::send(trickler, "{", 1, MSG_NOSIGNAL) != 1) {
                closed_on_it = true;
                return;
            }
            std::this_thread::sleep_for(100ms);
        }
    });

    // A real launch is taken while both are still connected (it is handled just after the
    // answer goes out).
    EXPECT_EQ(hand_over_launch(dir.path(), "app.test", Launch{{"orvix"}, "/"}, 5s).outcome,
              HandOver::Outcome::Taken);
    wait_for_launches(launches, 1);

    // Each slow client is cut off at its deadline, the trickler although it never stops.
    pollfd p{silent, POLLIN, 0};
    // Waits up to 10 s for the listener to act. Being closed by the other end also makes a socket
    // readable, so the read that follows must return 0, the end of the stream, and not an answer.
    ASSERT_EQ(::poll(&p, 1, 10'000), 1);
    char byte = 0;
    EXPECT_EQ(::recv(silent, &byte, 1, 0), 0);
    trickle.join();
    EXPECT_TRUE(closed_on_it);
    stop = true;
    ::close(silent);
    ::close(trickler);
    // Neither slow client sent a complete launch, so cutting them off must not have called the
    // handler.
    EXPECT_EQ(launches.load(), 1);
}

TEST(SingleInstanceTest, LaunchesFromAnotherUserAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    TempDir dir;
    std::atomic<int> launches{0};
    log::ScopedLogCapture logs;
    auto listener = LaunchListener::start(dir.path(), "app.test", [&](Launch) { ++launches; });
    ASSERT_TRUE(listener) << listener.error();
    // As where the socket's folder is shared and its mode not yet narrowed.
    const fs::path socket = dir.path() / "app.test.sock";
    // The other user needs to get through the folder and needs write permission on the socket to
    // connect. With both given, file modes no longer keep it out, and what is left to refuse it is
    // the listener's check of who is calling.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);

    // Built before the fork: the listener's thread makes this a threaded process, and allocating
    // memory in its child could hang on a lock that another thread held.
    const std::string message = R"({"argv":["orvix","--from-nobody"],"cwd":"/"})";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit status: 3 when it could not change user, 2 when it could
    // not connect, 0 when its launch was acknowledged and 1 when it was not. The group is changed
    // first, because once the user is changed the right to do so is gone.
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        const int fd = connect_to(socket);
        if (fd < 0) ::_exit(2);
        (void)!::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char ack = 0;
        ::_exit(::recv(fd, &ack, 1, 0) == 1 && ack == '1' ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Checking for exactly 1 matters: 2 or 3 would mean that the refusal was not tried at all.
    EXPECT_EQ(WEXITSTATUS(status), 1);  // connected, heard nothing back

    // The same user's launch still goes through, and is the only one heard.
    EXPECT_EQ(hand_over_launch(dir.path(), "app.test", Launch{{"orvix"}, "/"}, 5s).outcome,
              HandOver::Outcome::Taken);
    wait_for_launches(launches, 1);
    EXPECT_EQ(logs.with_message("launch from another user refused").size(), 1u);
}

TEST(SingleInstanceTest, AFailingLaunchHandlerIsReportedAndTheNextLaunchIsHeard) {
    TempDir dir;
    std::atomic<int> launches{0};
    auto listener = LaunchListener::start(dir.path(), "app.test", [&](Launch) {
        // The counter goes up before the throw, so the failed launch is counted too and the wait
        // below is for 2.
        if (launches++ == 0) throw std::runtime_error("no window to show");
    });
    ASSERT_TRUE(listener) << listener.error();
    FatalReports reports;
    // Both launches are reported as taken, the failing one included: the sender is answered before
    // the handler runs and does not learn of its failure.
    EXPECT_EQ(hand_over_launch(dir.path(), "app.test", Launch{{"orvix"}, "/"}, 5s).outcome,
              HandOver::Outcome::Taken);
    EXPECT_EQ(hand_over_launch(dir.path(), "app.test", Launch{{"orvix"}, "/"}, 5s).outcome,
              HandOver::Outcome::Taken);
    wait_for_launches(launches, 2);
    // Collecting stops only after the second launch was handled. Its handler succeeds, so exactly
    // one report may be there, and it carries the exception's text.
    reports.stop();
    const auto seen = reports.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, "second launch not handled: no window to show");
    EXPECT_THAT(seen[0].file, ::testing::EndsWith("single_instance.cpp"));
}

TEST(SingleInstanceTest, ALockFileNotTheUsersOwnIsAnErrorNamingItsDirectory) {
    // Empty when files can be given to another account here; otherwise the reason why not, which
    // is printed for each row that is left out.
    const std::string no_other = no_other_account();
    const struct {
        const char* what;
        const char* whose;
        bool another_account;
    } cases[] = {
        // Left dangling: opening it would make a file wherever it points.
        {"a link to a file not there yet", "is a symbolic link", false},
        {"another account's, held by that account's copy", "belongs to another account (uid 65534)",
         true},
        {"another account's, held by nobody", "belongs to another account (uid 65534)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Leaves out a single row instead of the whole test, so the symbolic link is checked on
        // every machine.
        if (c.another_account && !no_other.empty()) {
            std::cout << "skipped \"" << c.what << "\": " << no_other << "\n";
            continue;
        }
        TempDir dir;
        const fs::path lock = dir.path() / "app.test.lock";
        const fs::path target = dir.path() / "elsewhere";
        int held = -1;
        if (c.another_account) {
            std::ofstream(lock) << "";
            // Open to everybody, so that opening the file cannot fail on its mode. The refusal
            // then has to come from the check of its owner.
            ASSERT_EQ(::chmod(lock.c_str(), 0666), 0);
            ASSERT_TRUE(give_to_other_account(lock));
            // The row's description decides whether the lock is held, so rewording that text would
            // silently turn this row into the unheld one.
            if (std::string_view(c.what).find("held by that") != std::string_view::npos) {
                held = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
                ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
            }
        } else {
            fs::create_symlink(target, lock);
        }

        // The outer failure is expected even in the row where the lock is held. A plain "held"
        // would make this start hand its launch to the other account's program.
        const auto taken = InstanceLock::try_acquire(dir.path(), "app.test");
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error().kind, InstanceFailure::Kind::NotOwn);
        EXPECT_EQ(taken.error().text,
                  "the instance lock " + lock.string() + " " + c.whose + ", so " +
                      dir.path().string() +
                      " is not this user's alone: remove the file, or point XDG_RUNTIME_DIR at a "
                      "directory of this user's own (mode 0700)");
        // Opening a dangling link with creation allowed would make the file it points to, so the
        // target must still be absent.
        EXPECT_FALSE(fs::exists(target));
        if (held >= 0) ::close(held);
    }
}

TEST(SingleInstanceTest, ALaunchIsNotHandedToAListenerOfAnotherAccount) {
    if (const std::string why = no_other_account(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    const fs::path socket = dir.path() / "app.test.sock";
    OtherAccountListener other(socket);
    ASSERT_TRUE(other.listening());

    const HandOver handed = hand_over_launch(
        dir.path(), "app.test", Launch{{"orvix", "--open", "private plans.md"}, "/home/u"}, 2s);
    // Refused is kept apart from NotTaken: a listener did exist, but the launch was held back from
    // it, and `why` has the text for the user.
    EXPECT_EQ(handed.outcome, HandOver::Outcome::Refused);
    EXPECT_EQ(handed.why, "the instance socket " + socket.string() +
                              " is served by another account (uid 65534), so " +
                              dir.path().string() +
                              " is not this user's alone; the launch was not handed over: end "
                              "that program, or point XDG_RUNTIME_DIR at a directory of this "
                              "user's own (mode 0700)");
    // Not a byte of the arguments or the folder reached it.
    EXPECT_EQ(other.stop(), 0);
}

// ---- the runtime directory ----------------------------------------------------------------

// The mode bits and the owner of a path itself (a link's, not its target's).
std::pair<unsigned, uid_t> mode_and_owner(const fs::path& path) {
    // lstat looks at a link itself. The mask keeps the permission bits and the set-id and sticky
    // bits, as 01777 needs. A failed call gives mode 0, so a comparison with 0700 fails even for
    // root, whose uid is 0 as well.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {0, 0};
    return {static_cast<unsigned>(st.st_mode & 07777), st.st_uid};
}

TEST(RuntimeDirTest, OnlyADirectoryOfTheUsersOwnIsUsedElseAPrivateOneOfTheProgramsOwn) {
    // Asked once ahead of the table, since the answer is the same for every row that needs a
    // second account.
    const std::string no_other = no_other_account();
    // Each makes what the variable names, at or below `p`, and gives the variable's value.
    const auto directory = [](mode_t mode) {
        // The mode is set with a chmod of its own because the mode given when a directory is made
        // is narrowed by the umask; 01777 could not be relied on otherwise.
        return [mode](const fs::path& p) {
            fs::create_directory(p);
            ::chmod(p.c_str(), mode);
            return p;
        };
    };
    const struct {
        const char* what;
        std::function<fs::path(const fs::path&)> make;  // none: the variable is unset or relative
        const char* reason;                             // why it is passed over; none: it is used
        bool another_account = false;
    } cases[] = {
        {"the user's own, 0700", directory(0700), nullptr},
        {"shared, as a misconfigured machine has it", directory(01777),
         "other accounts may use it (mode 1777)"},
        {"readable by the group", directory(0750), "other accounts may use it (mode 0750)"},
        {"closed to its owner", directory(0500), "its owner may not use it (mode 0500)"},
        {"a link to a directory of the user's own",
         [](const fs::path& p) {
             fs::create_directory(p.string() + "-real");
             ::chmod((p.string() + "-real").c_str(), 0700);
             fs::create_directory_symlink(p.string() + "-real", p);
             return p;
         },
         "it is a symbolic link"},
        {"a file",
         [](const fs::path& p) {
             std::ofstream(p) << "x";
             return p;
         },
         "it is not a directory"},
        // Made, as the desktop window would make it for its icon later in the start.
        {"missing", [](const fs::path& p) { return p / "user"; }, nullptr},
        {"missing, in a place where it cannot be made",
         [](const fs::path& p) {
             // The link points into a folder that does not exist, so nothing can be made below it.
             // Unlike a folder without write permission, this also stops root.
             fs::create_symlink(p.string() + "-nowhere/x", p);
             return p / "user";
         },
         "it does not exist and cannot be made (No such file or directory)"},
        {"another account's",
         [](const fs::path& p) {
             fs::create_directory(p);
             ::chmod(p.c_str(), 0700);
             // Given away last: afterwards the folder is no longer this user's to change the mode
             // of.
             give_to_other_account(p);
             return p;
         },
         "it belongs to another account (uid 65534)", true},
        {"not set", nullptr, "it is not set"},
        {"a relative path", nullptr, "it is not an absolute path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.another_account && !no_other.empty()) {
            std::cout << "skipped \"" << c.what << "\": " << no_other << "\n";
            continue;
        }
        TempDir dir;
        // Two levels of this path are missing at first, so the fallback has to be made together
        // with the folders above it, and each can be checked for being private.
        const fs::path fallback = dir.path() / "data" / "app.test" / "runtime";
        std::string value;
        // Two rows have no maker and differ only in their description: "a relative path" gets the
        // value "run", while the other keeps the empty text, which is passed below as a null
        // pointer, an unset variable.
        if (c.make) {
            value = c.make(dir.path() / "run").string();
        } else if (std::string_view(c.what) == "a relative path") {
            value = "run";
        }
        const auto chosen = choose_runtime_dir(value.empty() ? nullptr : value.c_str(), fallback);
        ASSERT_TRUE(chosen) << chosen.error().text;
        if (!c.reason) {
            // The chosen path is the variable's value as it stands. The missing directory takes
            // this way too and must come out with mode 0700, and no fallback may be made when it
            // is not needed.
            EXPECT_EQ(chosen->path, value);
            EXPECT_EQ(chosen->passed_over, "");
            EXPECT_EQ(mode_and_owner(value), std::make_pair(0700u, ::geteuid()));
            EXPECT_FALSE(fs::exists(dir.path() / "data"));
            continue;
        }
        EXPECT_EQ(chosen->path, fallback);
        // Being passed over is not an error: the choice succeeds, and the reason travels along
        // with the path.
        EXPECT_EQ(chosen->passed_over, c.reason);
        // The program's own: made for the user alone, with the folders above it.
        EXPECT_EQ(mode_and_owner(fallback), std::make_pair(0700u, ::geteuid()));
        EXPECT_EQ(mode_and_owner(dir.path() / "data" / "app.test").first, 0700u);
        // What was passed over is as it was.
        if (std::string_view(c.what).starts_with("shared")) {
            // A shared directory is used by others as well, so it must keep its 01777 and not be
            // narrowed as the fallback is.
            EXPECT_EQ(mode_and_owner(value).first, 01777u);
        }
    }
}

TEST(RuntimeDirTest, TheFallbackIsMadePrivateAndOneNotTheUsersOwnIsRefused) {
    const std::string no_other = no_other_account();
    using Kind = RuntimeDirFailure::Kind;
    // Unlike the variable's directory, an open fallback of the user's own is repaired. One that is
    // a link, a file or another account's is refused, as there is nowhere further to fall back to.
    const struct {
        const char* what;
        std::function<void(const fs::path&)> make;
        const char* refusal;  // after the fallback's path and ": "; none: it is used
        bool another_account = false;
    } cases[] = {
        {"the user's own, left open to others",
         [](const fs::path& p) {
             fs::create_directories(p);
             ::chmod(p.c_str(), 0755);
         },
         nullptr},
        {"a link to a directory of the user's own",
         [](const fs::path& p) {
             fs::create_directories(p.parent_path() / "real");
             ::chmod((p.parent_path() / "real").c_str(), 0755);
             fs::create_directory_symlink(p.parent_path() / "real", p);
         },
         "it is a symbolic link"},
        {"a file",
         [](const fs::path& p) {
             fs::create_directories(p.parent_path());
             std::ofstream(p) << "x";
         },
         "it is not a directory"},
        {"another account's",
         [](const fs::path& p) {
             fs::create_directories(p);
             ::chmod(p.c_str(), 0755);
             give_to_other_account(p);
         },
         "it belongs to another account (uid 65534)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.another_account && !no_other.empty()) {
            std::cout << "skipped \"" << c.what << "\": " << no_other << "\n";
            continue;
        }
        TempDir dir;
        const fs::path fallback = dir.path() / "app.test" / "runtime";
        c.make(fallback);
        // The null pointer stands for an unset variable and sends every row straight to the
        // fallback.
        const auto chosen = choose_runtime_dir(nullptr, fallback);
        if (!c.refusal) {
            ASSERT_TRUE(chosen) << chosen.error().text;
            EXPECT_EQ(chosen->path, fallback);
            // The row began with 0755, so 0700 here shows that the existing directory was narrowed
            // and not merely accepted.
            EXPECT_EQ(mode_and_owner(fallback), std::make_pair(0700u, ::geteuid()));
            continue;
        }
        ASSERT_FALSE(chosen);
        EXPECT_EQ(chosen.error().kind, Kind::NotOwn);
        EXPECT_EQ(chosen.error().text, fallback.string() + ": " + c.refusal);
        // Nothing that is not the program's own had its mode changed.
        const fs::path looked_at =
            fs::is_symlink(fallback) ? fallback.parent_path() / "real" : fallback;
        // For the link the folder it leads to is looked at, since a chmod through the link would
        // have changed that one. The row with a file has no directory to check.
        if (fs::is_directory(looked_at)) {
            EXPECT_EQ(mode_and_owner(looked_at).first, 0755u);
        }
    }

    // With no data directory there is nothing to fall back on.
    const auto none = choose_runtime_dir(nullptr, {});
    ASSERT_FALSE(none);
    // Unavailable tells a lack of any candidate apart from NotOwn, where a candidate exists but is
    // refused.
    EXPECT_EQ(none.error().kind, Kind::Unavailable);
    EXPECT_EQ(none.error().text,
              "no runtime directory: $XDG_RUNTIME_DIR cannot be used (it is not set) and there is "
              "no data directory to keep one in");
}

// ---- "--reset" ------------------------------------------------------------------------------

TEST(CliResetTest, OnlyTheExactSwitchCounts) {
    // The switch may stand anywhere, even first or twice, because every element is compared whole.
    // Another case, an added value or a leading blank makes it a different argument.
    const struct {
        std::vector<std::string> args;
        bool on;
    } cases[] = {
        {{"orvix"}, false},
        {{"orvix", "--reset"}, true},
        {{"orvix", "x", "--reset", "--reset"}, true},
        {{"--reset"}, true},
        {{"orvix", "--RESET"}, false},
        {{"orvix", "--reset=1"}, false},
        {{"orvix", " --reset"}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(has_reset_switch(c.args), c.on) << ::testing::PrintToString(c.args);
}

TEST(CliResetTest, MovesTheDatabaseOnlyWhenThisProcessHoldsTheLock) {
    TempDir dir;
    // A default ResetLock means that this process holds the instance lock; the refusals below set
    // the other two states.
    const ResetLock held;
    EXPECT_EQ(reset_data(Unexpected(std::string("no data folder")), true, held),
              "[orvix --reset] wipe failed: no platform data dir");
    // The second argument is false in this call and the next, where the folder is absent or was
    // only made by this start. The calls with data to move pass true.
    EXPECT_EQ(reset_data(dir.path() / "app.test", false, held), std::nullopt);  // nothing there yet
    // Made by this start (the instance lock in it): no data, no backup, nothing said.
    fs::create_directories(dir.path() / "app.test");
    EXPECT_EQ(reset_data(dir.path() / "app.test", false, held), std::nullopt);
    EXPECT_TRUE(fs::is_empty(dir.path() / "app.test"));

    const fs::path data = dir.path() / "app.test";
    fs::create_directories(data);
    // The write-ahead log can hold committed changes that are not yet in the database file, so the
    // two have to be moved, or left, together.
    for (const char* name : {"orvix.db", "orvix.db-wal"})
        std::ofstream(data / name) << name;

    // A lock directory that is a file: the lock cannot be opened at all.
    const fs::path blocker = dir.path() / "run";
    std::ofstream(blocker) << "not a directory";
    // Yields a real failure whose text is used in the refusal below, so the expected line does not
    // depend on how the system words the error.
    const auto lock = InstanceLock::try_acquire(blocker, "app.test");
    ASSERT_FALSE(lock);
    const struct {
        ResetLock lock;
        std::string line;
    } refusals[] = {
        {{ResetLock::State::OtherCopy, ""},
         "[orvix --reset] wipe failed: Orvix is running; quit it before resetting its data"},
        {{ResetLock::State::Unavailable, lock.error().text},
         "[orvix --reset] wipe failed: the instance lock cannot be opened (" + lock.error().text +
             "), so a running copy cannot be ruled out; nothing was moved"},
    };
    // A refusal must leave everything as it was: both files in place and not even an empty backup
    // folder, which would suggest that something had been saved.
    for (const auto& c : refusals) {
        EXPECT_EQ(reset_data(dir.path() / "app.test", true, c.lock), c.line);
        EXPECT_TRUE(fs::exists(data / "orvix.db"));
        EXPECT_TRUE(fs::exists(data / "orvix.db-wal"));
        for (const auto& entry : fs::directory_iterator(data))
            EXPECT_THAT(entry.path().filename().string(),
                        ::testing::Not(::testing::StartsWith("backup-")));
    }

    // Success returns a line too, just as a refusal does; no value means that there was nothing to
    // say. Only the text tells success from failure.
    const auto done = reset_data(dir.path() / "app.test", true, held);
    ASSERT_TRUE(done);
    EXPECT_THAT(*done, ::testing::StartsWith("[orvix --reset] data backed up to " +
                                             (data / "backup-").string()));
    // Cuts the fixed opening off and takes the rest as the path, so the path has to be the last
    // thing in the line.
    const fs::path backup = done->substr(std::string("[orvix --reset] data backed up to ").size());
    EXPECT_TRUE(fs::exists(backup / "orvix.db"));
    EXPECT_TRUE(fs::exists(backup / "orvix.db-wal"));
    // The database is moved and not copied, so the next start finds none here.
    EXPECT_FALSE(fs::exists(data / "orvix.db"));
}

}  // namespace
