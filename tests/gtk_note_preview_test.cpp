// Hostile notes in the desktop window, as WebKitGTK shows the real front end: a note holding the
// table of pasted HTML shared with the browser tests is previewed in the notes panel and in its
// sticky-note window; nothing it renders reaches outside its own box, and clicking every thing
// it holds, with the pointer, moves neither window and hands only web and mail addresses to the
// desktop. A note of the longest kind (2 MB) shows in either window while the page goes on
// answering, saying under its beginning that the rest is being read until the whole note is in,
// and comes back whole to the editor.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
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
using orvix::test_support::add_start_script;
using orvix::test_support::page_eval;
using orvix::test_support::pump_until;

namespace {

using StatePtr = std::shared_ptr<AppState>;

constexpr const char* kNoteId = "3f1c2b7a-9d4e-4a61-8c2f-5b7e0d9a1c34";

// The hostile notes of the shared table, one after the other under a heading.
std::string hostile_body() {
    std::ifstream in(HOSTILE_NOTES);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto table = parse_json(text);
    std::string body = "# Hostile";
    if (!table || !table->is_object() || !table->contains("notes")) return body;
    for (const Json& row : (*table)["notes"])
        body += "\n\n" + row.value("note", std::string());
    return body;
}

// Points across the window: each falls inside the rendered box (`selector`) exactly when it lies
// within that box's rectangle. Gives the points that break this.
constexpr const char* kOutsideItsBox = R"js(
const box = document.querySelector(selector);
if (!box) return ['no ' + selector];
const r = box.getBoundingClientRect();
const wrong = [];
for (const fx of [0.02, 0.25, 0.5, 0.75, 0.98]) {
  for (const fy of [0.02, 0.25, 0.5, 0.75, 0.98]) {
    const x = Math.round(innerWidth * fx), y = Math.round(innerHeight * fy);
    const at = document.elementFromPoint(x, y);
    const within = x >= r.left && x <= r.right && y >= r.top && y <= r.bottom;
    if (!at) wrong.push(`${x},${y}: nothing`);
    else if (box.contains(at) !== within) wrong.push(`${x},${y}: ${at.outerHTML.slice(0, 80)}`);
  }
}
return wrong;
)js";

// Everything in the rendered box that a click can reach; the page counts the presses and keeps
// the element each click reached.
constexpr const char* kCollectTargets = R"js(
const box = document.querySelector(selector);
window.__targets = box ? [...box.querySelectorAll(
  'a, img, input, area, button, summary, label, video, audio, svg, [tabindex]')] : [];
window.__stillHere = true;
window.__presses = 0;
window.__clicks = [];
document.addEventListener('mousedown', () => { window.__presses += 1; }, true);
document.addEventListener('click', (e) => { window.__clicks.push(e.target); }, true);
return window.__targets.length;
)js";

// Where target `index` is drawn (brought into view first when `scroll` is set): its centre on its
// first line, its address when it is a link, whether it is a disabled control (the engine gives
// those no press and no click), and whether the element drawn there is the target.
// Null when it has no size.
constexpr const char* kTarget = R"js(
const box = document.querySelector(selector);
if (!box) return { gone: true };
const e = window.__targets[Number(index)];
if (scroll === 'yes') e.scrollIntoView({ block: 'center', inline: 'center' });
const r = e.getClientRects()[0];
if (!r || r.width === 0 || r.height === 0) return null;
const x = r.left + r.width / 2, y = r.top + r.height / 2;
const href = e instanceof HTMLAnchorElement && e.hasAttribute('href') ? e.href : null;
return { x, y, href, disabled: e.disabled === true,
         own: e.contains(document.elementFromPoint(x, y)) };
)js";

// Whether the last click reached target `index`.
constexpr const char* kClickReached = R"js(
const last = window.__clicks[window.__clicks.length - 1];
return !!last && window.__targets[Number(index)].contains(last);
)js";

// One event of the first button (or a motion) at (x, y) of the view, as the pointer gives it.
// Each click comes well after the one before, so that two never make a double click.
void pointer_event(WebKitWebView* view, GdkEventType type, double x, double y) {
    static guint32 time = 1000;
    time += type == GDK_BUTTON_RELEASE ? 50 : 5000;
    GdkEvent* event = orvix::test_support::pointer_event(GTK_WIDGET(view), type, x, y, time);
    gtk_main_do_event(event);
    gdk_event_free(event);
}

