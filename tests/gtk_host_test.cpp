// The desktop host against real GTK and WebKitGTK. Without a display the program starts an X
// server of its own (and skips the host's tests when Xvfb is not installed). Every test runs
// its checks inside the host's own loop; waits iterate that loop until their condition holds.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app_config.hpp"
#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "host/gtk_host.hpp"
#include "host/gtk_host_util.hpp"
#include "host/stop_signals.hpp"
#include "ipc/dispatcher.hpp"
#include "support/fake_model_server.hpp"
#include "support/fatal_reports.hpp"
#include "support/gtk_pages.hpp"
#include "support/temp_dir.hpp"

using namespace orvix;
using namespace orvix::host;
using orvix::test_support::display_available;
using orvix::test_support::page_eval;
using orvix::test_support::pump_until;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// ---- the loop and the pages ---------------------------------------------------------------------

std::string json_string(std::string_view text) {
    // Uses the program's own JSON writer, so expected texts are escaped in the same way as the
    // replies they are compared with.
    std::string out;
    append_json_string(out, text);
    return out;
}

// The text inside a JSON string (the page hands its replies back as strings).
std::string unquote(const std::string& json) {
    const auto parsed = parse_json(json);
    // Anything but a string comes back as a readable text. The comparison in the test then fails
    // and shows what the page really returned, for example null.
    if (!parsed || !parsed->is_string()) return "not a string: " + json;
    return parsed->get<std::string>();
}

// The variant of the theme that a window's frame asks the window manager for (the
// _GTK_THEME_VARIANT property GTK sets); empty when none.
std::string theme_variant(GtkWindow* window) {
    // The GDK window exists only once the widget is realized. Saying so in the result keeps this
    // case apart from a window that has no variant.
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    if (!surface) return "not realized";
    GdkAtom type = GDK_NONE;
    gint format = 0;
    gint length = 0;
    guchar* data = nullptr;
    // The property is read without being deleted, so a second look finds it still there.
    const gboolean found = gdk_property_get(
        surface, gdk_atom_intern_static_string("_GTK_THEME_VARIANT"),
        gdk_atom_intern_static_string("UTF8_STRING"), 0, 64, FALSE, &type, &format, &length, &data);
    std::string variant;
    // The bytes are taken by their length and not up to a terminator.
    if (found && data) variant.assign(reinterpret_cast<const char*>(data), std::size_t(length));
    // The buffer belongs to the caller; freeing null is allowed, so the path where nothing was
    // found needs no check.
    g_free(data);
    return variant;
}

// Collects every message delivered to the page into window.__got.
constexpr const char* kCollect =
    "window.__got = []; window.__orvixDeliver = (m) => window.__got.push(m); return true;";

// Gives each test a real host with a dispatcher attached. The usual path is `run_checks` to enter
// the loop, `wait_ready` to let a page load, then `request` or `page_eval` to act as that page.
// Checks that need several lives of the program call `start_again` between two runs.
class GtkHostTest : public testing::Test {
  protected:
    void SetUp() override {
        // TearDown runs after a skip as well. It copes, since there are no threads then and both
        // pointers are still null.
        if (!display_available()) GTEST_SKIP() << "no display (and no Xvfb)";
        host = make_host();
        // The dispatcher is built on the host, and the host is attached to the dispatcher further
        // down. Requests of the pages go through that second link, so it is made once the commands
        // are in place and the dispatcher is open.
        dispatcher = std::make_unique<ipc::Dispatcher>(*host);
        ipc::add_dispatch_commands(*dispatcher);
        // Emits an event before it answers: the page must see the event first. (No page calls it
        // by itself: the main page asks for its start-up state when it loads.)
        dispatcher->add("diag_clear_crashes", [this] {
            host->emit("test:before-answer", "{}");
            return std::string("answered");
        });
        // Answers later from a thread of its own, after an event from the same thread.
        dispatcher->add_answering("diag_list_crashes", [this](ipc::Resolver resolver) {
            // The body returns before the answer is given, so the resolver moves into an object
            // that the thread keeps alive. Letting go of it unanswered would itself count as an
            // answer.
            auto shared = std::make_shared<ipc::Resolver>(std::move(resolver));
            threads.emplace_back([this, shared] {
                host->emit("test:from-thread", "{}");
                shared->resolve(json_string("late"));
            });
        });
        dispatcher->open();
        host->attach(*dispatcher);
    }

    // The threads use the host and have to end before it. The host goes next, while the dispatcher
    // it is attached to still exists.
    void TearDown() override {
        for (auto& thread : threads)
            thread.join();
        host.reset();
        dispatcher.reset();
    }

    // Ends the host and starts a new one, as a restart of the program would.
    void start_again() {
        // The same order as in TearDown. The list is cleared afterwards, because a thread that has
        // been joined cannot be joined again at the end of the test. The two "diag" commands of
        // SetUp are not added to the new dispatcher, so a test that starts again cannot call them.
        for (auto& thread : threads)
            thread.join();
        threads.clear();
        host.reset();
        dispatcher.reset();
        host = make_host();
        dispatcher = std::make_unique<ipc::Dispatcher>(*host);
        ipc::add_dispatch_commands(*dispatcher);
        dispatcher->open();
        host->attach(*dispatcher);
    }

    // Reads `updater_config` at this moment: a test that changes it has to call `start_again`
    // before the change has any effect.
    std::unique_ptr<GtkHost> make_host() {
        GtkHostOptions options;
        options.identity = {"Orvix", "0.1.11", "app.orvix.workspace"};
        options.updater = updater_config;
        // Stands in for the desktop's browser: the address is noted and success reported, so no
        // test opens a real one.
        options.open_in_browser = [this](std::string_view url) {
            browser.emplace_back(url);
            return Status{};
        };
        return std::make_unique<GtkHost>(std::move(options));
    }

    // Runs `checks` inside the host's loop, then ends the loop; the host's exit status.
    int run_checks(const std::function<void()>& checks) {
        // The checks run as the setup step of the host. A failed ASSERT leaves only the `checks`
        // function, so `exit` is still called and the loop ends instead of hanging.
        return host->run([&] {
            checks();
            host->exit(0);
            return Status{};
        });
    }

    WebKitWebView* view(std::string_view label) const { return host->web_view(label); }

    // Waits until the window shows a completely loaded document of the program.
    bool wait_ready(std::string_view label) {
        // Both conditions are needed. A new view starts with an empty document that may already be
        // complete, so the address has to show that the program's own page is the one that
        // finished.
        return pump_until([&] {
            return page_eval(view(label),
                             "return document.readyState === 'complete' && "
                             "location.href.startsWith('orvix://localhost/')") == "true";
        });
    }

    // Sends one request text from the page and hands back the reply text it received.
    std::string request(std::string_view label, const std::string& text) {
        // The text travels as an argument of the script and not as a part of it, so quotes and
        // backslashes in a request need no extra escaping. The reply is a string that `page_eval`
        // wraps in JSON once more, and `unquote` takes that layer off.
        return unquote(page_eval(
            view(label), "return await window.webkit.messageHandlers.orvix.postMessage(text);",
            {{"text", text}}));
    }

