// The widget and sticky-note windows on the desktop host, with the real front end: each opens
// through its command without a frame, beside the main window, and its pin keeps it above.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/windows.hpp"
#include "core/json.hpp"
#include "host/gtk_host.hpp"
#include "ipc/dispatcher.hpp"
#include "state/app_state.hpp"
#include "support/gtk_fixture.hpp"
#include "support/gtk_pages.hpp"

using namespace orvix;
using namespace orvix::host;
using orvix::test_support::page_eval;
using orvix::test_support::pump_until;

namespace {

// Posts one command from a page, as its views do, and returns the reply's text.
std::string post_command(WebKitWebView* view, const std::string& command,
                         const std::string& args = "{}") {
    // `args` is pasted in as JavaScript source, not as JSON, which is why a caller may write
    // `{noteId: 'n1'}` with a bare key and single quotes. `command` lands inside a quoted literal,
    // so it must hold no quote itself.
    return page_eval(view,
                     "return window.webkit.messageHandlers.orvix.postMessage("
                     "JSON.stringify({id: 9000, cmd: '" +
                         command + "', args: " + args + "}));");
}

class GtkWidgetsTest : public orvix::test_support::GtkFrontEndFixture {
  protected:
    void SetUp() override {
        GtkFrontEndFixture::SetUp();
        // A skip raised in the base SetUp returns from that function only, so it has to be asked
        // about here before `dispatcher` and `host` are used.
        if (IsSkipped()) return;
        // What the widgets read, answered as on a fresh profile.
        using StatePtr = std::shared_ptr<AppState>;
        // The keys passed after a handler stand in the order of its parameters: `state` supplies
        // the AppState pointer, and a TextKey the string after it.
        const ipc::StateKey state;
        dispatcher->add(
            "timer_tick",
            [](const StatePtr&) {
                return Json{{"completed", Json::array()}, {"timers", Json::array()}};
            },
            state);
        dispatcher->add(
            "task_list", [](const StatePtr&) { return Json::array(); }, state);
        dispatcher->add(
            "workspace_active", [](const StatePtr&) { return Json(); }, state);
        dispatcher->add(
            "habit_list", [](const StatePtr&) { return Json::array(); }, state);
        // Answers null for any id, so the sticky window for "n1" opens with no note behind it.
        dispatcher->add(
            "note_get", [](const StatePtr&, const std::string&) { return Json(); }, state,
            ipc::TextKey{"id"});
        add_window_commands(*dispatcher);
        // The return type is spelled out because the two returns, a failure and `{}`, give nothing
        // common to deduce. A refusal by the host becomes an invalid-request error carrying the
        // host's own text.
        dispatcher->add(
            "window_set_always_on_top",
            [](std::reference_wrapper<Host> h, const std::string& label,
               bool on) -> StoreResult<void> {
                if (auto set = h.get().set_always_on_top(label, on); !set) {
                    return fail(StoreError::invalid(set.error()));
                }
                return {};
            },
            ipc::AppKey{}, ipc::TextKey{"label"}, ipc::FlagKey{"on"});
        // The commands are all registered before the dispatcher opens and the host is attached to
        // it.
        dispatcher->open();
        host->attach(*dispatcher);
    }
};

TEST_F(GtkWidgetsTest, EachOpensFramelessBesideTheMainWindowAndItsPinKeepsItAbove) {
    // A failed ASSERT inside the lambda leaves only the lambda, so the status is still checked
    // afterwards.
    const int status = run_checks([&] {
        WebKitWebView* main = host->web_view("main");
        ASSERT_NE(main, nullptr);
        // page_eval gives results as JSON text, so the string arrives with its quotes: "complete"
        // and not the bare word.
        ASSERT_TRUE(pump_until(
            [&] { return page_eval(main, "return document.readyState") == "\"complete\""; }));
        // Measured once, before any widget opens: the positions expected below all rest on the
        // main window staying where it is.
        const auto main_geometry = host->outer_geometry("main");
        ASSERT_TRUE(main_geometry);

        // The id in the sticky's arguments must match the one given to sticky_spec, since the
        // window is looked up by that spec's label.
        const struct {
            std::string command;
            std::string args;
            WidgetWindowSpec spec;
        } kinds[] = {
            {"open_timer_widget", "{}", timer_widget_spec()},
            {"open_tasks_widget", "{}", tasks_widget_spec()},
            {"open_habits_widget", "{}", habits_widget_spec()},
            {"open_sticky", "{noteId: 'n1'}", sticky_spec("n1")},
        };
        for (const auto& kind : kinds) {
            const std::string& label = kind.spec.label;
            // The reply is itself JSON text, which page_eval encodes once more; hence the outer
            // quotes and the escaped inner ones.
            EXPECT_EQ(post_command(main, kind.command, kind.args),
                      R"("{\"id\":9000,\"ok\":true,\"value\":null}")")
                << kind.command;
            ASSERT_TRUE(pump_until([&] {
                GtkWindow* w = host->gtk_window(label);
                return w && gtk_widget_get_visible(GTK_WIDGET(w));
            })) << label;
            GtkWindow* window = host->gtk_window(label);
            EXPECT_FALSE(gtk_window_get_decorated(window)) << label;
            // Starting unpinned is what lets the later check show that the click on the pin made
            // the change.
            EXPECT_EQ(host->always_on_top(label).value(), false) << label;

            // Its right edge 40 pixels inside the main window's, 60 pixels below its top.
            const auto expected = widget_position(*main_geometry, host->monitor_rect("main"),
                                                  kind.spec.width, kind.spec.height);
            // With a main window at (100, 50), 1000 wide, a widget 300 wide belongs at x = 100 +
            // 1000 - 40 - 300 = 760 and y = 50 + 60 = 110. The position is polled until it matches
            // exactly; the empty Rect only keeps the failure message from reading a missing
            // geometry.
            ASSERT_TRUE(pump_until([&] {
                const auto at = host->outer_geometry(label);
                return at && at->x == expected.x && at->y == expected.y;
            })) << label
                << " at " << host->outer_geometry(label).value_or(Rect{}).x << ","
                << host->outer_geometry(label).value_or(Rect{}).y << ", expected " << expected.x
                << "," << expected.y;
        }

        // The pin of the timer widget's page keeps its window above the others (the host sets
        // the window's keep-above hint; Xvfb has no window manager to report it back).
        WebKitWebView* timer = host->web_view("timer-widget");
        ASSERT_NE(timer, nullptr);
        const std::string find_pin =
            "return !!document.querySelector('[title=\"Pin on top (float above other apps)\"]')";
        // A visible window may not have drawn its page yet, and clicking before the button exists
        // would throw on a null element.
        ASSERT_TRUE(pump_until([&] { return page_eval(timer, find_pin) == "true"; }));
        page_eval(timer,
                  "document.querySelector('[title=\"Pin on top (float above other apps)\"]')"
                  ".click(); return true;");
        // Asks the host rather than the page, so the click must have travelled through to the
        // window's own state; the button's changed title then shows the page agrees.
        ASSERT_TRUE(pump_until([&] { return host->always_on_top("timer-widget").value(); }));
        EXPECT_EQ(page_eval(timer,
                            "return !!document.querySelector('[title=\"Unpin (let other windows "
                            "cover this)\"]')"),
                  "true");
    });
    EXPECT_EQ(status, 0);
}

}  // namespace

int main(int argc, char** argv) {
    return orvix::test_support::run_gtk_tests(argc, argv);
}