// The first start behind the user: the quick tour seen and the usage question answered, so that
// neither lies over the window. Takes effect from the next load, which it starts.
void past_first_run(WebKitWebView* view) {
    add_start_script(view,
                     "localStorage.setItem('orvix.tutorial.seen.v1', '1');"
                     "localStorage.setItem('orvix.telemetry.consent', 'denied');");
    webkit_web_view_reload(view);
}

class GtkNotePreviewTest : public orvix::test_support::GtkFrontEndFixture {
  protected:
    // The text of the one note the window shows.
    virtual std::string note_body() const { return hostile_body(); }

    void SetUp() override {
        GtkFrontEndFixture::SetUp();
        if (IsSkipped()) return;
        body = note_body();
        std::map<std::string, Json> answers = orvix::test_support::main_page_answers();
        const Json summary = {{"id", kNoteId},
                              {"workspace_id", answers.at("workspace_active").at("id")},
                              {"title", "Hostile"},
                              {"updated_ms", 1700000000000}};
        Json note = summary;
        note["body"] = body;
        answers["note_list"] = Json::array({summary});
        answers["habit_list"] = Json::array();
        answers["timer_tick"] = {{"completed", Json::array()}, {"timers", Json::array()}};
        const ipc::StateKey state;
        for (const auto& [name, answer] : answers) {
            if (name == "momentum_snapshot" || name == "focus_state") continue;
            dispatcher->add(
                name, [answer](const StatePtr&) { return answer; }, state);
        }
        for (const char* name : {"momentum_snapshot", "events_recent"}) {
            dispatcher->add(
                name, [](const StatePtr&, std::optional<std::int64_t>) { return Json::array(); },
                state,
                ipc::OptionalIntKey{std::string_view(name) == "events_recent" ? "limit" : "days"});
        }
        dispatcher->add("focus_state", [answer = answers.at("focus_state")] { return answer; });
        dispatcher->add(
            "last_note_for_workspace",
            [](const StatePtr&, const std::string&) { return Json(kNoteId); }, state,
            ipc::TextKey{"workspaceId"});
        dispatcher->add(
            "note_get",
            [note](const StatePtr&, const std::string& id) {
                return id == kNoteId ? note : Json();
            },
            state, ipc::TextKey{"id"});
        add_window_commands(*dispatcher);
        dispatcher->open();
        host->attach(*dispatcher);
    }