    // Gives the messages so far without waiting, so callers poll it. The list starts with
    // `kCollect`, and loading another document loses it; without it the result is empty. An item
    // that isn't a string is kept as its JSON, which makes the comparison fail visibly.
    std::vector<std::string> received(std::string_view label) {
        const auto parsed = parse_json(page_eval(view(label), "return window.__got || [];"));
        std::vector<std::string> out;
        if (parsed && parsed->is_array()) {
            for (const auto& item : *parsed)
                out.push_back(item.is_string() ? item.get<std::string>() : item.dump());
        }
        return out;
    }

    // A small window without a frame, with its label as the title. The sizes matter to the tests
    // that click near its edges.
    Status create(const std::string& label, const std::string& url = "index.html") {
        WindowSpec spec;
        spec.label = label;
        spec.url = url;
        spec.title = label;
        spec.width = 320;
        spec.height = 420;
        spec.decorations = false;
        return host->create_window(spec);
    }

    std::unique_ptr<GtkHost> host;
    std::unique_ptr<ipc::Dispatcher> dispatcher;
    std::vector<std::thread> threads;
    std::vector<std::string> browser;  // what the pages sent to the desktop's browser
    // Empty unless a test sets it. It is kept here and not in the host, so it carries over to the
    // next host.
    std::optional<UpdaterConfig> updater_config;
};

// A link over the whole page that opens in a new window.
constexpr const char* kFullPageLink =
    "const a = document.createElement('a'); a.href = href; a.target = '_blank';"
    "a.textContent = 'link';"
    "Object.assign(a.style, {position: 'fixed', left: '0', top: '0', width: '100%',"
    "  height: '100%', display: 'block', zIndex: '2147483647'});"
    "document.body.appendChild(a); return true;";

// Counts the presses of the mouse button that reach the page.
constexpr const char* kCountPresses =
    "window.__presses = 0;"
    "window.addEventListener('mousedown', () => window.__presses++, true); return true;";

// A click of the first button, as the user would make it: the events go through GTK's queue.
void click(WebKitWebView* view, int x, int y) {
    // The events are addressed to the GDK window, so the view has to be realized. A failure here
    // returns from this function only; the calling test goes on and fails at its next wait.
    ASSERT_NE(gtk_widget_get_window(GTK_WIDGET(view)), nullptr);
    // Shared by all clicks in the process, so the event times keep growing: the first press is at
    // 1010, its release at 1020, the next press at 1030.
    static guint32 time = 1000;
    for (const GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent* event =
            orvix::test_support::pointer_event(GTK_WIDGET(view), type, x, y, time += 10);
        // The queue takes a copy, so the event made here is still ours to free.
        gdk_event_put(event);
        gdk_event_free(event);
    }
}

std::pair<int, int> size_of(GtkWindow* window) {
    int width = 0;
    int height = 0;
    gtk_window_get_size(window, &width, &height);
    return {width, height};
}

// ---- windows ------------------------------------------------------------------------------------

TEST_F(GtkHostTest, MainWindowHasTheConfiguredFrameSizeAndPlace) {
    const int status = run_checks([&] {
        GtkWindow* main = host->gtk_window("main");
        // Without a window the calls below would work on null, so this one ends the checks.
        ASSERT_NE(main, nullptr);
        EXPECT_STREQ(gtk_window_get_title(main), "Orvix");
        EXPECT_TRUE(gtk_window_get_decorated(main));
        // The size is settled with the window manager when the window is mapped, so it is read
        // after that.
        ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(main)) != FALSE; }));
        EXPECT_EQ(size_of(main), std::make_pair(1280, 800));
        EXPECT_EQ(std::string(webkit_web_view_get_uri(view("main"))),
                  "orvix://localhost/index.html");
        // Its frame asks the window manager for the dark variant of the theme.
        EXPECT_EQ(theme_variant(main), "dark");

        const auto frame = host->outer_geometry("main");
        const auto screen = host->monitor_rect("main");
        ASSERT_TRUE(frame && screen);
        // Centring can be checked only where the screen has room for the frame. The tolerance of
        // one pixel covers the halves lost in the integer divisions.
        if (screen->width >= frame->width && screen->height >= frame->height) {
            EXPECT_NEAR(frame->x + frame->width / 2, screen->x + screen->width / 2, 1);
            EXPECT_NEAR(frame->y + frame->height / 2, screen->y + screen->height / 2, 1);
        }

        // The window cannot be made smaller than its minimum size.
        gtk_window_resize(main, 200, 100);
        // The request for 200 x 100 is raised to the minimum of 960 x 600. Resizing takes effect
        // in the loop, so the size is polled and not read at once.
        EXPECT_TRUE(pump_until([&] { return size_of(main) == std::make_pair(960, 600); }))
            << size_of(main).first << "x" << size_of(main).second;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(GtkHostTest, WidgetWindowIsFramelessPlacedAndKeepsItsMinimumSize) {
    run_checks([&] {
        WindowSpec spec;
        spec.label = "tasks-widget";
        spec.url = "index.html?widget=tasks";
        spec.title = "Tasks";
        spec.width = 320;
        spec.height = 420;
        spec.min_width = 280;
        spec.min_height = 200;
        spec.decorations = false;
        spec.focus = false;
        spec.always_on_top = true;
        // Where the outer frame goes, not the page; `outer_geometry` is compared with the same two
        // numbers below.
        spec.position = WindowPosition{30, 40};
        ASSERT_TRUE(host->create_window(spec));
        // A label names one window. A second window with the same label is refused with a text,
        // and the first one stays, as the checks below use it.
        const auto again = host->create_window(spec);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), "a window with label tasks-widget already exists");

        GtkWindow* widget = host->gtk_window("tasks-widget");
        ASSERT_NE(widget, nullptr);
        EXPECT_TRUE(host->has_window("tasks-widget"));
        EXPECT_FALSE(gtk_window_get_decorated(widget));
        // It does not take the focus when it appears, but can take the keyboard later.
        EXPECT_TRUE(gtk_window_get_accept_focus(widget));
        EXPECT_FALSE(gtk_window_get_focus_on_map(widget));
        EXPECT_TRUE(host->always_on_top("tasks-widget").value());
        // The position and size below are those of a window on the screen, so the test waits for
        // it to be mapped.
        ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(widget)) != FALSE; }));
        EXPECT_EQ(size_of(widget), std::make_pair(320, 420));
        const auto frame = host->outer_geometry("tasks-widget");
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->x, 30);
        EXPECT_EQ(frame->y, 40);

        // Waits for the page itself: its address and its label are set by loading, which goes on
        // after the window has appeared.
        ASSERT_TRUE(wait_ready("tasks-widget"));
        EXPECT_EQ(std::string(webkit_web_view_get_uri(view("tasks-widget"))),
                  "orvix://localhost/index.html?widget=tasks");
        EXPECT_EQ(page_eval(view("tasks-widget"), "return window.__orvixLabel"),
                  "\"tasks-widget\"");

        // Each side is raised on its own to its minimum, so 10 x 10 becomes 280 x 200.
        gtk_window_resize(widget, 10, 10);
        EXPECT_TRUE(pump_until([&] { return size_of(widget) == std::make_pair(280, 200); }))
            << size_of(widget).first << "x" << size_of(widget).second;
    });
}

