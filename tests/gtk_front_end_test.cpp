// The desktop host showing the real front end, as the build embeds it: the page of the main
// window starts by itself and asks for the start-up state, every one of those calls reaches the
// dispatcher from the window labelled "main", and the page gets the answers. The bodies here
// record each call and answer as the real commands would on a fresh profile.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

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
using testing::ElementsAre;
using testing::IsSupersetOf;

namespace {

using StatePtr = std::shared_ptr<AppState>;

// Keeps, in the page, every request it posts to the host with the reply it gets back.
constexpr const char* kWatchBridge = R"js(
(() => {
  const handler = window.webkit && window.webkit.messageHandlers &&
                  window.webkit.messageHandlers.orvix;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const seen = (window.__bridgeSeen = []);
  handler.postMessage = (text) => {
    const entry = { request: String(text), reply: null };
    seen.push(entry);
    const answer = post(text);
    Promise.resolve(answer).then(
      (reply) => { entry.reply = typeof reply === 'string' ? reply : JSON.stringify(reply); },
      (error) => { entry.reply = 'rejected: ' + String(error); });
    return answer;
  };
})();
)js";

// What the page has seen so far: [request text, reply text or null] for each request.
constexpr const char* kReadSeen =
    "return (window.__bridgeSeen || []).map((e) => [e.request, e.reply]);";

const std::vector<std::string> kMainRegions = {"CommandBar", "Sidebar", "TimerStage", "NotesPanel",
                                               "TimelineBar"};

// A request the page posted, as it reached the host, and the reply the page got.
struct Seen {
    std::string command;
    std::optional<Json> reply;
};

std::vector<Seen> read_seen(WebKitWebView* view) {
    std::vector<Seen> out;
    const auto all = parse_json(page_eval(view, kReadSeen));
    if (!all || !all->is_array()) return out;
    for (const auto& entry : *all) {
        if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string()) continue;
        const auto request = parse_json(entry[0].get<std::string>());
        if (!request || !request->is_object() || !request->contains("cmd")) continue;
        Seen seen{request->value("cmd", std::string()), std::nullopt};
        if (entry[1].is_string()) seen.reply = parse_json(entry[1].get<std::string>());
        out.push_back(std::move(seen));
    }
    return out;
}

class GtkFrontEndTest : public orvix::test_support::GtkFrontEndFixture {
  protected:
    void SetUp() override {
        GtkFrontEndFixture::SetUp();
        if (IsSkipped()) return;
        // The recording bodies take the state key as the real ones do; they never look at it.
        for (const auto& entry : answers) {
            const std::string name = entry.first;
            if (name == "momentum_snapshot" || name == "focus_state") continue;
            dispatcher->add(
                name, [this, name](const StatePtr&) { return record(name); }, ipc::StateKey{});
        }
        dispatcher->add(
            "momentum_snapshot",
            [this](const StatePtr&, std::optional<std::int64_t> days) {
                momentum_days.push_back(days);
                return record("momentum_snapshot");
            },
            ipc::StateKey{}, ipc::OptionalIntKey{"days"});
        dispatcher->add("focus_state", [this] { return record("focus_state"); });
        dispatcher->open();
        host->attach(*dispatcher);
    }

    Json record(const std::string& name) {
        calls.push_back(name);
        return answers.at(name);
    }

    bool all_startup_calls_recorded() const {
        const std::set<std::string> got(calls.begin(), calls.end());
        for (const auto& [name, answer] : answers)
            if (!got.contains(name)) return false;
        return true;
    }

    // Every start-up command has been posted by the page and the page holds its reply.
    bool page_has_every_answer(WebKitWebView* view) {
        std::set<std::string> replied;
        for (const auto& seen : read_seen(view))
            if (seen.reply) replied.insert(seen.command);
        for (const auto& [name, answer] : answers)
            if (!replied.contains(name)) return false;
        return true;
    }

    const std::map<std::string, Json> answers = orvix::test_support::main_page_answers();
    std::vector<std::string> calls;  // bodies run on the UI thread, as the checks do
    std::vector<std::optional<std::int64_t>> momentum_days;
};