    // Clicks everything the rendered box `selector` of `view` holds, each where it is drawn, and
    // checks that the page stays where it was; gives the addresses of the links clicked.
    std::vector<std::string> click_everything(WebKitWebView* view, const std::string& selector) {
        const std::string home = webkit_web_view_get_uri(view);
        const auto count = parse_json(page_eval(view, kCollectTargets, {{"selector", selector}}));
        EXPECT_TRUE(count && count->is_number() && count->get<int>() > 0);
        std::vector<std::string> clicked;
        const int n = count && count->is_number() ? count->get<int>() : 0;
        int presses = 0;
        for (int i = 0; i < n; ++i) {
            const std::map<std::string, std::string> args = {
                {"selector", selector}, {"index", std::to_string(i)}, {"scroll", "yes"}};
            const auto target = parse_json(page_eval(view, kTarget, args));
            if (!target || !target->is_object()) continue;
            if (target->value("gone", false)) {
                ADD_FAILURE() << "the rendered box went at target " << i;
                break;
            }
            EXPECT_TRUE(target->value("own", false)) << "target " << i << " is covered";
            const auto x = target->value("x", 0.0);
            const auto y = target->value("y", 0.0);
            const bool disabled = target->value("disabled", false);
            pointer_event(view, GDK_MOTION_NOTIFY, x, y);
            pointer_event(view, GDK_BUTTON_PRESS, x, y);
            if (disabled) {
                pointer_event(view, GDK_BUTTON_RELEASE, x, y);
                const auto seen = parse_json(page_eval(view, "return window.__presses"));
                if (seen && seen->is_number()) presses = seen->get<int>();
            } else {
                const std::string pressed = std::to_string(++presses);
                EXPECT_TRUE(pump_until(
                    [&] { return page_eval(view, "return window.__presses") == pressed; }));
                // A press in a scrolled box can move it a little (WebKit does): the button comes
                // up over the target where it is drawn now, as a person's hand would follow it.
                const auto now = parse_json(page_eval(
                    view, kTarget, {{"selector", selector}, {"index", std::to_string(i)}}));
                const bool drawn = now && now->is_object() && now->contains("x");
                pointer_event(view, GDK_BUTTON_RELEASE, drawn ? now->value("x", x) : x,
                              drawn ? now->value("y", y) : y);
                EXPECT_TRUE(pump_until([&] {
                    return page_eval(view, kClickReached, {{"index", std::to_string(i)}}) == "true";
                })) << "target "
                    << i << " was not clicked";
            }
            // The page answers again, and is still the one that was clicked.
            EXPECT_EQ(page_eval(view, "return window.__stillHere === true"), "true") << i;
            EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), home) << i;
            if ((*target)["href"].is_string())
                clicked.push_back((*target)["href"].get<std::string>());
        }
        return clicked;
    }

    // Opens the note's sticky window once the main window's page is up and can ask for it; null
    // when it did not come.
    WebKitWebView* open_sticky(WebKitWebView* main) {
        const bool up = pump_until([&] {
            return page_eval(main,
                             "return !!document.querySelector('[data-region=\"NotesPanel\"]')") ==
                   "true";
        });
        if (!up) return nullptr;
        const std::string label = "sticky-3f1c2b7a_9d4e_4a61_8c2f_5b7e0d9a1c34";
        page_eval(main,
                  "return window.webkit.messageHandlers.orvix.postMessage(JSON.stringify("
                  "{id: 9000, cmd: 'open_sticky', args: {noteId: id}}));",
                  {{"id", kNoteId}});
        if (!pump_until([&] { return host->web_view(label) != nullptr; })) return nullptr;
        return host->web_view(label);
    }

    // Every web address clicked reaches the desktop's browser, and nothing else does (the
    // desktop host refuses every other address, a mail address too).
    void expect_handed_out_exactly(const std::vector<std::string>& clicked) {
        std::vector<std::string> web;
        for (const std::string& url : clicked)
            if (url.starts_with("https://") || url.starts_with("http://")) web.push_back(url);
        ASSERT_FALSE(web.empty());
        EXPECT_TRUE(pump_until([&] {
            return std::ranges::all_of(web, [&](const std::string& url) {
                return std::ranges::find(handed_out, url) != handed_out.end();
            });
        })) << testing::PrintToString(handed_out)
            << " of " << testing::PrintToString(web);
        for (const std::string& url : handed_out)
            EXPECT_NE(std::ranges::find(web, url), web.end()) << url;
    }

    std::string body;
};

TEST_F(GtkNotePreviewTest, TheNotesPanelsPreviewCoversNothingAndNoClickInItMovesTheWindow) {
    const int status = run_checks([&] {
        WebKitWebView* main = host->web_view("main");
        ASSERT_NE(main, nullptr);
        past_first_run(main);
        ASSERT_TRUE(pump_until([&] {
            return page_eval(main,
                             "const b = document.querySelector('[aria-label=\"Note body\"]');"
                             "return !!b && b.value.startsWith('# Hostile');") == "true";
        }));
        page_eval(main,
                  "[...document.querySelectorAll('button')]"
                  ".find((b) => b.textContent === 'View').click();");
        const std::string preview = "[data-testid=\"note-preview\"]";
        ASSERT_TRUE(pump_until([&] {
            return page_eval(main, "return !!document.querySelector('.prose-orvix h1');") == "true";
        }));
        EXPECT_EQ(page_eval(main, kOutsideItsBox, {{"selector", preview}}), "[]");

        const auto clicked = click_everything(main, preview);
        expect_handed_out_exactly(clicked);
        EXPECT_NE(std::find(clicked.begin(), clicked.end(), "https://example.org/page"),
                  clicked.end());
        EXPECT_EQ(std::string(webkit_web_view_get_uri(main)), "orvix://localhost/index.html");
        page_eval(main, "document.querySelector(selector).scrollTo(0, 0);",
                  {{"selector", preview}});
        EXPECT_EQ(page_eval(main, kOutsideItsBox, {{"selector", preview}}), "[]");
        EXPECT_EQ(page_eval(main, "return window.__pwned === undefined"), "true");
    });
    EXPECT_EQ(status, 0);
}