TEST_F(GtkHostTest, EveryPageKnowsItsWindowsLabel) {
    run_checks([&] {
        // The second label holds quotes, a backslash, a closing script tag and non-ASCII bytes.
        // Pasted into a script without escaping, it would end the string or the script early.
        const std::vector<std::string> labels = {
            "sticky-1f0e_aa", "sticky-it's \"quoted\" \\ </script> \xe2\x80\xa8 \xc3\xbc"};
        for (const auto& label : labels) {
            ASSERT_TRUE(create(label)) << label;
            ASSERT_TRUE(wait_ready(label)) << label;
            // The label is checked along both of its ways to the page: the variable set in the
            // document, and the reply to a request over the bridge.
            EXPECT_EQ(unquote(page_eval(view(label), "return window.__orvixLabel")), label);
            EXPECT_EQ(request(label, R"({"id":1,"op":"window.label"})"),
                      R"({"id":1,"ok":true,"value":)" + json_string(label) + "}");
        }
    });
}

TEST_F(GtkHostTest, AlwaysOnTopIsTrackedPerWindow) {
    run_checks([&] {
        ASSERT_TRUE(wait_ready("main"));
        EXPECT_FALSE(host->always_on_top("main").value());
        // On, off and on again, so a value that sticks after the first change is noticed. The host
        // and the page are both asked and have to agree.
        for (const bool on : {true, false, true}) {
            ASSERT_TRUE(host->set_always_on_top("main", on));
            EXPECT_EQ(host->always_on_top("main").value(), on);
            EXPECT_EQ(request("main", R"({"id":1,"op":"window.is_always_on_top"})"),
                      std::string(R"({"id":1,"ok":true,"value":)") + (on ? "true" : "false") + "}");
        }
        // An unknown label is an error with a text for the setter, and an error for the getter
        // too, so it can't be mistaken for "not on top".
        const auto missing = host->set_always_on_top("nobody", true);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error(), "no window with label nobody");
        EXPECT_FALSE(host->always_on_top("nobody"));
    });
}

TEST_F(GtkHostTest, WindowCallsFromOtherThreadsRunOnTheUiThread) {
    run_checks([&] {
        std::optional<Status> shown;
        std::optional<bool> exists;
        std::thread worker([&] {
            exists = host->has_window("main");
            shown = host->hide_window("main");
        });
        // The worker's calls are carried out on this thread, so the loop has to turn until they
        // are done. Joining right away would block the very thread they wait for.
        ASSERT_TRUE(pump_until([&] { return shown.has_value(); }));
        worker.join();
        EXPECT_TRUE(exists.value_or(false));
        EXPECT_TRUE(*shown);
        EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(host->gtk_window("main"))));
        ASSERT_TRUE(host->show_window("main"));
        EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(host->gtk_window("main"))));
    });
}

TEST_F(GtkHostTest, AFailingCallbackIsReportedAndTheLoopGoesOn) {
    run_checks([&] {
        // Created before the failing task is posted, so its report is caught here.
        test_support::FatalReports reports;
        bool ran = false;
        host->post([] { throw std::runtime_error("the task broke"); });
        // Posted behind the failing task. That it runs at all shows that the exception neither
        // ended the loop nor took the rest of the queue with it.
        host->post([&] { ran = true; });
        EXPECT_TRUE(pump_until([&] { return ran; }));
        reports.stop();
        const auto seen = reports.seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].message, "a callback failed in a queued task: the task broke");
        // The place named is where the host caught the exception, not the lambda above that threw
        // it.
        EXPECT_THAT(seen[0].file, ::testing::EndsWith("gtk_host_impl.hpp"));
    });
}

// ---- the pages ----------------------------------------------------------------------------------

TEST_F(GtkHostTest, PagesRunUnderTheContentSecurityPolicy) {
    run_checks([&] {
        ASSERT_TRUE(wait_ready("main"));
        // Each script is run as the body of a function in the page, and its result is compared as
        // JSON text. `eval`, an inline script and a request to another site have to be refused,
        // while the host's own label script has to have run. `crypto.randomUUID` exists only in a
        // secure context, so that case shows that the program's own scheme counts as one. The last
        // two fetch from the program itself: a document carries the policy in its headers, and a
        // path that doesn't exist gives 404.
        const std::vector<std::pair<std::string, std::string>> cases = {
            {"try { eval('1'); return 'evaluated'; } catch (e) { return e.name; }",
             "\"EvalError\""},
            {"const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
             "document.head.appendChild(s); return typeof window.__inline;",
             "\"undefined\""},
            {"try { await fetch('https://example.invalid/'); return 'fetched'; }"
             "catch (e) { return 'refused'; }",
             "\"refused\""},
            {"return typeof window.__orvixLabel", "\"string\""},
            {"return isSecureContext && typeof crypto.randomUUID === 'function'", "true"},
            {"const r = await fetch('/index.html');"
             "return [r.status, r.headers.get('content-security-policy')];",
             "[200," + json_string(config::kContentSecurityPolicy) + "]"},
            {"const r = await fetch('/no/such/file.js'); return r.status;", "404"},
        };
        for (const auto& [script, expected] : cases)
            EXPECT_EQ(page_eval(view("main"), script), expected) << script;
    });
}

TEST_F(GtkHostTest, PageRequestsAreAnsweredThroughTheBridge) {
    run_checks([&] {
        ASSERT_TRUE(wait_ready("main"));
        // A request has either a "cmd", which goes to the dispatcher, or an "op", which the host
        // handles itself. The reply repeats the id, and a request without one gets a reply without
        // one. Refusals are ordinary replies with "ok" false, so the page's promise is still
        // fulfilled. The main page may not destroy its window, though a sticky's page does so in a
        // later test. Dragging needs a pressed mouse button, which a scripted request doesn't
        // have.
        const std::vector<std::pair<std::string, std::string>> cases = {
            {R"({"id":1,"cmd":"ping"})", R"({"id":1,"ok":true,"value":"pong"})"},
            {R"({"id":2,"cmd":"nope"})", R"({"id":2,"ok":false,"error":"Command nope not found"})"},
            {R"({"id":3,"op":"window.destroy"})",
             R"({"id":3,"ok":false,"error":"Command window.destroy not allowed by ACL"})"},
            {R"({"id":4,"op":"window.minimize"})",
             R"({"id":4,"ok":false,"error":"Command window.minimize not allowed by ACL"})"},
            {R"({"id":5,"op":"os.platform"})", R"({"id":5,"ok":true,"value":"linux"})"},
            {R"({"id":6,"op":"os.family"})", R"({"id":6,"ok":true,"value":"unix"})"},
            {R"({"id":7,"op":"os.exe_extension"})", R"({"id":7,"ok":true,"value":""})"},
            {R"({"id":8,"op":"notification.is_permission_granted"})",
             R"({"id":8,"ok":true,"value":true})"},
            {R"({"id":9,"op":"notification.request_permission"})",
             R"({"id":9,"ok":true,"value":"granted"})"},
            {R"({"id":10,"op":"window.is_visible"})", R"({"id":10,"ok":true,"value":true})"},
            {R"({"id":11,"op":"window.hide","args":{"label":"nobody"}})",
             R"({"id":11,"ok":false,"error":"no window with label nobody"})"},
            {R"({"id":12,"op":"window.start_dragging"})",
             R"({"id":12,"ok":false,"error":"no button is pressed in the window"})"},
            {R"({"cmd":"ping"})", R"({"ok":true,"value":"pong"})"},
        };
        for (const auto& [text, expected] : cases)
            EXPECT_EQ(request("main", text), expected) << text;

        // A message posted as an object rather than a text is read all the same.
        EXPECT_EQ(unquote(page_eval(view("main"),
                                    "return await window.webkit.messageHandlers.orvix.postMessage("
                                    "{id: 13, cmd: 'ping'});")),
                  R"({"id":13,"ok":true,"value":"pong"})");
    });
}

