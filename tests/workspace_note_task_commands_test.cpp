/*
 * Drives the workspace, note and task commands through a dispatcher backed by a real database, and
 * checks four things against each other: the JSON reply, the newest event in the log, the rows in
 * the store and the events sent to the host. A fixture starts the state under a fixed clock, so
 * exact timestamps can be compared, and offers short helpers for calling commands and querying the
 * database. Tests move time by hand where list order or timestamps matter. When a test ends, the
 * fixture replays the log, so a command whose event does not describe its effect on the
 * projections fails there even if its reply was right. Two tests without the fixture cover the
 * pure helpers for note titles and search expressions.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "audio/output.hpp"
#include "core/clock.hpp"
#include "core/fields.hpp"
#include "ipc/workspace_note_task_commands.hpp"
#include "state/projection_set.hpp"
#include "store/events.hpp"
#include "store/queries.hpp"
#include "support/dispatch.hpp"
#include "support/fake_host.hpp"
#include "support/state.hpp"
#include "support/temp_dir.hpp"

using namespace orvix;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// 2023-11-14 22:13:20 UTC.
constexpr std::int64_t kStart = 1'700'000'000'000;

// A started state (real database in a directory of the test's own, fake host, fake audio
// output) with the workspace, note and task commands registered. After every test the log is
// replayed into fresh projections, which must list what the live state lists.
class CommandsTest : public ::testing::Test {
  protected:
    // The body starts the state after the members are built, so the clock is already fixed at
    // kStart by then. The environment is set before start_state, so nothing started there can see
    // an earlier URL or model.
    CommandsTest() : data(dir.path() / "data"), host(data), dispatcher(host) {
        // Embedding tasks of saved notes find nothing listening on the loopback discard port.
        ::setenv("ORVIX_OLLAMA_URL", "http://127.0.0.1:9", 1);
        ::unsetenv("ORVIX_OLLAMA_MODEL");
        state = test_support::start_state(host, test_support::fake_audio_options(output));
        // Fatal gtest assertions cannot be used in a constructor, and the lines below dereference
        // the state, so a failed start ends the process.
        if (!state) std::abort();
        ipc::add_workspace_note_task_commands(dispatcher);
        dispatcher.register_state(state);
        dispatcher.open();
        // Copied before a test can activate something else. The dereference requires that a
        // freshly started state has an active workspace.
        default_ws = state->workspaces->with([](auto& w) { return w.active_workspace()->id; });
    }

    // Runs while the members are still alive, before the destructor. Waiting for the host comes
    // first, because an event logged between the replay and the comparisons would make the two
    // sides differ.
    void TearDown() override {
        host.wait_idle();
        ProjectionSet replayed;
        // A failed replay stops here, since comparing half-filled projections would only add
        // misleading failures. The comparisons below use JSON arrays, so the order of the entries
        // has to agree as well as their contents.
        ASSERT_TRUE(replay_views(*state->store, [&](const EventView& ev) { replayed.apply(ev); }));
        EXPECT_EQ(to_json(replayed.workspaces.list_workspaces()),
                  to_json(state->workspaces->with([](auto& w) { return w.list_workspaces(); })));
        EXPECT_EQ(to_json(replayed.workspaces.active_workspace()),
                  to_json(state->workspaces->with([](auto& w) { return w.active_workspace(); })));
        EXPECT_EQ(to_json(replayed.notes.note_list()),
                  to_json(state->notes->with([](auto& n) { return n.note_list(); })));
        EXPECT_EQ(to_json(replayed.tasks.list_tasks()),
                  to_json(state->tasks->with([](auto& t) { return t.list_tasks(); })));
    }

    // The variable belongs to the whole process, so it is removed to keep it from reaching tests
    // that run later.
    ~CommandsTest() override { ::unsetenv("ORVIX_OLLAMA_URL"); }

    // Runs a command that is expected to succeed and hands back its reply. Commands without
    // parameters get an empty object.
    Json ok(const std::string& command, Json args = Json::object()) {
        return test_support::expect_ok(dispatcher, command, std::move(args));
    }
    std::string error(const std::string& command, Json args = Json::object()) {
        return test_support::expect_error(dispatcher, command, std::move(args));
    }

    // Changes the database behind the commands' backs, so no command logs it; tests use it to make
    // the store fail on purpose. A fatal assertion leaves only this helper, and the calling test
    // goes on.
    void sql(const std::string& text) {
        auto conn = state->store->connection();
        ASSERT_TRUE(conn);
        auto done = (*conn)->exec(text.c_str());
        ASSERT_TRUE(done) << done.error().display();
    }

    // Reads the first column of the first row as an integer, so the query must yield at least one
    // row. Non-fatal checks are used because a fatal assertion cannot sit in a function that
    // returns a value.
    std::int64_t scalar(const std::string& text) {
        auto conn = state->store->connection();
        EXPECT_TRUE(conn);
        auto stmt = (*conn)->prepare(text);
        EXPECT_TRUE(stmt) << stmt.error().display();
        auto row = stmt->step();
        EXPECT_TRUE(row && *row);
        return *stmt->column_i64(0);
    }

    // Tests compare this count before and after a call instead of pinning a total, so events
    // logged earlier do not matter.
    std::int64_t event_count() { return scalar("SELECT count(*) FROM events"); }

    // Needs a log that is not empty. Call it right after the command under test, because a later
    // command that logs would take its place.
    Event last_event() { return recent_events(*state->store, 1)->at(0); }

    // The title and body overwrite the same keys in extra, which is for optional fields such as id
    // and workspace_id. The fields are nested under "args", the one parameter that note_save
    // takes.
    Json save(const std::string& title, const std::string& body, Json extra = Json::object()) {
        extra["title"] = title;
        extra["body"] = body;
        return ok("note_save", Json{{"args", extra}});
    }

    Json task(const std::string& title, Json extra = Json::object()) {
        extra["title"] = title;
        return ok("task_create", Json{{"args", extra}});
    }

    // Keeps the order of the reply, so that tests can check the sorting itself.
    std::vector<std::string> task_titles() {
        std::vector<std::string> titles;
        for (const auto& t : ok("task_list"))
            titles.push_back(t["title"].get<std::string>());
        return titles;
    }

    // Members are built from top to bottom and destroyed in reverse. The directory must come
    // first, as the data path and then the host are built from it, and it goes last, after the
    // state that keeps its database there.
    test_support::TempDir dir;
    std::filesystem::path data;
    host::FakeHost host;
    std::shared_ptr<audio::FakeOutput> output = std::make_shared<audio::FakeOutput>();
    // Time moves only when a test calls advance or set. It is declared before the state so that
    // start-up also runs at kStart.
    ScopedFixedClock clock{kStart};
    ipc::Dispatcher dispatcher;
    std::shared_ptr<AppState> state;
    std::string default_ws;
};

// ---- workspaces ---------------------------------------------------------------------------

TEST_F(CommandsTest, WorkspaceCreateTrimsCutsAndDefaultsWithoutActivating) {
    struct Case {
        Json args;
        std::string name;
        std::string color;
    };
    // One character of two bytes in UTF-8. The 81 accents are 162 bytes, and the expected name
    // keeps 80 of them, 160 bytes; a limit counted in bytes would leave just 40.
    const std::string e_acute = "\xC3\xA9";
    std::string accents81, accents80;
    for (int i = 0; i < 81; ++i)
        accents81 += e_acute;
    for (int i = 0; i < 80; ++i)
        accents80 += e_acute;
    // The second name is an em space between plain spaces, so trimming has to know Unicode white
    // space before the fallback name applies. Its colour shows that colours are stored unchecked,
    // and the third case that a null colour counts as absent. The last name sits exactly on the
    // limit and stays whole.
    const std::vector<Case> cases = {
        {Json{{"name", "  Deep work \t"}}, "Deep work", "#7c9cff"},
        {Json{{"name", " \xE2\x80\x83 "}, {"color", "not a colour"}}, "Workspace", "not a colour"},
        {Json{{"name", std::string(81, 'a')}, {"color", nullptr}}, std::string(80, 'a'), "#7c9cff"},
        {Json{{"name", accents81}}, accents80, "#7c9cff"},
        {Json{{"name", std::string(80, 'b')}}, std::string(80, 'b'), "#7c9cff"},
    };
    std::vector<std::string> names = {"Default"};
    for (const auto& c : cases) {
        // Gives each workspace its own creation time, so the expected list, oldest first, does not
        // depend on how ties are broken.
        clock.advance(1000);
        const Json ws = ok("workspace_create", Json{{"args", c.args}});
        EXPECT_EQ(ws["name"], c.name);
        EXPECT_EQ(ws["color"], c.color);
        EXPECT_EQ(ws["created_ms"], now_ms());
        EXPECT_EQ(ws["id"].get<std::string>().size(), 36u);
        const Event ev = last_event();
        EXPECT_EQ(ev.kind, "workspace.created");
        EXPECT_EQ(ev.payload, (Json{{"id", ws["id"]}, {"name", c.name}, {"color", c.color}}));
        names.push_back(c.name);
    }
    std::vector<std::string> listed;
    for (const auto& ws : ok("workspace_list"))
        listed.push_back(ws["name"].get<std::string>());
    EXPECT_EQ(listed, names);
    // Five workspaces have been created by now, and the one from start-up is still active.
    EXPECT_EQ(ok("workspace_active")["id"], default_ws);
    EXPECT_THAT(error("workspace_create", Json{{"args", Json{{"color", "red"}}}}),
                HasSubstr("missing field `name`"));
}

TEST_F(CommandsTest, WorkspaceActivateRecordsAnyIdAndTellsEveryWindow) {
    const std::string id = ok("workspace_create", Json{{"args", {{"name", "Two"}}}})["id"];
    EXPECT_TRUE(ok("workspace_activate", Json{{"id", id}}).is_null());
    EXPECT_EQ(ok("workspace_active")["id"], id);

    // An id that names no workspace is recorded too; then nothing is active.
    EXPECT_TRUE(ok("workspace_activate", Json{{"id", " nowhere"}}).is_null());
    EXPECT_EQ(last_event().payload, (Json{{"id", " nowhere"}}));
    EXPECT_TRUE(ok("workspace_active").is_null());

    const auto before = event_count();
    // Blankness is judged after trimming, including the no-break space in the last case, yet an
    // accepted id is kept untrimmed, as " nowhere" was above.
    for (const char* blank : {"", "  ", "\n\xC2\xA0"}) {
        EXPECT_EQ(error("workspace_activate", Json{{"id", blank}}),
                  "invalid: workspace id required");
    }
    // A missing key fails while the arguments are decoded, with a different message from the one
    // for a blank id. Neither kind of refusal may reach the log.
    EXPECT_EQ(error("workspace_activate"),
              "invalid args `id` for command `workspace_activate`: command workspace_activate "
              "missing required key id");
    EXPECT_EQ(event_count(), before);

    const auto events = host.events();
    // Two calls succeeded and four were refused, so exactly two events show that a refusal tells
    // the windows nothing.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "workspace:activated");
    EXPECT_EQ(events[0].payload_json, "{\"id\":\"" + id + "\"}");
    EXPECT_EQ(events[1].name, "workspace:activated");
    EXPECT_EQ(events[1].payload_json, "{\"id\":\" nowhere\"}");
}

// ---- notes --------------------------------------------------------------------------------

TEST_F(CommandsTest, NoteSaveStoresTheRowTheEventAndTheWorkspacesLastNote) {
    // The title is trimmed but the body is kept byte for byte. The event carries the body's length
    // and not its text: two leading spaces, 14 characters, a space and a newline make the 18
    // expected below.
    const Json note = save("  Plan  ", "  keep my spaces \n");
    const std::string id = note["id"];
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(note, (Json{{"id", id},
                          {"workspace_id", default_ws},
                          {"title", "Plan"},
                          {"body", "  keep my spaces \n"},
                          {"updated_ms", kStart}}));
    EXPECT_EQ(ok("note_get", Json{{"id", id}}), note);
    EXPECT_EQ(ok("last_note_for_workspace", Json{{"workspaceId", default_ws}}), id);
    const Event ev = last_event();
    EXPECT_EQ(ev.kind, "note.saved");
    EXPECT_EQ(ev.payload,
              (Json{{"id", id}, {"title", "Plan"}, {"workspace_id", default_ws}, {"len", 18}}));
    EXPECT_EQ(ok("note_list"), (Json::array({Json{{"id", id},
                                                  {"workspace_id", default_ws},
                                                  {"title", "Plan"},
                                                  {"updated_ms", kStart}}})));

    // The same id replaces the row and the summary; no id makes a new note every time.
    clock.advance(60'000);
    // Saving under a known id with another workspace moves the note, and the last note of the new
    // workspace follows it.
    const Json again = save("Plan v2", "new", Json{{"id", id}, {"workspace_id", "elsewhere"}});
    EXPECT_EQ(again["updated_ms"], kStart + 60'000);
    EXPECT_EQ(ok("note_get", Json{{"id", id}}), again);
    // A millisecond later, so that the list's order does not rest on the ids of a tie.
    clock.advance(1);
    const std::string other = save("Other", "")["id"];
    EXPECT_NE(other, id);
    const Json listed = ok("note_list");
    // Newest first: "Other" was saved at kStart + 60001, one millisecond after "Plan v2".
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["title"], "Other");
    EXPECT_EQ(listed[1]["title"], "Plan v2");
    EXPECT_EQ(listed[1]["workspace_id"], "elsewhere");
    EXPECT_EQ(ok("last_note_for_workspace", Json{{"workspaceId", "elsewhere"}}), id);
    EXPECT_EQ(ok("last_note_for_workspace", Json{{"workspaceId", default_ws}}), other);
    // An unknown workspace or note gives null and not an error.
    EXPECT_TRUE(ok("last_note_for_workspace", Json{{"workspaceId", "never"}}).is_null());
    EXPECT_TRUE(ok("note_get", Json{{"id", "never"}}).is_null());
    EXPECT_TRUE(host.events().empty());
}

TEST_F(CommandsTest, NoteSaveDefaultsTheTitleTheIdAndTheWorkspace) {
    clock.set(kStart + 39'999);  // 22:13:59.999 is still 22:13
    const Json untitled = save(" \t ", "b");
    EXPECT_EQ(untitled["title"], "Untitled 2023-11-14 22:13");

    // A blank id counts as absent.
    for (const char* blank : {"", "   "}) {
        const Json note = save("t", "b", Json{{"id", blank}});
        EXPECT_EQ(note["id"].get<std::string>().size(), 36u) << "[" << blank << "]";
    }
    // A given id is used untrimmed.
    EXPECT_EQ(save("t", "b", Json{{"id", " padded "}})["id"], " padded ");

    // The empty workspace id is a workspace of its own, with the key "last_note:".
    const std::string unfiled = save("t", "b", Json{{"workspace_id", ""}})["id"];
    EXPECT_EQ(ok("note_get", Json{{"id", unfiled}})["workspace_id"], "");
    EXPECT_EQ(ok("last_note_for_workspace", Json{{"workspaceId", ""}}), unfiled);

    // With nothing active and no workspace given, the note has none and no setting is written.
    ok("workspace_activate", Json{{"id", "gone"}});
    const auto settings = scalar("SELECT count(*) FROM meta WHERE k LIKE 'last_note:%'");
    const Json loose = save("loose", "b", Json{{"workspace_id", nullptr}});
    // The reply shows an empty string both for a note without a workspace and for one saved in the
    // workspace "". Only the null in the event and in the row tells them apart, which is why the
    // count of NULL rows is 1 and not 2.
    EXPECT_EQ(loose["workspace_id"], "");
    EXPECT_TRUE(last_event().payload["workspace_id"].is_null());
    EXPECT_EQ(scalar("SELECT count(*) FROM meta WHERE k LIKE 'last_note:%'"), settings);
    EXPECT_EQ(scalar("SELECT count(*) FROM notes WHERE workspace_id IS NULL"), 1);
    // One untitled note, two with blank ids, the padded one, the unfiled one and the loose one.
    EXPECT_EQ(ok("note_list").size(), 6u);
}

TEST(UntitledNoteTitleTest, IsTheUtcMinute) {
    // A time before the epoch gives the epoch's own minute and not 1969-12-31 23:59. The third
    // value is the last millisecond of a leap day, where rounding up would show the first of
    // March.
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "Untitled 1970-01-01 00:00"},
        {-5, "Untitled 1970-01-01 00:00"},
        {951'782'400'000 + 23 * 3'600'000 + 59 * 60'000 + 59'999, "Untitled 2000-02-29 23:59"},
        {253'402'300'799'000, "Untitled 9999-12-31 23:59"},
    };
    for (const auto& [ms, title] : cases)
        EXPECT_EQ(ipc::untitled_note_title(ms), title) << ms;
}

TEST_F(CommandsTest, NoteBodyLimitCountsBytes) {
    // A body of exactly the limit is accepted; one byte more is refused below.
    const std::string at_limit(ipc::kNoteBodyLimit, 'x');
    EXPECT_EQ(save("big", at_limit)["body"].get<std::string>().size(), ipc::kNoteBodyLimit);

    const auto events = event_count();
    const auto notes = scalar("SELECT count(*) FROM notes");
    std::string two_byte;
    // 1,048,577 characters of two bytes are 2,097,154 bytes: about half the limit in characters,
    // but two bytes over it.
    for (int i = 0; i < 1'048'577; ++i)
        two_byte += "\xC3\xA9";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {at_limit + "x", "2097153"},
        {two_byte, "2097154"},
    };
    for (const auto& [body, bytes] : cases) {
        EXPECT_EQ(error("note_save", Json{{"args", {{"title", "t"}, {"body", body}}}}),
                  "invalid: note body too large: " + bytes +
                      " bytes (limit 2097152 bytes ~= 2 MB). Split into separate notes or "
                      "attach as a file.");
    }
    // The size is checked before anything is written, so the refused saves leave neither an event
    // nor a row.
    EXPECT_EQ(event_count(), events);
    EXPECT_EQ(scalar("SELECT count(*) FROM notes"), notes);
}

TEST_F(CommandsTest, NoteDeleteRemovesTheRowAndForgetsOnlyItsOwnLastNote) {
    // The order of these saves matters: the padded note is saved last, so it is the one the
    // workspace remembers.
    const std::string first = save("first", "b")["id"];
    const std::string second = save("second", "b")["id"];
    const std::string padded = save("padded", "b", Json{{"id", " p "}})["id"];
    EXPECT_EQ(ok("last_note_for_workspace", Json{{"workspaceId", default_ws}}), padded);

    // Another note of the workspace: the setting stays.
    EXPECT_TRUE(ok("note_delete", Json{{"id", first}}).is_null());
    EXPECT_TRUE(ok("note_get", Json{{"id", first}}).is_null());
    EXPECT_EQ(ok("last_note_for_workspace", Json{{"workspaceId", default_ws}}), padded);

    // The id is used exactly as given: "p" is not " p ".
    ok("note_delete", Json{{"id", "p"}});
    EXPECT_FALSE(ok("note_get", Json{{"id", " p "}}).is_null());
    ok("note_delete", Json{{"id", " p "}});
    EXPECT_TRUE(ok("note_get", Json{{"id", " p "}}).is_null());
    // Forgetting leaves an empty string, unlike the null of a workspace that never had a last
    // note. The remaining note "second" is not promoted in its place.
    EXPECT_EQ(ok("last_note_for_workspace", Json{{"workspaceId", default_ws}}), "");
    EXPECT_EQ(scalar("SELECT count(*) FROM notes_fts"), 1);

    const auto before = event_count();
    EXPECT_EQ(error("note_delete", Json{{"id", " \t"}}), "invalid: note id required");
    EXPECT_EQ(event_count(), before);

    const Json listed = ok("note_list");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], second);
    EXPECT_EQ(last_event().kind, "note.deleted");
    EXPECT_EQ(last_event().payload, (Json{{"id", " p "}}));

    std::vector<std::string> sent;
    for (const auto& e : host.events()) {
        EXPECT_EQ(e.name, "note:deleted");
        sent.push_back(e.payload_json);
    }
    // The deletion that matched nothing is among the three, while the blank id, which was refused,
    // is not.
    EXPECT_THAT(sent,
                ElementsAre("{\"id\":\"" + first + "\"}", "{\"id\":\"p\"}", "{\"id\":\" p \"}"));
}

TEST(NoteSearchExpressionTest, QuotesEveryTokenAsAPrefixPhrase) {
    // Tokens are split at white space, the ideographic space included, and lose their own
    // quotation marks before being wrapped, so x"y" becomes "xy"*. A token of nothing but quotes
    // stays as an empty phrase. The wrapping turns NOT, OR and brackets into plain words, so a
    // query typed by a user cannot be a syntax error in the full-text search.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {" \t\n\xE3\x80\x80", ""},
        {"alpha", "\"alpha\"*"},
        {"  al \t be\n\nga ", "\"al\"* \"be\"* \"ga\"*"},
        {"say \"hi there\"", "\"say\"* \"hi\"* \"there\"*"},
        {"x\"y\"", "\"xy\"*"},
        {"a \"\" b", "\"a\"* \"\"* \"b\"*"},
        {"caf\xC3\xA9\xE3\x80\x80na\xC3\xAFve", "\"caf\xC3\xA9\"* \"na\xC3\xAFve\"*"},
        {"NOT x OR (y", "\"NOT\"* \"x\"* \"OR\"* \"(y\"*"},
    };
    for (const auto& [query, expression] : cases)
        EXPECT_EQ(ipc::note_search_expression(query), expression) << query;
}

TEST_F(CommandsTest, NoteSearchMatchesPrefixesAndPassesTheLimitOn) {
    for (int i = 0; i < 25; ++i) {
        clock.advance(1);
        // The numbers 0, 5, 10, 15 and 20 get the budget text, which gives 25 meetings of which 5
        // mention a budget.
        save("Meeting " + std::to_string(i), i % 5 == 0 ? "budget review" : "status");
    }
    save("Groceries", "milk and eggs");
    struct Case {
        Json args;
        std::size_t hits;
    };
    // Without a limit, or with null, 20 of the 25 matches come back. Zero gives none, and -1 gives
    // all 25, since SQLite reads a negative LIMIT as no limit. Every token has to match, so "MEET
    // budg" finds 5, and the query with NOT finds none because no note holds a word beginning with
    // "not".
    const std::vector<Case> cases = {
        {Json{{"query", "meet"}}, 20},
        {Json{{"query", "meet"}, {"limit", nullptr}}, 20},
        {Json{{"query", "meet"}, {"limit", 3}}, 3},
        {Json{{"query", "meet"}, {"limit", 0}}, 0},
        {Json{{"query", "meet"}, {"limit", -1}}, 25},
        {Json{{"query", " MEET  budg "}, {"limit", 50}}, 5},
        {Json{{"query", "\"meeting"}, {"limit", 50}}, 25},
        {Json{{"query", "meeting NOT budget) OR"}, {"limit", 50}}, 0},
        {Json{{"query", "egg"}}, 1},
        {Json{{"query", "  "}}, 0},
    };
    for (const auto& c : cases) {
        const Json hits = ok("note_search", c.args);
        EXPECT_EQ(hits.size(), c.hits) << c.args.dump();
    }
    const Json best = ok("note_search", Json{{"query", "milk"}});
    ASSERT_EQ(best.size(), 1u);
    EXPECT_EQ(best[0]["title"], "Groceries");
    EXPECT_EQ(best[0]["workspace_id"], default_ws);
    EXPECT_THAT(best[0]["snippet"].get<std::string>(), HasSubstr("<mark>milk</mark>"));

    // A blank query never reaches the store; any other query reports the store's failure.
    sql("DROP TABLE notes_fts");
    EXPECT_EQ(ok("note_search", Json{{"query", " \t "}}), Json::array());
    EXPECT_THAT(error("note_search", Json{{"query", "milk"}}), HasSubstr("sqlite: "));
    // The index is already gone, yet the message is about the argument: a limit of the wrong type
    // is refused before the search runs.
    EXPECT_EQ(error("note_search", Json{{"query", "milk"}, {"limit", "5"}}),
              "invalid args `limit` for command `note_search`: invalid type: string \"5\", "
              "expected i64");
}

TEST_F(CommandsTest, ANoteRowItsSettingAndItsEventAreWrittenTogether) {
    const std::string kept = save("kept", "body")["id"];
    // Makes each insert into the log fail while the other tables stay writable. Whatever a command
    // wrote to them must then be rolled back with the event.
    sql("CREATE TRIGGER refuse_events BEFORE INSERT ON events"
        " BEGIN SELECT RAISE(ABORT, 'log refused'); END;");
    const auto notes = scalar("SELECT count(*) FROM notes");

    EXPECT_EQ(error("note_save",
                    Json{{"args", {{"title", "new"}, {"body", "b"}, {"workspace_id", "w9"}}}}),
              "sqlite: log refused");
    // The first refused save would have added a note and this one would have overwritten one, so
    // the counts below cover the first and the old title covers the second.
    EXPECT_EQ(error("note_save", Json{{"args", {{"title", "edit"}, {"body", "b"}, {"id", kept}}}}),
              "sqlite: log refused");
    EXPECT_EQ(scalar("SELECT count(*) FROM notes"), notes);
    EXPECT_EQ(scalar("SELECT count(*) FROM notes_fts"), notes);
    EXPECT_EQ(scalar("SELECT count(*) FROM meta WHERE k = 'last_note:w9'"), 0);
    EXPECT_EQ(ok("note_get", Json{{"id", kept}})["title"], "kept");

    // The deletion is undone as a whole: the row, its index row and the setting are back.
    EXPECT_EQ(error("note_delete", Json{{"id", kept}}), "sqlite: log refused");
    EXPECT_EQ(ok("note_get", Json{{"id", kept}})["title"], "kept");
    EXPECT_EQ(scalar("SELECT count(*) FROM notes_fts"), notes);
    EXPECT_EQ(ok("last_note_for_workspace", Json{{"workspaceId", default_ws}}), kept);
    EXPECT_EQ(ok("note_list").size(), 1u);
    // The refused deletion must not be announced, or windows would drop a note that still exists.
    EXPECT_TRUE(host.events().empty());

    // The connections are usable again once the log accepts events.
    sql("DROP TRIGGER refuse_events");
    ok("note_delete", Json{{"id", kept}});
    EXPECT_EQ(ok("last_note_for_workspace", Json{{"workspaceId", default_ws}}), "");
    EXPECT_EQ(save("after", "b", Json{{"workspace_id", "w9"}})["title"], "after");
    EXPECT_EQ(ok("note_list").size(), 1u);
}

// ---- tasks --------------------------------------------------------------------------------

TEST_F(CommandsTest, TaskCreateTrimsTheTitleAndDefaultsTheWorkspace) {
    const Json created = task("  Write report ");
    EXPECT_EQ(created, (Json{{"id", created["id"]},
                             {"workspace_id", default_ws},
                             {"title", "Write report"},
                             {"status", "todo"},
                             {"created_ms", kStart},
                             {"completed_ms", nullptr},
                             {"priority", "med"},
                             {"due_ms", nullptr}}));
    EXPECT_EQ(
        last_event().payload,
        (Json{{"id", created["id"]}, {"title", "Write report"}, {"workspace_id", default_ws}}));
    // An empty workspace id is kept as given and does not fall back to the active one. With
    // nothing active the task's reply shows null, where a note's reply shows an empty string.
    EXPECT_EQ(task("t", Json{{"workspace_id", ""}})["workspace_id"], "");
    ok("workspace_activate", Json{{"id", "gone"}});
    EXPECT_TRUE(task("t")["workspace_id"].is_null());
    EXPECT_TRUE(last_event().payload["workspace_id"].is_null());

    const auto before = event_count();
    // The title is a Unicode line separator between spaces, which trimming reduces to nothing.
    // Creating and renaming share the rule, and both refuse before logging.
    EXPECT_EQ(error("task_create", Json{{"args", {{"title", " \xE2\x80\xA8 "}}}}),
              "invalid: task title required");
    EXPECT_EQ(error("task_rename", Json{{"args", {{"id", created["id"]}, {"title", ""}}}}),
              "invalid: task title required");
    EXPECT_EQ(event_count(), before);
}

TEST_F(CommandsTest, TaskChangesOnAnUnknownIdAreRecordedThenNotFound) {
    struct Case {
        std::string command;
        Json args;
        std::string kind;
    };
    const std::vector<Case> cases = {
        {"task_rename", Json{{"args", {{"id", "ghost"}, {"title", "x"}}}}, "task.renamed"},
        {"task_set_due", Json{{"args", {{"id", "ghost"}, {"due_ms", 5}}}}, "task.due_set"},
        {"task_set_priority", Json{{"args", {{"id", "ghost"}, {"priority", "low"}}}},
         "task.priority_set"},
    };
    // These commands append their event first and look for the task afterwards, so the call fails
    // although the log has grown by one. The replay after the test meets these events too, and
    // must cope with an id it does not know.
    for (const auto& c : cases) {
        const auto before = event_count();
        EXPECT_EQ(error(c.command, c.args), "not found: ghost") << c.command;
        EXPECT_EQ(event_count(), before + 1);
        EXPECT_EQ(last_event().kind, c.kind);
    }
    // Toggling logs nothing for an unknown id: which event it writes, completed or uncompleted,
    // depends on the task's current status. Deleting does log, and reports success.
    const auto before = event_count();
    EXPECT_EQ(error("task_toggle", Json{{"id", "ghost"}}), "not found: ghost");
    EXPECT_EQ(event_count(), before);
    EXPECT_TRUE(ok("task_delete", Json{{"id", "ghost"}}).is_null());
    EXPECT_EQ(event_count(), before + 1);
    EXPECT_EQ(last_event().payload, (Json{{"id", "ghost"}}));
}

TEST_F(CommandsTest, TaskEditsComeBackAsTheProjectionHoldsThem) {
    const std::string id = task("task")["id"];
    clock.advance(500);
    Json t = ok("task_toggle", Json{{"id", id}});
    EXPECT_EQ(t["status"], "done");
    EXPECT_EQ(t["completed_ms"], kStart + 500);
    EXPECT_EQ(last_event().kind, "task.completed");
    // The second toggle clears the completion time as well as the status.
    t = ok("task_toggle", Json{{"id", id}});
    EXPECT_EQ(t["status"], "todo");
    EXPECT_TRUE(t["completed_ms"].is_null());
    EXPECT_EQ(last_event().kind, "task.uncompleted");

    EXPECT_EQ(ok("task_rename", Json{{"args", {{"id", id}, {"title", "  renamed "}}}})["title"],
              "renamed");
    // A negative due time is accepted and stored unchanged.
    EXPECT_EQ(ok("task_set_due", Json{{"args", {{"id", id}, {"due_ms", -7}}}})["due_ms"], -7);
    EXPECT_EQ(last_event().payload, (Json{{"id", id}, {"due_ms", -7}}));
    // Leaving due_ms out clears the date and does not keep the old one. The event says so with an
    // explicit null.
    EXPECT_TRUE(ok("task_set_due", Json{{"args", {{"id", id}}}})["due_ms"].is_null());
    EXPECT_TRUE(last_event().payload["due_ms"].is_null());
    for (const char* priority : {"high", "low", "med"}) {
        EXPECT_EQ(ok("task_set_priority",
                     Json{{"args", {{"id", id}, {"priority", priority}}}})["priority"],
                  priority);
        EXPECT_EQ(last_event().payload, (Json{{"id", id}, {"priority", priority}}));
    }
    // An unknown priority fails while the arguments are decoded, so the message names the
    // parameter.
    EXPECT_THAT(error("task_set_priority", Json{{"args", {{"id", id}, {"priority", "urgent"}}}}),
                HasSubstr("invalid args `args` for command `task_set_priority`"));
    ok("task_delete", Json{{"id", id}});
    EXPECT_EQ(ok("task_list"), Json::array());
}

TEST_F(CommandsTest, TaskListOrdersByPriorityThenGivenOrderThenNewestThenDone) {
    std::map<std::string, std::string> ids;
    // Created a second apart, so that without priorities or a given order the newest comes first.
    for (const char* title : {"a", "b", "c", "d"}) {
        clock.advance(1000);
        ids[title] = task(title)["id"];
    }
    EXPECT_THAT(task_titles(), ElementsAre("d", "c", "b", "a"));

    ok("task_set_priority", Json{{"args", {{"id", ids["a"]}, {"priority", "high"}}}});
    EXPECT_THAT(task_titles(), ElementsAre("a", "d", "c", "b"));

    // The order of the active workspace; unknown and repeated ids are kept as given.
    const Json reordered =
        ok("task_reorder", Json{{"args", {{"ordered_ids", {"b", ids["b"], ids["c"], ids["b"]}}}}});
    EXPECT_EQ(last_event().payload, (Json{{"workspace_id", default_ws},
                                          {"ordered_ids", {"b", ids["b"], ids["c"], ids["b"]}}}));
    std::vector<std::string> titles;
    for (const auto& t : reordered)
        titles.push_back(t["title"]);
    // High priority keeps "a" on top. Below it "b" stands at index 1 of the given order and "c" at
    // index 2, so the first place of a repeated id counts; its second place, 3, would put "b"
    // after "c". "d" is not in the order and follows the tasks that are.
    EXPECT_THAT(titles, ElementsAre("a", "b", "c", "d"));

    // An order given for another workspace does not touch these tasks.
    ok("task_reorder", Json{{"args", {{"ordered_ids", {ids["d"]}}, {"workspace_id", "other"}}}});
    EXPECT_THAT(task_titles(), ElementsAre("a", "b", "c", "d"));

    clock.advance(1000);
    ok("task_toggle", Json{{"id", ids["c"]}});
    clock.advance(1000);
    ok("task_toggle", Json{{"id", ids["a"]}});
    // Being done outweighs priority: "a" is still high but drops below the open tasks "b" and "d".
    EXPECT_THAT(task_titles(), ElementsAre("b", "d", "a", "c"));

    // An empty list clears the order; the whole list comes back.
    EXPECT_EQ(ok("task_reorder", Json{{"args", {{"ordered_ids", Json::array()}}}}).size(), 4u);
    // With the order cleared, the open tasks are newest first again, so "d" moves ahead of "b".
    // The done tasks stay at the end.
    EXPECT_THAT(task_titles(), ElementsAre("d", "b", "a", "c"));
}

}  // namespace