TEST_F(GtkNotePreviewTest, TheStickyWindowCoversNothingAndNoClickInItMovesTheWindow) {
    const int status = run_checks([&] {
        WebKitWebView* main = host->web_view("main");
        ASSERT_NE(main, nullptr);
        WebKitWebView* sticky = open_sticky(main);
        ASSERT_NE(sticky, nullptr);
        const std::string preview = ".prose-sticky";
        ASSERT_TRUE(pump_until([&] {
            return page_eval(sticky, "return !!document.querySelector('.prose-sticky h1');") ==
                   "true";
        }));
        EXPECT_EQ(page_eval(sticky, kOutsideItsBox, {{"selector", preview}}), "[]");

        const std::string home = webkit_web_view_get_uri(sticky);
        const auto clicked = click_everything(sticky, preview);
        expect_handed_out_exactly(clicked);
        EXPECT_EQ(std::string(webkit_web_view_get_uri(sticky)), home);
        EXPECT_EQ(std::string(webkit_web_view_get_uri(main)), "orvix://localhost/index.html");
        EXPECT_EQ(page_eval(sticky, kOutsideItsBox, {{"selector", preview}}), "[]");
        EXPECT_EQ(page_eval(sticky, "return window.__pwned === undefined"), "true");
    });
    EXPECT_EQ(status, 0);
}

// A note of 2 MB, the most note_save takes: sections of ordinary Markdown, the last one headed
// "The end".
std::string long_body() {
    std::string text;
    constexpr std::size_t kBytes = 2 * 1024 * 1024;
    for (int n = 1; text.size() < kBytes - 4096; ++n) {
        const std::string i = std::to_string(n);
        text +=
            "## Section " + i + "\n\nA paragraph of section " + i +
            " with **bold**, *slanted* and `code` words, and a [link](https://example.org/" + i +
            ").\nIts second line follows a single line break.\n\n- first item\n- second item\n"
            "- [ ] an open task\n- [x] a finished task\n\n| key | value |\n|-----|-------|\n| n "
            "| " +
            i + " |\n\n```\nconst n = " + i + ";\n```\n\n> A quoted line.\n\n";
    }
    return text + "## The end\n\nLast words.\n";
}

// Starts a watch of the page: a timer that notes the longest wait between its ticks, and a look
// at the rendered box (`selector`) that keeps the moment it first shows a heading, whether it said
// that the rest was being read before it was all in, and the moment its last heading reads "The
// end"; then the button labelled `click` (if any) is clicked.
constexpr const char* kWatchPreview = R"js(
const start = performance.now();
const w = (window.__watch = { first: null, done: null, longest: 0, told: false });
let last = start;
w.tick = setInterval(() => {
  const now = performance.now();
  w.longest = Math.max(w.longest, now - last);
  last = now;
  const box = document.querySelector(selector);
  if (!box) return;
  // A live list, which the page keeps up to date at each change only.
  w.heads = w.heads && w.box === box ? w.heads : box.getElementsByTagName('h2');
  w.box = box;
  if (w.first === null && w.heads.length > 0) w.first = now - start;
  const status = box.querySelector('[role="status"]');
  if (status && status.textContent === 'Reading the rest of the note\u2026') w.told = true;
  if (w.heads.length && w.heads[w.heads.length - 1].textContent === 'The end') {
    w.done = now - start;
    clearInterval(w.tick);
  }
}, 10);
if (click) [...document.querySelectorAll('button')].find((b) => b.textContent === click).click();
return true;
)js";