TEST_F(GtkHostTest, EventsOfACommandArriveBeforeItsAnswer) {
    run_checks([&] {
        ASSERT_TRUE(wait_ready("main"));
        // Events and the answer go into one list in the page, so their order there is the order of
        // arrival. Each run puts in a new delivery function with a new list, so the second command
        // sees nothing of the first.
        const std::string script =
            "const seen = [];"
            "window.__orvixDeliver = (m) => seen.push(JSON.parse(m).event);"
            "const reply = await window.webkit.messageHandlers.orvix.postMessage(text);"
            "seen.push(JSON.parse(reply).value);"
            "return seen;";
        // Answered at once on the UI thread, and later from another thread.
        EXPECT_EQ(
            page_eval(view("main"), script, {{"text", R"({"id":1,"cmd":"diag_clear_crashes"})"}}),
            R"(["test:before-answer","answered"])");
        // Here the event and the answer both come from a worker thread, and the answer must not
        // overtake the event on its way to the UI thread.
        EXPECT_EQ(
            page_eval(view("main"), script, {{"text", R"({"id":2,"cmd":"diag_list_crashes"})"}}),
            R"(["test:from-thread","late"])");
    });
}

TEST_F(GtkHostTest, EventsReachEveryPageInTheOrderTheyWereSent) {
    run_checks([&] {
        ASSERT_TRUE(create("tasks-widget"));
        ASSERT_TRUE(wait_ready("main"));
        ASSERT_TRUE(wait_ready("tasks-widget"));
        // The collector has to be in both pages before anything is sent, as an event that arrived
        // earlier would be missing from the list.
        for (const char* label : {"main", "tasks-widget"})
            ASSERT_EQ(page_eval(view(label), kCollect), "true");

        // Payloads travel as arguments: quotes, backslashes and script-ending text stay text.
        std::vector<std::pair<std::string, std::string>> events;
        // Numbered, so that one lost, doubled or swapped event shows in the comparison.
        for (int i = 0; i < 20; ++i)
            events.emplace_back("test:n", "{\"n\":" + std::to_string(i) + "}");
        events.emplace_back("test:text",
                            json_string("it's \"quoted\" \\ </script> \xe2\x80\xa8 `${x}`"));
        std::thread sender([&] {
            for (const auto& [event, payload] : events)
                host->emit(event, payload);
        });
        // Joined while the loop stands still, which works because `emit` doesn't wait for the UI
        // thread. The pages get the events later, while `pump_until` turns the loop.
        sender.join();

        std::vector<std::string> expected;
        for (const auto& [event, payload] : events)
            expected.push_back(event_message(event, payload));
        for (const char* label : {"main", "tasks-widget"}) {
            // Waits for the number of messages, then compares the whole list. The wait alone would
            // accept messages in the wrong order or with the wrong text.
            EXPECT_TRUE(pump_until([&] { return received(label).size() >= expected.size(); }));
            EXPECT_EQ(received(label), expected) << label;
        }
    });
}

TEST_F(GtkHostTest, NavigationStaysOnTheProgramsOwnPages) {
    run_checks([&] {
        // A refused navigation leaves nothing to see in the page, so the test looks for the host's
        // log record with the refused address.
        log::ScopedLogCapture logs;
        ASSERT_TRUE(wait_ready("main"));
        const auto refused = [&](const std::string& uri) {
            for (const auto& record : logs.with_message("a navigation was refused"))
                if (record.field("uri") == uri) return true;
            return false;
        };

        page_eval(view("main"), "location.href = 'orvix://elsewhere/index.html';");
        // The right scheme is not enough: the host part of the address has to be the program's own
        // as well.
        EXPECT_TRUE(pump_until([&] { return refused("orvix://elsewhere/index.html"); }));
        page_eval(view("main"), "location.href = 'file:///etc/hostname';");

        // Web addresses go to the desktop's browser, links and new windows alike.
        page_eval(view("main"), "location.href = 'https://example.invalid/away';");
        // The wait ends when the address has been handed over. The page itself has not moved,
        // which is why the next script still finds it.
        ASSERT_TRUE(pump_until([&] { return browser.size() == 1; }));
        ASSERT_EQ(
            page_eval(view("main"), kFullPageLink, {{"href", "https://example.invalid/popup"}}),
            "true");
        // A real click on the link that fills the page, because this case is about a new window
        // opened by the user and not by a script.
        click(view("main"), 100, 100);
        ASSERT_TRUE(pump_until([&] { return browser.size() == 2; }));
        // The whole list is compared, so it also shows that neither the foreign "orvix" address
        // nor the file address was passed on to the browser.
        EXPECT_THAT(browser,
                    ElementsAre("https://example.invalid/away", "https://example.invalid/popup"));
        // After all four attempts the view is still on its first document, with its label in
        // place.
        EXPECT_EQ(std::string(webkit_web_view_get_uri(view("main"))),
                  "orvix://localhost/index.html");
        EXPECT_EQ(page_eval(view("main"), "return window.__orvixLabel"), "\"main\"");

        // The program's own documents load.
        page_eval(view("main"), "location.href = '/index.html?moved=1';");
        // The address changes before the new document has finished loading, so `wait_ready` still
        // has to follow before the bridge is used.
        EXPECT_TRUE(pump_until([&] {
            return std::string(webkit_web_view_get_uri(view("main"))) ==
                   "orvix://localhost/index.html?moved=1";
        }));
        ASSERT_TRUE(wait_ready("main"));
        EXPECT_EQ(request("main", R"({"id":1,"cmd":"ping"})"),
                  R"({"id":1,"ok":true,"value":"pong"})");
    });
}