TEST_F(GtkFrontEndTest, MainWindowsPageAsksForTheStartUpStateAndGetsTheAnswers) {
    const int status = run_checks([&] {
        WebKitWebView* main = host->web_view("main");
        ASSERT_NE(main, nullptr);
        // The first load: nothing but the page itself makes the calls.
        ASSERT_TRUE(pump_until([&] { return all_startup_calls_recorded(); }))
            << testing::PrintToString(calls);
        EXPECT_EQ(std::string(webkit_web_view_get_uri(main)), "orvix://localhost/index.html");
        EXPECT_EQ(page_eval(main, "return window.__orvixLabel"), "\"main\"");

        // Again, with the page's end of the bridge watched: the calls the dispatcher runs are
        // the ones this window's page posts, and their answers come back to that page.
        add_start_script(main, kWatchBridge);
        calls.clear();
        momentum_days.clear();
        webkit_web_view_reload(main);
        ASSERT_TRUE(pump_until([&] { return page_has_every_answer(main); }))
            << page_eval(main, kReadSeen);
        EXPECT_TRUE(all_startup_calls_recorded()) << testing::PrintToString(calls);
        EXPECT_THAT(momentum_days, ElementsAre(std::optional<std::int64_t>(7)));
        EXPECT_EQ(page_eval(main, "return window.__orvixLabel"), "\"main\"");

        std::map<std::string, std::vector<Json>> replies;
        for (const auto& seen : read_seen(main))
            if (seen.reply) replies[seen.command].push_back(*seen.reply);
        for (const auto& [name, answer] : answers) {
            EXPECT_FALSE(replies[name].empty()) << name;
            for (const Json& reply : replies[name]) {
                EXPECT_EQ(reply.value("ok", false), true) << name << ": " << reply.dump();
                EXPECT_EQ(reply.value("value", Json()), answer) << name << ": " << reply.dump();
            }
        }

        // The answers went into the page's main layout, which shows no error.
        const auto regions =
            parse_json(page_eval(main,
                                 "return [...document.querySelectorAll('[data-region]')]"
                                 ".map((e) => e.getAttribute('data-region'));"));
        ASSERT_TRUE(regions && regions->is_array());
        EXPECT_THAT(regions->get<std::vector<std::string>>(), IsSupersetOf(kMainRegions));
        EXPECT_EQ(page_eval(main, "return document.querySelectorAll('[role=\"alert\"]').length"),
                  "0");

        // The page's icon is there, where the page links it.
        EXPECT_EQ(page_eval(main,
                            "const link = document.querySelector('link[rel=\"icon\"]');"
                            "const reply = await fetch(link ? link.href : '/none');"
                            "return [reply.status, reply.headers.get('content-type')];"),
                  R"([200,"image/png"])");
    });
    EXPECT_EQ(status, 0);
}

// The engine's computed backdrop filter of the element `selector` names, or "missing".
std::string backdrop_of(WebKitWebView* view, const std::string& selector) {
    return page_eval(view, "const el = document.querySelector(" + Json(selector).dump() +
                               "); return el ? getComputedStyle(el).backdropFilter : 'missing';");
}

TEST_F(GtkFrontEndTest, OverlaysAreGlassThatBlursWhatLiesBehindThemAndTheGroundPanelsAreNot) {
    const int status = run_checks([&] {
        WebKitWebView* main = host->web_view("main");
        ASSERT_NE(main, nullptr);
        ASSERT_TRUE(pump_until([&] { return all_startup_calls_recorded(); }));
        // The overlays are loaded once the window has been painted; Ctrl+K opens the palette then.
        ASSERT_TRUE(pump_until([&] {
            return page_eval(main,
                             "return !!document.querySelector('[data-region=\"AskOrvix\"]')") ==
                   "true";
        }));
        page_eval(main,
                  "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'k', ctrlKey: true}));");
        const std::string palette = "[role=\"dialog\"][aria-label=\"Command palette\"]";
        ASSERT_TRUE(pump_until([&] { return backdrop_of(main, palette) != "\"missing\""; }));
        EXPECT_EQ(backdrop_of(main, palette), "\"blur(10px) saturate(1.4)\"");
        for (const char* region : {"CommandBar", "Sidebar", "NotesPanel"}) {
            EXPECT_EQ(backdrop_of(main, std::string("[data-region=\"") + region + "\"]"),
                      "\"none\"")
                << region;
        }
    });
    EXPECT_EQ(status, 0);
}

}  // namespace

int main(int argc, char** argv) {
    return orvix::test_support::run_gtk_tests(argc, argv);
}