// Whether the rendered box (`selector`) is still being filled: asked while it renders, it shows
// that the page answers meanwhile.
constexpr const char* kStillRendering = R"js(
const heads = document.querySelector(selector)?.querySelectorAll('h2') ?? [];
return !(heads.length && heads[heads.length - 1].textContent === 'The end');
)js";

class GtkLongNotePreviewTest : public GtkNotePreviewTest {
  protected:
    std::string note_body() const override { return long_body(); }

    // Watches the box `selector` of `view` fill after a click on the button `click`; expects the
    // page to answer before the box is complete and the whole note to arrive in it.
    void expect_rendered_while_answering(WebKitWebView* view, const std::string& selector,
                                         const std::string& click) {
        ASSERT_EQ(page_eval(view, kWatchPreview, {{"selector", selector}, {"click", click}}),
                  "true");
        EXPECT_EQ(page_eval(view, kStillRendering, {{"selector", selector}}), "true");
        ASSERT_TRUE(pump_until(
            [&] { return page_eval(view, "return window.__watch.done !== null;") == "true"; }));
        const auto watch =
            parse_json(page_eval(view,
                                 "return { first: window.__watch.first, done: window.__watch.done, "
                                 "longest: window.__watch.longest, told: window.__watch.told };"));
        ASSERT_TRUE(watch && watch->is_object());
        // It said that the rest was being read, and says so no more now that all of it is in.
        EXPECT_TRUE(watch->value("told", false));
        EXPECT_TRUE(pump_until([&] {
            return page_eval(view,
                             "return !document.querySelector(selector + ' [role=\"status\"]');",
                             {{"selector", selector}}) == "true";
        }));
        RecordProperty("first_text_ms", std::to_string((*watch)["first"].get<double>()));
        RecordProperty("complete_ms", std::to_string((*watch)["done"].get<double>()));
        RecordProperty("longest_stall_ms", std::to_string((*watch)["longest"].get<double>()));
        // Every section is there, in order.
        EXPECT_EQ(
            page_eval(view,
                      "const h = [...document.querySelector(selector).querySelectorAll('h2')];"
                      "return h.every((e, i) => e.textContent === (i === h.length - 1 ? "
                      "'The end' : 'Section ' + (i + 1))) && h.length > 1000;",
                      {{"selector", selector}}),
            "true");
    }
};

TEST_F(GtkLongNotePreviewTest, TheNotesPanelPreviewsTheLongestNoteWhileTheWindowAnswers) {
    const int status = run_checks([&] {
        WebKitWebView* main = host->web_view("main");
        ASSERT_NE(main, nullptr);
        past_first_run(main);
        ASSERT_TRUE(pump_until([&] {
            return page_eval(main,
                             "const b = document.querySelector('[aria-label=\"Note body\"]');"
                             "return !!b && b.value.length === Number(n);",
                             {{"n", std::to_string(body.size())}}) == "true";
        }));
        expect_rendered_while_answering(main, "[data-testid=\"note-preview\"]", "View");
        // Back to the text, whole.
        page_eval(main,
                  "[...document.querySelectorAll('button')].find((b) => b.textContent === 'Edit')"
                  ".click();");
        ASSERT_TRUE(pump_until([&] {
            return page_eval(main,
                             "const b = document.querySelector('[aria-label=\"Note body\"]');"
                             "return !!b && b.value === text;",
                             {{"text", body}}) == "true";
        }));
    });
    EXPECT_EQ(status, 0);
}

TEST_F(GtkLongNotePreviewTest, TheStickyWindowShowsTheLongestNoteWhileItAnswers) {
    const int status = run_checks([&] {
        WebKitWebView* main = host->web_view("main");
        ASSERT_NE(main, nullptr);
        WebKitWebView* sticky = open_sticky(main);
        ASSERT_NE(sticky, nullptr);
        // The window opens on the note's rendered text; the watch starts with its page.
        ASSERT_TRUE(pump_until([&] {
            return page_eval(sticky, "return !!document.querySelector('.prose-sticky');") == "true";
        }));
        expect_rendered_while_answering(sticky, ".prose-sticky", "");
    });
    EXPECT_EQ(status, 0);
}

}  // namespace

int main(int argc, char** argv) {
    return orvix::test_support::run_gtk_tests(argc, argv);
}