TEST_F(GtkHostTest, FramelessWindowsKeepTheirEdgesForResizing) {
    run_checks([&] {
        ASSERT_TRUE(create("timer-widget"));  // 320 x 420, no frame
        ASSERT_TRUE(wait_ready("timer-widget"));
        ASSERT_TRUE(pump_until(
            [&] { return gtk_widget_get_mapped(GTK_WIDGET(view("timer-widget"))) != FALSE; }));
        // Counts in the capturing phase at the window, so a press is seen whatever element of the
        // page it lands on.
        ASSERT_EQ(page_eval(view("timer-widget"), kCountPresses), "true");
        const auto presses = [&] {
            return page_eval(view("timer-widget"), "return window.__presses");
        };

        // A press on the edge starts a resize and never reaches the page; one inside does.
        click(view("timer-widget"), 2, 200);
        click(view("timer-widget"), 160, 200);
        // The edge press at x = 2 was queued before the inner one at x = 160. Once the inner one
        // has been counted, the edge press would have been counted too had it reached the page, so
        // the total tells: 1, not 2.
        ASSERT_TRUE(pump_until([&] { return presses() != "0"; }));
        EXPECT_EQ(presses(), "1");
        EXPECT_EQ(size_of(host->gtk_window("timer-widget")), std::make_pair(320, 420));

        // A window with a frame leaves its edges to the page.
        ASSERT_TRUE(wait_ready("main"));
        ASSERT_EQ(page_eval(view("main"), kCountPresses), "true");
        // The same spot, 2 pixels from the left, on a window whose frame does the resizing: here
        // the press belongs to the page.
        click(view("main"), 2, 200);
        EXPECT_TRUE(
            pump_until([&] { return page_eval(view("main"), "return window.__presses") == "1"; }));
    });
}

// ---- closing ------------------------------------------------------------------------------------

TEST_F(GtkHostTest, CloseHandlerTakesTheCloseRequests) {
    run_checks([&] {
        ASSERT_TRUE(create("sticky-a"));
        int closes = 0;
        // While a handler is set, closing only calls it. Whether the window really goes is then up
        // to the handler, and this one leaves it open.
        host->set_close_handler("sticky-a", [&] { ++closes; });

        // Succeeds although the window stays: the result says that the request was delivered. The
        // handler has run by the time the call returns.
        ASSERT_TRUE(host->close_window("sticky-a"));
        EXPECT_EQ(closes, 1);
        EXPECT_TRUE(host->has_window("sticky-a"));

        // The frame's close button, as the window manager would press it.
        gtk_window_close(host->gtk_window("sticky-a"));
        // This request comes through GTK's own close path and is handled in the loop, so it is
        // waited for, unlike the direct call above.
        EXPECT_TRUE(pump_until([&] { return closes == 2; }));
        EXPECT_TRUE(host->has_window("sticky-a"));

        // Without the handler the window goes, and nothing of it is kept: in the end the test
        // holds the last references.
        GObject* window = G_OBJECT(g_object_ref(host->gtk_window("sticky-a")));
        GObject* web = G_OBJECT(g_object_ref(view("sticky-a")));
        // An empty function takes the handler away, and the next close ends the window.
        host->set_close_handler("sticky-a", {});
        ASSERT_TRUE(host->close_window("sticky-a"));
        EXPECT_FALSE(host->has_window("sticky-a"));
        // The label is free at once, so a second close finds no window and fails.
        EXPECT_FALSE(host->close_window("sticky-a"));
        // A count of 1 is the test's own reference: neither the host nor GTK still holds the
        // window or its page. Some references are let go only in later turns of the loop, hence
        // the wait.
        EXPECT_TRUE(pump_until([&] { return window->ref_count == 1 && web->ref_count == 1; }))
            << window->ref_count << " " << web->ref_count;
        g_object_unref(web);
        g_object_unref(window);
    });
}

TEST_F(GtkHostTest, AnInterceptingPageHearsItsCloseRequest) {
    run_checks([&] {
        ASSERT_TRUE(create("sticky-b"));
        ASSERT_TRUE(wait_ready("main"));
        ASSERT_TRUE(wait_ready("sticky-b"));
        for (const char* label : {"main", "sticky-b"})
            ASSERT_EQ(page_eval(view(label), kCollect), "true");
        // From here on a close request is sent to this page as an event instead of ending the
        // window, until the page ends it by itself.
        ASSERT_EQ(request("sticky-b", R"({"id":1,"op":"window.intercept_close"})"),
                  R"({"id":1,"ok":true,"value":null})");

        // Only the window's own page hears it, and the window stays.
        ASSERT_TRUE(host->close_window("sticky-b"));
        const std::string close_event = event_message("window:close-requested", "{}");
        EXPECT_TRUE(pump_until([&] { return !received("sticky-b").empty(); }));
        EXPECT_THAT(received("sticky-b"), ElementsAre(close_event));
        EXPECT_TRUE(host->has_window("sticky-b"));
        // A marker sent to every page. Events arrive in order, so a close request that had also
        // gone to the main page would stand before the marker in its list.
        host->emit("test:marker", "null");
        EXPECT_TRUE(pump_until([&] { return !received("main").empty(); }));
        EXPECT_THAT(received("main"), ElementsAre(event_message("test:marker", "null")));

        // A native close handler comes first.
        int handled = 0;
        host->set_close_handler("sticky-b", [&] { ++handled; });
        // The page still intercepts, but the native handler is asked first. Taking it away again
        // gives the decision back to the page.
        ASSERT_TRUE(host->close_window("sticky-b"));
        EXPECT_EQ(handled, 1);
        host->set_close_handler("sticky-b", {});

        // The page ends its window itself. The request may arrive before this evaluation's own
        // answer, and the page is gone with its window, so only the window's end is checked.
        page_eval(view("sticky-b"),
                  "setTimeout(() => window.webkit.messageHandlers.orvix.postMessage(text));"
                  "return true;",
                  {{"text", R"({"id":2,"op":"window.destroy"})"}});
        // The window's end is noticed by its label disappearing from the host.
        EXPECT_TRUE(pump_until([&] { return !host->has_window("sticky-b"); }));
        // Sent with the window already gone: an event has to cope with a page that no longer
        // exists.
        host->emit("test:marker", "null");
    });
}

TEST_F(GtkHostTest, PagesHideShowAndCloseWindowsByLabel) {
    run_checks([&] {
        ASSERT_TRUE(create("timer-widget"));
        ASSERT_TRUE(wait_ready("main"));
        // Kept over the steps below, which hide and show the window but don't destroy it.
        GtkWidget* widget = GTK_WIDGET(host->gtk_window("timer-widget"));
        // The page that asks, its request, and whether the timer window is visible afterwards.
        // Without a label in the arguments the request is about the window of the page that sent
        // it, as in the last step.
        const std::vector<std::tuple<std::string, std::string, bool>> steps = {
            {"main", R"({"id":1,"op":"window.hide","args":{"label":"timer-widget"}})", false},
            {"main", R"({"id":1,"op":"window.show","args":{"label":"timer-widget"}})", true},
            {"timer-widget", R"({"id":1,"op":"window.hide"})", false},
        };
        ASSERT_TRUE(wait_ready("timer-widget"));
        for (const auto& [from, text, visible] : steps) {
            EXPECT_EQ(request(from, text), R"({"id":1,"ok":true,"value":null})") << text;
            EXPECT_EQ(gtk_widget_get_visible(widget) != FALSE, visible) << text;
        }
        // The last step hid the window. A hidden window still exists and can be asked about, so
        // this is a false value and not an error.
        EXPECT_EQ(
            request("main", R"({"id":2,"op":"window.is_visible","args":{"label":"timer-widget"}})"),
            R"({"id":2,"ok":true,"value":false})");
        EXPECT_EQ(
            request("main", R"({"id":3,"op":"window.close","args":{"label":"timer-widget"}})"),
            R"({"id":3,"ok":true,"value":null})");
        // The reply comes back before the end of the window is certain, so that is waited for.
        EXPECT_TRUE(pump_until([&] { return !host->has_window("timer-widget"); }));
    });
}

// ---- flushing and the process -------------------------------------------------------------------

TEST_F(GtkHostTest, FlushWaitsForEveryPageOrItsLimit) {
    run_checks([&] {
        ASSERT_TRUE(create("habits-widget"));
        ASSERT_TRUE(wait_ready("main"));
        ASSERT_TRUE(wait_ready("habits-widget"));
        // Counts the flush events instead of answering them, so the test decides when each page
        // reports back.
        const std::string count =
            "window.__flushes = 0; window.__orvixDeliver = (m) => {"
            "  if (JSON.parse(m).event === 'app:flush') window.__flushes++; }; return true;";
        for (const char* label : {"main", "habits-widget"})
            ASSERT_EQ(page_eval(view(label), count), "true");
        const auto asked = [&](const char* label) {
            return page_eval(view(label), "return window.__flushes") == "1";
        };

        int done = 0;
        // A limit far longer than the test takes, so `done` can be raised by the pages' answers
        // only.
        host->flush_pages(std::chrono::minutes(10), [&] { ++done; });
        ASSERT_TRUE(pump_until([&] { return asked("main") && asked("habits-widget"); }));
        EXPECT_EQ(request("main", R"({"id":1,"op":"app.flushed"})"),
                  R"({"id":1,"ok":true,"value":null})");
        EXPECT_EQ(done, 0);  // the widget's page has not answered yet
        EXPECT_EQ(request("habits-widget", R"({"id":1,"op":"app.flushed"})"),
                  R"({"id":1,"ok":true,"value":null})");
        // The last missing answer calls the function during the request itself: no further turn of
        // the loop is needed.
        EXPECT_EQ(done, 1);

        // Pages that do not answer are waited for until the limit only.
        int fallback = 0;
        // Nobody answers this time, so the 50 milliseconds run out and the function is called all
        // the same.
        host->flush_pages(std::chrono::milliseconds(50), [&] { ++fallback; });
        EXPECT_TRUE(pump_until([&] { return fallback == 1; }));
        // An answer that comes after the limit is accepted without an error, but it doesn't call
        // the function again, and it doesn't reach the first flush either.
        EXPECT_EQ(request("main", R"({"id":2,"op":"app.flushed"})"),
                  R"({"id":2,"ok":true,"value":null})");
        EXPECT_EQ(fallback, 1);
        EXPECT_EQ(done, 1);
    });
}

TEST_F(GtkHostTest, AFailingSetupEndsWithStatus101) {
    testing::internal::CaptureStderr();
    // Calls `run` directly, since `run_checks` always reports success from its setup step. An
    // error there ends the host without an `exit`, and its text goes to the error output captured
    // above.
    const int status = host->run([] { return Status(Unexpected(std::string("no state here"))); });
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 101);
    EXPECT_THAT(
        printed,
        HasSubstr("Failed to setup app: error encountered during setup hook: no state here"));
}

TEST_F(GtkHostTest, ExitAndRestartEndTheLoopWithTheirStatus) {
    struct Case {
        std::function<void(GtkHost&)> end;
        int status;
        bool restart;
    };
    const std::vector<Case> cases = {
        {[](GtkHost& h) { h.exit(7); }, 7, false},
        {[](GtkHost& h) { h.restart(); }, 0, true},
    };
    for (const auto& c : cases) {
        // Each case needs a new host, as the loop of the one before has ended.
        start_again();
        const int status = host->run([&] {
            c.end(*host);
            return Status{};
        });
        EXPECT_EQ(status, c.status);
        // A restart ends the loop with status 0, just like a normal exit. The flag is the one
        // thing that tells them apart, and the caller has to look at it after `run` returns.
        EXPECT_EQ(host->restart_requested(), c.restart);
    }
}

// A stop signal that comes while the loop runs ends it with status 0 once the pages have been
// asked to save (each in a child process: the signals are caught for the whole process); one that
// comes while a restart is under way ends the program instead of starting it again.
TEST_F(GtkHostTest, AStopSignalEndsTheLoopWithStatusZeroAndNoRestart) {
    // In this style the child starts the test program again instead of going on from a fork, which
    // matters in a process where GTK and WebKit have threads running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* under_way;
        std::function<void(GtkHost&)> before;
        int signal;
    };
    // `before` runs ahead of the signal. In the second case a restart has already been asked for,
    // and the stop signal has to cancel it.
    const std::vector<Case> cases = {
        {"nothing", [](GtkHost&) {}, SIGTERM},
        {"a restart", [](GtkHost& h) { h.restart(); }, SIGHUP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.under_way);
        // The child tells its outcome by its exit code: 3 when the signals couldn't be caught, 1
        // when the status or the restart flag is wrong, 42 when both are right. A code other than
        // 0 for success keeps an ordinary early exit from passing.
        EXPECT_EXIT(
            {
                if (!catch_stop_signals()) std::_Exit(3);
                const int status = host->run([&] {
                    c.before(*host);
                    // Posted and not raised here, so the signal comes once the loop is running and
                    // not during setup.
                    host->post([&] { std::raise(c.signal); });
                    return Status{};
                });
                std::_Exit(status == 0 && !host->restart_requested() ? 42 : 1);
            },
            testing::ExitedWithCode(42), "");
    }
}

TEST_F(GtkHostTest, LocalStorageSurvivesARestart) {
    run_checks([&] {
        ASSERT_TRUE(wait_ready("main"));
        EXPECT_EQ(page_eval(view("main"), "localStorage.setItem('kept', 'yes'); return 1;"), "1");
    });
    // The first host has to be gone completely, so that the value below comes from what was stored
    // and not from a page still in memory.
    start_again();
    run_checks([&] {
        ASSERT_TRUE(wait_ready("main"));
        EXPECT_EQ(page_eval(view("main"), "return localStorage.getItem('kept');"), "\"yes\"");
    });
}

TEST_F(GtkHostTest, PagesAskTheUpdateFeed) {
    test_support::FakeModelServer feed;
    // Makes a handler that sends a fixed reply. Status and body are captured by value, because the
    // server calls the handler long after this function has returned.
    const auto reply = [](int status, std::string body) {
        return [status, body](const test_support::ReceivedRequest&, test_support::ReplyWriter& w) {
            w.start(status, body.size());
            w.write(body);
        };
    };
    feed.on("GET", "/newer.json",
            reply(200, R"({"version":"v0.2.0","notes":"Quieter timer",)"
                       R"("pub_date":"2024-05-01T12:00:00Z","platforms":{"linux-x86_64":)"
                       R"({"url":"http://127.0.0.1:1/orvix","signature":"c2ln"}}})"));
    feed.on("GET", "/none.json", reply(204, ""));
    feed.on("GET", "/down.json", reply(503, "down"));

    struct Case {
        std::string path;
        std::string op;
        std::string reply;
    };
    // The feed's "v0.2.0" reaches the page as "0.2.0", and its notes and date as "body" and
    // "date". Status 204 means that there is nothing newer: the check succeeds with null, while
    // asking to install fails with a text.
    const std::vector<Case> cases = {
        {"/newer.json", "updater.check",
         R"({"id":1,"ok":true,"value":{"version":"0.2.0","currentVersion":"0.1.11",)"
         R"("date":"2024-05-01T12:00:00Z","body":"Quieter timer"}})"},
        {"/none.json", "updater.check", R"({"id":1,"ok":true,"value":null})"},
        {"/none.json", "updater.download_and_install",
         R"({"id":1,"ok":false,"error":"no update is available"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.op);
        UpdaterConfig config;
        config.endpoints = {feed.endpoint() + c.path};
        // Older than the 0.2.0 in the feed, so that version counts as an update; it also comes
        // back as "currentVersion".
        config.current_version = "0.1.11";
        config.allow_plain_http = true;
        updater_config = config;
        // The host takes the updater's settings when it is made, so each case needs a new one
        // after `updater_config` has been set.
        start_again();
        run_checks([&] {
            ASSERT_TRUE(wait_ready("main"));
            EXPECT_EQ(request("main", R"({"id":1,"op":")" + c.op + R"("})"), c.reply);
        });
    }

    // A feed that does not answer is reported to the page.
    updater_config->endpoints = {feed.endpoint() + "/down.json"};
    // Version and the permission for plain HTTP are left over from the last case; the address
    // alone is new. The server answers there with 503, which counts as no answer.
    start_again();
    run_checks([&] {
        ASSERT_TRUE(wait_ready("main"));
        EXPECT_THAT(request("main", R"({"id":1,"op":"updater.check"})"),
                    HasSubstr(R"("ok":false,"error":"no update server answered)"));
    });
}

// ---- the desktop --------------------------------------------------------------------------------

TEST_F(GtkHostTest, OnlyWebAddressesGoToTheBrowser) {
    // The scheme is compared without regard to case, and just http and https are let through.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://example.invalid/a", true},     {"HTTP://example.invalid/b", true},
        {"file:///etc/passwd", false},           {"javascript:alert(1)", false},
        {"orvix://localhost/index.html", false},
    };
    std::vector<std::string> opened;
    for (const auto& [url, ok] : cases) {
        EXPECT_EQ(static_cast<bool>(host->open_url(url)), ok) << url;
        if (ok) opened.push_back(url);
    }
    EXPECT_EQ(browser, opened);
}

TEST_F(GtkHostTest, OnlyFoldersAreRevealed) {
    std::optional<Status> missing;
    // The loop isn't running here, so the callback has to be called before `open_folder` returns.
    // A missing folder is refused without asking the desktop.
    host->open_folder("/no/such/folder", [&](Status s) { missing = std::move(s); });
    ASSERT_TRUE(missing && !*missing);
    EXPECT_EQ(missing->error(), "no folder at /no/such/folder");
}

TEST_F(GtkHostTest, TheProgramIconIsTheDefaultWindowIcon) {
    // The list is a copy that belongs to the caller, but the pictures in it are not. That is why
    // the end of the test frees the list alone.
    GList* icons = gtk_window_get_default_icon_list();
    ASSERT_NE(icons, nullptr);
    auto* icon = GDK_PIXBUF(icons->data);
    ASSERT_EQ(gdk_pixbuf_get_width(icon), 256);
    ASSERT_EQ(gdk_pixbuf_get_height(icon), 256);
    // The pixels below are read as four bytes each; without an alpha channel the fourth would
    // belong to the next pixel.
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(icon));
    // Packs one pixel as red, green, blue, alpha from the highest byte down: 7c, 9c, ff, ff
    // becomes 0x7c9cffff. Rows are found by the row stride, since a row may be longer than its
    // pixels. Red is made unsigned first, because a value of 128 or more shifted by 24 doesn't fit
    // a signed int.
    const auto pixel = [&](int x, int y) {
        const guchar* p = gdk_pixbuf_get_pixels(icon) + y * gdk_pixbuf_get_rowstride(icon) +
                          x * gdk_pixbuf_get_n_channels(icon);
        return (static_cast<unsigned>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    };
    const std::vector<std::tuple<int, int, unsigned>> cases = {
        {5, 5, 0x00000000},      // the transparent margin
        {250, 128, 0x00000000},  // beyond the square's right edge
        {12, 12, 0x0f1115ff},    // the square
        {128, 128, 0x0f1115ff},  // inside the ring
        {89, 128, 0x7c9cffff},   // the ring's left side
        {166, 128, 0x7c9cffff},  // its right side
        {128, 73, 0x7c9cffff},   // its top
        {128, 182, 0x7c9cffff},  // its bottom
        {128, 50, 0x0f1115ff},   // above the ring
    };
    for (const auto& [x, y, rgba] : cases)
        EXPECT_EQ(pixel(x, y), rgba) << x << "," << y;
    g_list_free(icons);
}

// The icon picture is handed to the tray and the notifications by path, so it is written only into
// the private runtime directory the host is given: a shared XDG_RUNTIME_DIR may hold another
// account's link in its place, and writing through it would overwrite whatever the link names.
// (Not the fixture: GLib reads XDG_RUNTIME_DIR once, when a host first asks for it.)
TEST(GtkHostIconTest, TheIconPictureGoesOnlyIntoTheRuntimeDirectoryItIsGiven) {
    if (!display_available()) GTEST_SKIP() << "no display (and no Xvfb)";
    test_support::TempDir shared;
    test_support::TempDir own;
    ::chmod(shared.path().c_str(), 01777);
    ::chmod(own.path().c_str(), 0700);
    // The file that the link in the shared directory leads to. Its text has to be the same after
    // each host.
    const std::string victim = shared.file("victim");
    { std::ofstream(victim) << "the user's own file"; }
    const std::string picture = std::string(config::kIdentifier) + ".png";
    // The link has the picture's own name, so a host that wrote into the shared directory would
    // write through it.
    std::filesystem::create_symlink(victim, shared.path() / picture);
    const char* before = std::getenv("XDG_RUNTIME_DIR");
    // Copied, because changing the variable can make the pointer from `getenv` invalid.
    const std::string kept = before ? before : "";
    ::setenv("XDG_RUNTIME_DIR", shared.path().c_str(), 1);

    // The host without a directory comes first. The other way round, the picture left by the first
    // host would still be in `own`, and the second check would find it there.
    for (const bool given : {false, true}) {
        GtkHostOptions options;
        options.identity = {"Orvix", "0.1.11", std::string(config::kIdentifier)};
        if (given) options.runtime_dir = own.path();
        // Making the host is enough: the picture is expected without running the loop.
        const auto host = std::make_unique<GtkHost>(std::move(options));
        std::ifstream in(victim);
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        EXPECT_TRUE(text == "the user's own file") << "the file behind the link was written";
        // Without a directory no picture is written there, and with one it has to be there.
        EXPECT_EQ(std::filesystem::exists(own.path() / picture), given);
    }
    // A variable that was unset is removed again and not set to an empty text, which would be a
    // different thing to programs reading it.
    if (before) {
        ::setenv("XDG_RUNTIME_DIR", kept.c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
}

TEST_F(GtkHostTest, TrayMenuNeedsATrayHost) {
    // Where the desktop does show a tray, setting the menu may well succeed, so there is nothing
    // to check here.
    if (host->tray_available()) GTEST_SKIP() << "this desktop shows a tray";
    const auto set = host->set_tray_menu({{"show", "Show"}, {"", ""}, {"quit", "Quit"}},
                                         [](std::string_view) {});
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), "no tray on this desktop");
}

// ---- rules that need no display
// ------------------------------------------------------------------

TEST(GtkHostRules, AddressesOfTheProgramAndOfTheWeb) {
    struct Case {
        const char* uri;
        bool app;
        bool web;
    };
    const Case cases[] = {
        {"orvix://localhost/", true, false},
        {"orvix://localhost/index.html?widget=tasks", true, false},
        {"orvix://localhost", false, false},
        {"orvix://localhost.example/", false, false},
        {"orvix://other/index.html", false, false},
        {"https://example.invalid/", false, true},
        {"HTTP://example.invalid/", false, true},
        {"httpx://example.invalid/", false, false},
        {"file:///etc/passwd", false, false},
        {"javascript:alert(1)", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gtk::is_app_uri(c.uri), c.app) << c.uri;
        EXPECT_EQ(gtk::is_web_url(c.uri), c.web) << c.uri;
    }
    // A path may be given with or without its leading slash; the address gets exactly one either
    // way.
    EXPECT_EQ(gtk::app_url("index.html"), "orvix://localhost/index.html");
    EXPECT_EQ(gtk::app_url("/index.html?sticky=1"), "orvix://localhost/index.html?sticky=1");
}

TEST(GtkHostRules, WebProcessVariablesAreOursOnlyWhereTheUserSetNone) {
    // Three starting points: a variable nobody set, one that already has our value, and one with a
    // different value.
    g_unsetenv("ORVIX_TEST_UNSET");
    g_setenv("ORVIX_TEST_OURS_BEFORE_A_RESTART", "1", TRUE);
    g_setenv("ORVIX_TEST_THE_USERS", "theirs", TRUE);
    gtk::set_web_process_variable("ORVIX_TEST_UNSET", "1");
    // The second call finds the value that the first one set. It must not add the name to the list
    // again, as the count of 1 below shows.
    gtk::set_web_process_variable("ORVIX_TEST_UNSET", "1");
    // A restarted program inherits the variables of the one before it. A value equal to ours is
    // therefore taken as ours, although this process hasn't set it.
    gtk::set_web_process_variable("ORVIX_TEST_OURS_BEFORE_A_RESTART", "1");
    gtk::set_web_process_variable("ORVIX_TEST_THE_USERS", "ours");

    EXPECT_STREQ(g_getenv("ORVIX_TEST_UNSET"), "1");
    EXPECT_STREQ(g_getenv("ORVIX_TEST_THE_USERS"), "theirs");
    // Programs started for the user go without ours, and keep the user's own.
    const auto& ours = gtk::web_process_variables();
    const auto listed = [&](const char* name) {
        return std::count(ours.begin(), ours.end(), name);
    };
    // Counted and not just looked up, so a name listed twice fails as well.
    EXPECT_EQ(listed("ORVIX_TEST_UNSET"), 1);
    EXPECT_EQ(listed("ORVIX_TEST_OURS_BEFORE_A_RESTART"), 1);
    EXPECT_EQ(listed("ORVIX_TEST_THE_USERS"), 0);
}

TEST(GtkHostRules, ResizeEdgesOfAFramelessWindow) {
    struct Case {
        double x;
        double y;
        std::optional<GdkWindowEdge> edge;
    };
    // A 300 x 200 window with a border of 6 pixels.
    const Case cases[] = {
        {0, 0, GDK_WINDOW_EDGE_NORTH_WEST},
        {299, 0, GDK_WINDOW_EDGE_NORTH_EAST},
        {0, 199, GDK_WINDOW_EDGE_SOUTH_WEST},
        {299, 199, GDK_WINDOW_EDGE_SOUTH_EAST},
        {150, 0, GDK_WINDOW_EDGE_NORTH},
        {150, 5.9, GDK_WINDOW_EDGE_NORTH},
        {150, 6, std::nullopt},
        {150, 194, GDK_WINDOW_EDGE_SOUTH},
        {150, 193.9, std::nullopt},
        {0, 100, GDK_WINDOW_EDGE_WEST},
        {294, 100, GDK_WINDOW_EDGE_EAST},
        {293.5, 100, std::nullopt},
        {150, 100, std::nullopt},
        {-1, 100, std::nullopt},
        {300, 100, std::nullopt},
        {5, 194, GDK_WINDOW_EDGE_SOUTH_WEST},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gtk::edge_at(c.x, c.y, 300, 200, 6), c.edge) << c.x << "," << c.y;
}

TEST(GtkHostRules, LocaleTagsAndArchitectures) {
    // What follows a dot or an at sign is dropped, and the underscore becomes a hyphen:
    // "en_US.UTF-8" gives "en-US". "C" and "POSIX" name no language, with or without an encoding,
    // and give no tag, just like the empty text.
    const std::pair<const char*, std::optional<std::string>> locales[] = {
        {"en_US.UTF-8", "en-US"},  {"de_DE@euro", "de-DE"},
        {"pt_BR", "pt-BR"},        {"fr", "fr"},
        {"C", std::nullopt},       {"POSIX", std::nullopt},
        {"C.UTF-8", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [posix, tag] : locales)
        EXPECT_EQ(gtk::bcp47_locale(posix), tag) << posix;
    // Different names for one architecture are brought together: "amd64" is "x86_64", "arm64" is
    // "aarch64", and "i386" and "i686" are both "x86". "riscv64" comes back as it is.
    const std::pair<const char*, const char*> machines[] = {
        {"x86_64", "x86_64"}, {"amd64", "x86_64"}, {"aarch64", "aarch64"}, {"arm64", "aarch64"},
        {"armv7l", "arm"},    {"i686", "x86"},     {"i386", "x86"},        {"riscv64", "riscv64"},
    };
    for (const auto& [machine, arch] : machines)
        EXPECT_EQ(gtk::arch_name(machine), arch) << machine;
}

}  // namespace

// ---- the program --------------------------------------------------------------------------------

int main(int argc, char** argv) {
    return orvix::test_support::run_gtk_tests(argc, argv);
}
