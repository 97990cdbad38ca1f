/*
 * Runs the store's public calls against real SQLite files in temporary directories and compares
 * what they return with what raw SQL, the captured log or the bytes on disk show. The fixture
 * opens and migrates a new database for each of its tests; damage the calls would not produce
 * themselves is written with plain SQL on a pooled connection. The event tests put several readers
 * over the same rows and require them to agree on ids, order and counts. Later tests judge files
 * by header marks and tables before anything opens them for writing, and then drive the connection
 * pool through waiting, sweeping, closing and reopening.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "store/events.hpp"
#include "store/file_header.hpp"
#include "store/queries.hpp"
#include "store/store.hpp"
#include "support/database_files.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

using namespace orvix;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Gives each test a migrated database of its own. The helpers check with EXPECT or ASSERT, and an
// ASSERT inside a helper leaves only that helper, not the test that called it.
class StoreTest : public ::testing::Test {
  protected:
    // A fatal failure in here keeps googletest from running the test body, so the tests may use
    // the store without checking it first.
    void SetUp() override { open(); }

    void open(PoolConfig config = {}) {
        // The old store goes first, so that its connections do not hold the file while the new one
        // opens it.
        store_.reset();
        auto s = open_store(dir_.file("orvix.db"), config);
        ASSERT_TRUE(s) << s.error().display();
        store_ = *s;
        // Opening alone does not create the tables, so the migration belongs to every opening
        // here.
        auto m = migrate(*store_);
        ASSERT_TRUE(m) << m.error().display();
    }

    // Runs raw SQL on a pooled connection, for setting up states the API never produces.
    void sql(const char* text) {
        // The connection goes back to the pool at the end of the call. The text may hold several
        // statements separated by semicolons, which the damage cases rely on.
        auto conn = store_->connection();
        ASSERT_TRUE(conn);
        auto ok = (*conn)->exec(text);
        ASSERT_TRUE(ok) << ok.error().display();
    }

    std::int64_t scalar(const char* text) {
        auto conn = store_->connection();
        EXPECT_TRUE(conn);
        auto stmt = (*conn)->prepare(text);
        EXPECT_TRUE(stmt) << stmt.error().display();
        auto row = stmt->step();
        EXPECT_TRUE(row && *row);
        return *stmt->column_i64(0);
    }

    std::vector<std::string> search_ids(const std::string& query) {
        // The limit of 50 is above the number of notes in the tests that use this helper, so the
        // ids are all the hits, in the order the search gives them.
        auto hits = search_notes(*store_, query, 50);
        EXPECT_TRUE(hits) << hits.error().display();
        std::vector<std::string> ids;
        for (const auto& h : *hits)
            ids.push_back(h.id);
        return ids;
    }

    // Members are destroyed in reverse order, so the store closes its files before this directory
    // is removed. Swapping the two declarations would turn that around.
    test_support::TempDir dir_;
    std::shared_ptr<Store> store_;
};

TEST(StoreErrorTest, EveryVariantDisplaysWithItsPrefix) {
    // One case for each way of making an error. The prefix comes from the kind and the rest is the
    // message as given, so a message with a colon of its own, such as "pool build: x", passes
    // through unchanged.
    const std::pair<StoreError, std::string> cases[] = {
        {StoreError::storage("pool build: x"), "storage: pool build: x"},
        {StoreError::sqlite("database is locked"), "sqlite: database is locked"},
        {StoreError::pool("timed out waiting for connection"),
         "pool: timed out waiting for connection"},
        {StoreError::json("expected value"), "json: expected value"},
        {StoreError::io("No such file or directory"), "io: No such file or directory"},
        {StoreError::not_found("abc"), "not found: abc"},
        {StoreError::invalid("task title required"), "invalid: task title required"},
    };
    for (const auto& [err, text] : cases)
        EXPECT_EQ(err.display(), text);
}

TEST_F(StoreTest, MigrationCreatesTheWholeSchemaAndIsIdempotent) {
    // Lists type and name of what the schema holds, read anew at each call, so that the lists
    // before and after a second migration can be compared.
    auto schema = [&] {
        std::vector<std::string> names;
        auto conn = store_->connection();
        // In LIKE the underscore stands for exactly one character, so 'notes_fts_%' drops the
        // tables FTS5 keeps behind the index but not notes_fts itself, which has nothing after its
        // name. 'sqlite_%' drops SQLite's own tables and automatic indexes.
        auto stmt = (*conn)->prepare(
            "SELECT type || ':' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'"
            " AND name NOT LIKE 'notes_fts_%' ORDER BY name");
        while (*stmt->step())
            names.emplace_back(*stmt->column_text(0));
        return names;
    };
    const auto first = schema();
    // The order is by name and not by type. "note_embeddings" comes before "notes" because the
    // underscore sorts below the letter s.
    EXPECT_THAT(first, ElementsAre("table:events", "index:events_kind_idx", "index:events_ts_idx",
                                   "table:meta", "table:note_embeddings", "table:notes",
                                   "trigger:notes_ad", "trigger:notes_ai", "trigger:notes_au",
                                   "table:notes_fts", "table:snapshots"));
    EXPECT_EQ(scalar("SELECT count(*) FROM snapshots"), 0);

    // A note is saved between the two migrations, so that the second one has something to lose or
    // to index twice. The count of 1 and the search below rule out both.
    ASSERT_TRUE(upsert_note(*store_, "n1", std::nullopt, "Title", "alpha words"));
    ASSERT_TRUE(migrate(*store_));
    EXPECT_EQ(schema(), first);
    EXPECT_EQ(scalar("SELECT count(*) FROM notes_fts"), 1);
    EXPECT_THAT(search_ids("alpha"), ElementsAre("n1"));
}

TEST_F(StoreTest, ConnectionsAreConfigured) {
    // These three are settings of a connection and not of the file, so they hold only if the pool
    // applies them to the connections it opens. The timeout is in milliseconds.
    EXPECT_EQ(scalar("PRAGMA busy_timeout"), 5000);
    EXPECT_EQ(scalar("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(scalar("PRAGMA synchronous"), 1);  // NORMAL
    // The journal mode is answered as text, which the integer helper cannot read.
    auto conn = store_->connection();
    auto stmt = (*conn)->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(*stmt->column_text(0), "wal");
}

TEST_F(StoreTest, MigrationRepairsAFullTextIndexThatDiffersFromTheNotes) {
    struct Case {
        const char* name;
        const char* damage;  // applied after three notes were saved
        std::int64_t indexed_after;
    };
    // Three notes are saved before each damage, so the index then holds 0, 2, 4 or 3 rows. In each
    // case the migration must bring it back to 3, which means removing rows as well as adding
    // them.
    const Case cases[] = {
        {"index emptied", "DELETE FROM notes_fts", 3},
        {"index partly filled", "DELETE FROM notes_fts WHERE id = 'b'", 3},
        {"stale row without note",
         "INSERT INTO notes_fts(id, title, body) VALUES ('zz', 't', 'ghost')", 3},
        {"intact", "SELECT 1", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both tables are emptied by name, since an index left damaged by the case before need not
        // follow the deletion of the notes.
        sql("DELETE FROM notes; DELETE FROM notes_fts;");
        ASSERT_TRUE(upsert_note(*store_, "a", std::nullopt, "A", "apple"));
        ASSERT_TRUE(upsert_note(*store_, "b", std::string("w1"), "B", "banana"));
        ASSERT_TRUE(upsert_note(*store_, "c", std::nullopt, "C", "cherry"));
        sql(c.damage);
        ASSERT_TRUE(migrate(*store_));
        EXPECT_EQ(scalar("SELECT count(*) FROM notes_fts"), c.indexed_after);
        // The count alone would not show that the right text was indexed. Note b is the one the
        // partly filled case removes, and "ghost" occurs only in the row without a note.
        EXPECT_THAT(search_ids("banana"), ElementsAre("b"));
        EXPECT_TRUE(search_ids("ghost").empty());
    }
    // Both empty: nothing to do, nothing found.
    sql("DELETE FROM notes; DELETE FROM notes_fts;");
    // Runs the comparison of index and notes with zero rows on either side.
    ASSERT_TRUE(migrate(*store_));
    EXPECT_EQ(scalar("SELECT count(*) FROM notes_fts"), 0);
}

TEST_F(StoreTest, FullTextIndexFollowsEveryNoteWrite) {
    // The first save gives a workspace and the later one gives none, so the test also shows that
    // saving replaces the workspace instead of keeping the old one.
    ASSERT_TRUE(upsert_note(*store_, "n1", std::string("w1"), "Groceries", "buy oranges"));
    EXPECT_THAT(search_ids("oranges"), ElementsAre("n1"));

    auto before = get_note(*store_, "n1");
    ASSERT_TRUE(before && *before);
    // The time is kept in milliseconds. Without a pause both saves could fall into the same one,
    // and the strict comparison below would fail.
    std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(upsert_note(*store_, "n1", std::nullopt, "Groceries", "buy lemons"));
    // The old word must be gone as well as the new one found: an index that only gained rows would
    // still answer for "oranges".
    EXPECT_TRUE(search_ids("oranges").empty());
    EXPECT_THAT(search_ids("lemons"), ElementsAre("n1"));
    EXPECT_EQ(scalar("SELECT count(*) FROM notes_fts"), 1);
    auto after = get_note(*store_, "n1");
    ASSERT_TRUE(after && *after);
    EXPECT_GT((*after)->updated_ms, (*before)->updated_ms);
    EXPECT_EQ((*after)->workspace_id, "");  // NULL workspace reads as the empty text
    EXPECT_EQ((*after)->body, "buy lemons");

    ASSERT_TRUE(delete_note(*store_, "n1"));
    EXPECT_TRUE(search_ids("lemons").empty());
    EXPECT_EQ(scalar("SELECT count(*) FROM notes_fts"), 0);
    auto gone = get_note(*store_, "n1");
    // Two layers: the call itself succeeded, and the optional inside it is empty. A note that is
    // not there is an answer and not an error.
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
    EXPECT_TRUE(delete_note(*store_, "n1"));  // deleting again is not an error
}

TEST_F(StoreTest, SearchRanksSnippetsAndRejectsBadQueries) {
    // Thirty notes mention "focus"; the later ones mention it more often and rank better.
    for (int i = 0; i < 30; ++i) {
        // Note i repeats the word i + 1 times, so n0 has it once and n29 thirty times, while the
        // text around it stays the same.
        std::string body = "some text about work";
        for (int k = 0; k <= i; ++k)
            body += " focus";
        ASSERT_TRUE(upsert_note(*store_, "n" + std::to_string(i), std::nullopt, "t", body));
    }
    // The limit lies below the thirty matches, so it decides which of them are left out.
    auto hits = search_notes(*store_, "focus", 20);
    ASSERT_TRUE(hits) << hits.error().display();
    ASSERT_EQ(hits->size(), 20u);
    // A smaller rank is a better match, as FTS5 counts it, so the values may only rise from one
    // hit to the next.
    for (std::size_t i = 1; i < hits->size(); ++i)
        EXPECT_LE((*hits)[i - 1].rank, (*hits)[i].rank);
    // The same search with room for every match. Its first twenty ids must be those of the limited
    // search, which shows that the limit is applied after ranking and not to whichever rows are
    // found first.
    auto all = search_notes(*store_, "focus", 100);
    ASSERT_EQ(all->size(), 30u);
    for (std::size_t i = 0; i < 20; ++i)
        EXPECT_EQ((*hits)[i].id, (*all)[i].id);

    // The word looked for is the nineteenth of twenty, far enough from the start that an excerpt
    // around it has to leave words out.
    ASSERT_TRUE(upsert_note(*store_, "long", std::string("w"), "Long",
                            "one two three four five six seven eight nine ten eleven twelve "
                            "thirteen fourteen fifteen sixteen seventeen eighteen needle end"));
    auto one = search_notes(*store_, "needle", 5);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0].workspace_id, "w");
    EXPECT_THAT((*one)[0].snippet, HasSubstr("<mark>needle</mark>"));
    EXPECT_THAT((*one)[0].snippet, HasSubstr("\xE2\x80\xA6"));  // the excerpt was cut

    // An opening quote without its partner is a syntax error in FTS5's query language. It comes
    // back as an error of the call, not as an empty list of hits.
    auto bad = search_notes(*store_, "\"unterminated", 5);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), StoreError::Kind::Sqlite);
}

TEST_F(StoreTest, EmbeddingsFollowTheirNote) {
    // Halves and quarters of this size are exact in a float, from -3.25 up to 380.25 for the last
    // index, so the vector read back can be compared for equality without a tolerance.
    std::vector<float> v768(768);
    for (std::size_t i = 0; i < v768.size(); ++i)
        v768[i] = static_cast<float>(i) * 0.5f - 3.25f;
    ASSERT_TRUE(upsert_note(*store_, "n1", std::string("w1"), "One", "first"));
    ASSERT_TRUE(upsert_note(*store_, "n2", std::nullopt, "Two", "second"));
    ASSERT_TRUE(upsert_embedding(*store_, "n1", "nomic-embed-text", v768));

    // The second argument selects by dimension: asking for 768 finds the vector, asking for 1024
    // further down finds nothing, and neither is an error.
    auto loaded = load_embeddings(*store_, 768);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 1u);
    EXPECT_EQ((*loaded)[0].note_id, "n1");
    EXPECT_EQ((*loaded)[0].title, "One");
    EXPECT_EQ((*loaded)[0].workspace_id, std::optional<std::string>("w1"));
    EXPECT_EQ((*loaded)[0].vector, v768);
    EXPECT_TRUE(load_embeddings(*store_, 1024)->empty());

    // Only n2 is left without a vector. The result carries the body too, which is the text still
    // to be embedded.
    auto missing = notes_missing_embeddings(*store_);
    ASSERT_TRUE(missing);
    ASSERT_EQ(missing->size(), 1u);
    EXPECT_EQ((*missing)[0].id, "n2");
    EXPECT_EQ((*missing)[0].body, "second");

    // A row whose dim disagrees with its blob is never returned.
    sql("UPDATE note_embeddings SET vec = substr(vec, 1, 3068) WHERE note_id = 'n1'");
    // 3068 bytes are 767 floats of four bytes, one fewer than the 768 the row still claims. The
    // row is left out and the call succeeds.
    EXPECT_TRUE(load_embeddings(*store_, 768)->empty());

    // Replacing keeps one row per note; saving the note again keeps its embedding.
    ASSERT_TRUE(upsert_embedding(*store_, "n1", "other", {1.0f, 2.0f}));
    // The new vector has another model name and two values instead of 768, yet it takes the place
    // of the old row: the note alone is the key.
    EXPECT_EQ(scalar("SELECT count(*) FROM note_embeddings"), 1);
    // Saving must update the row in place. Deleting the note takes its vector along, as the check
    // further down shows, so a save that deleted and inserted again could lose it.
    ASSERT_TRUE(upsert_note(*store_, "n1", std::string("w1"), "One", "first, edited"));
    EXPECT_EQ(load_embeddings(*store_, 2)->size(), 1u);

    ASSERT_TRUE(delete_note(*store_, "n1"));
    EXPECT_EQ(scalar("SELECT count(*) FROM note_embeddings"), 0);

    auto orphan = upsert_embedding(*store_, "nope", "m", {1.0f});
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().kind(), StoreError::Kind::Sqlite);
    EXPECT_THAT(orphan.error().display(), HasSubstr("FOREIGN KEY constraint failed"));
}

TEST_F(StoreTest, MetaKeepsTheLastValue) {
    // A key that was never set gives success with an empty optional, so a caller can tell it from
    // a failed read.
    auto none = meta_get(*store_, "audio.volume");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    ASSERT_TRUE(meta_set(*store_, "audio.volume", "0.55"));
    // The second write replaces the first: one row remains, and the value comes back as the text
    // it was given, "1".
    ASSERT_TRUE(meta_set(*store_, "audio.volume", "1"));
    EXPECT_EQ(*meta_get(*store_, "audio.volume"), std::optional<std::string>("1"));
    EXPECT_EQ(scalar("SELECT count(*) FROM meta"), 1);
}

TEST_F(StoreTest, AppendedEventsCarryTheirStoredIdTimeAndSortedPayload) {
    // The keys are added as id, title, workspace_id, len. The stored text below has them as id,
    // len, title, workspace_id, so the order of insertion leaves no trace in the log.
    Json payload = Json::object();
    payload["id"] = "n1";
    payload["title"] = "T";
    payload["workspace_id"] = nullptr;
    payload["len"] = 12;
    auto first = append_event(*store_, "note.saved", payload);
    ASSERT_TRUE(first) << first.error().display();
    // The log of a new database starts at 1. Ids then rise with each append, which is what the
    // readers below use as the order of events.
    EXPECT_EQ(first->id, 1);
    auto second = append_event(*store_, "note.deleted", Json{{"id", "n1"}, {"ratio", 1.0}});
    ASSERT_TRUE(second);
    EXPECT_GT(second->id, first->id);

    // Reads the table directly, so that the stored text is compared and not what a reader makes of
    // it. The number 1.0 must keep its fraction in that text and not become 1.
    auto conn = store_->connection();
    auto stmt = (*conn)->prepare("SELECT ts_ms, payload FROM events ORDER BY id");
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(*stmt->column_i64(0), first->ts_ms);
    EXPECT_EQ(*stmt->column_text(1), R"({"id":"n1","len":12,"title":"T","workspace_id":null})");
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(*stmt->column_text(1), R"({"id":"n1","ratio":1.0})");

    auto replayed = replay_all(*store_);
    ASSERT_TRUE(replayed);
    ASSERT_EQ(replayed->size(), 2u);
    EXPECT_EQ((*replayed)[0].id, first->id);
    EXPECT_EQ((*replayed)[0].ts_ms, first->ts_ms);
    EXPECT_EQ((*replayed)[0].kind, "note.saved");
    // This compares parsed values and not texts, so the null and the number must come back with
    // their types.
    EXPECT_EQ((*replayed)[0].payload, payload);
}

TEST_F(StoreTest, ATransactionCommitsAllItsWritesOrNone) {
    using Writes = std::function<StoreResult<std::int64_t>(Connection&)>;
    // Each body writes a note, a setting and an event on the connection it is given.
    const auto writes = [](std::string id, bool fails_last) -> Writes {
        // The id is captured by value, since the returned function runs after the call that made
        // it has ended and its parameter is gone.
        return [id, fails_last](Connection& conn) -> StoreResult<std::int64_t> {
            std::int64_t updated = 0;
            ORVIX_TRY_ASSIGN(updated, upsert_note(conn, id, std::string("w"), "T", "B"));
            ORVIX_TRY(meta_set(conn, "last_note:w", id));
            // The refusal comes after two writes have gone through, so there is something to take
            // back.
            if (fails_last) return fail(StoreError::invalid("refused"));
            ORVIX_TRY(append_event(conn, "note.saved", Json{{"id", id}}));
            return updated;
        };
    };

    auto failed = in_transaction<std::int64_t>(*store_, writes("n1", true));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "invalid: refused");
    // The other way out of a transaction: the body throws after a write. The exception has to
    // reach the caller unchanged, and the write must still be undone.
    EXPECT_THROW(
        (void)in_transaction<std::int64_t>(*store_,
                                           [&](Connection& conn) -> StoreResult<std::int64_t> {
                                               ORVIX_TRY(meta_set(conn, "k", "v"));
                                               throw std::runtime_error("midway");
                                           }),
        std::runtime_error);
    // The index is counted as well as the notes, since it is filled along with them and has to be
    // rolled back with them.
    EXPECT_EQ(scalar("SELECT count(*) FROM notes"), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM notes_fts"), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM meta"), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM events"), 0);

    // Every connection of the pool is out of its transaction again: the next writes commit.
    for (int i = 0; i < 10; ++i) {
        auto done = in_transaction<std::int64_t>(*store_, writes("n" + std::to_string(i), false));
        ASSERT_TRUE(done) << done.error().display();
        // The value the body returns comes out as the transaction's own result; here it is the
        // time stored with the note.
        EXPECT_EQ(*done, (*get_note(*store_, "n" + std::to_string(i)))->updated_ms);
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM notes"), 10);
    EXPECT_EQ(scalar("SELECT count(*) FROM events"), 10);
    // All ten rounds write the same key, so the last one, n9, is what stays.
    EXPECT_EQ(*meta_get(*store_, "last_note:w"), std::optional<std::string>("n9"));
}

TEST_F(StoreTest, ReplaySkipsUnreadableRowsAndNullsUnparsablePayloads) {
    ASSERT_TRUE(append_event(*store_, "task.created", Json{{"id", "t1"}}));
    sql("INSERT INTO events(ts_ms, kind, payload) VALUES (5, 'task.renamed', 'not json');"
        "INSERT INTO events(ts_ms, kind, payload) VALUES (6, 'task.renamed', '{\"id\":1} x');"
        "INSERT INTO events(ts_ms, kind, payload) VALUES ('soon', 'task.deleted', '{}');"
        "INSERT INTO events(ts_ms, kind, payload) VALUES (7, CAST(X'FF' AS TEXT), '{}');"
        "INSERT INTO events(ts_ms, kind, payload) VALUES (8, 'task.deleted', X'7B7D');");
    ASSERT_TRUE(append_event(*store_, "task.deleted", Json{{"id", "t1"}}));

    // Set up after the rows are in place and before the replay, so it holds the messages of the
    // reader under test.
    log::ScopedLogCapture capture;
    auto events = replay_all(*store_);
    ASSERT_TRUE(events) << events.error().display();
    std::vector<std::int64_t> ids;
    for (const auto& e : *events)
        ids.push_back(e.id);
    // Row 1 and row 7 are sound. Rows 2 and 3 have text that does not parse, the second of them
    // because of what follows a complete document; they are kept with a null payload. Rows 4, 5
    // and 6 cannot be read as the types the columns need and are left out.
    EXPECT_THAT(ids, ElementsAre(1, 2, 3, 7));
    EXPECT_TRUE((*events)[1].payload.is_null());
    EXPECT_TRUE((*events)[2].payload.is_null());

    const auto skipped = capture.with_message("replay_all: skipping malformed row");
    // Rows 4, 5 and 6 in that order, each failing at a different column. 'soon' stays text
    // although the column is declared as an integer, because SQLite converts only text that looks
    // like a number.
    ASSERT_EQ(skipped.size(), 3u);
    EXPECT_EQ(skipped[0].target, "orvix_lib::store");
    EXPECT_EQ(skipped[0].level, log::Level::Warn);
    // The same errors as the checked column readers give.
    EXPECT_EQ(skipped[0].field("err"), "column 1 (ts_ms): expected integer, found text");
    EXPECT_EQ(skipped[1].field("err"), "column 2 (kind): text is not valid UTF-8");
    EXPECT_EQ(skipped[2].field("err"), "column 3 (payload): expected text, found blob");
    // One line for the whole replay, besides those for the single rows.
    const auto summary = capture.with_message("replay_all: completed with skipped rows");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].field("skipped"), "3");

    // The newest-first reader refuses the same damage instead of skipping it.
    auto recent = recent_events(*store_, -1);
    // One unreadable row fails the whole call, even though the sound rows around it could have
    // been returned.
    ASSERT_FALSE(recent);
    EXPECT_EQ(recent.error().kind(), StoreError::Kind::Sqlite);
}

TEST_F(StoreTest, ReplayOfChosenKindsPassesOverTheOthersButCountsThemAsEveryReplayDoes) {
    // Rows 2 and 5 are of a kind nobody asked for: row 2, whose payload is not UTF-8, is
    // reported and skipped like any unreadable row; row 5, whose payload is merely not JSON, is
    // counted. Row 4 is asked for and damaged: reported and skipped.
    sql("INSERT INTO events(ts_ms, kind, payload) VALUES (1, 'task.created', '{\"id\":\"a\"}');"
        "INSERT INTO events(ts_ms, kind, payload) VALUES (2, 'ai.exchange.recorded',"
        " CAST(X'FF' AS TEXT));"
        "INSERT INTO events(ts_ms, kind, payload) VALUES (3, 'note.saved', '{\"id\":\"n\"}');"
        "INSERT INTO events(ts_ms, kind, payload) VALUES (4, 'task.renamed', CAST(X'FF' AS "
        "TEXT));"
        "INSERT INTO events(ts_ms, kind, payload) VALUES (5, 'ai.exchange.recorded', 'x');"
        "INSERT INTO events(ts_ms, kind, payload) VALUES ('6', 'ai.asked', X'7B7D');");

    log::ScopedLogCapture capture;
    std::vector<std::int64_t> seen;
    std::vector<std::string> asked;
    auto count = replay_views(
        *store_,
        [&](std::string_view kind) {
            // Records each question before answering it, so the test sees which rows reach the
            // filter and not only which ones pass it.
            asked.emplace_back(kind);
            return !kind.starts_with("ai.");
        },
        [&](const EventView& ev) { seen.push_back(ev.id); });
    ASSERT_TRUE(count) << count.error().display();
    EXPECT_EQ(*count, 3u);  // rows 1, 3 and 5
    // Row 5 is in the count but not here: the count says how many rows could be read, the callback
    // gets only those of a wanted kind.
    EXPECT_THAT(seen, ElementsAre(1, 3));
    // The filter is asked once for each row, including a kind it has already turned down and rows
    // whose payload turns out to be damaged.
    EXPECT_THAT(asked, ElementsAre("task.created", "ai.exchange.recorded", "note.saved",
                                   "task.renamed", "ai.exchange.recorded", "ai.asked"));
    // Rows 2, 4 and 6. In row 6 the time '6' looks like a number and is stored as an integer, so
    // the error names the blob in the payload and not the time.
    const auto skipped = capture.with_message("replay_all: skipping malformed row");
    ASSERT_EQ(skipped.size(), 3u);
    EXPECT_EQ(skipped[0].field("err"), "column 3 (payload): text is not valid UTF-8");
    EXPECT_EQ(skipped[2].field("err"), "column 3 (payload): expected text, found blob");
    // This second replay logs the same three rows again. It has to come after the messages above
    // were taken out of the capture.
    EXPECT_EQ(*count, replay_all(*store_)->size());
}

TEST_F(StoreTest, AReaderWithACursorReadsEachRowOnce) {
    // Reads on from wherever the cursor stands and returns the ids handed over. The cursor is
    // taken by reference and moved by the call, so one cursor must be passed from read to read.
    const auto read = [&](LogCursor& cursor) {
        std::vector<std::int64_t> ids;
        auto done = read_log(*store_, cursor, nullptr, nullptr,
                             [&](const EventView& ev) { ids.push_back(ev.id); });
        EXPECT_TRUE(done) << done.error().display();
        return ids;
    };
    LogCursor cursor;
    EXPECT_TRUE(read(cursor).empty());
    // An empty log leaves the cursor without a position, which is different from standing at some
    // row.
    EXPECT_EQ(cursor.last_id, std::nullopt);

    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(append_event(*store_, "task.created", Json{{"id", std::to_string(i)}}));
    EXPECT_THAT(read(cursor), ElementsAre(1, 2, 3));
    EXPECT_EQ(cursor.last_id, 3);
    EXPECT_EQ(cursor.events, 3u);

    // An unreadable row is stepped over once, not counted, and not met again.
    sql("INSERT INTO events(ts_ms, kind, payload) VALUES ('later', 'task.created', '{}');");
    EXPECT_TRUE(read(cursor).empty());
    // The position moves past the bad row while the count stays at 3. If it waited at row 3, each
    // later read would meet and report row 4 again.
    EXPECT_EQ(cursor.last_id, 4);
    EXPECT_EQ(cursor.events, 3u);
    ASSERT_TRUE(append_event(*store_, "task.deleted", Json{{"id", "1"}}));
    EXPECT_THAT(read(cursor), ElementsAre(5));
    EXPECT_TRUE(read(cursor).empty());
    EXPECT_EQ(cursor.events, 4u);
    // The reads in steps add up to one full replay: 3 rows, then none, then 1, and the unreadable
    // row is in neither total.
    EXPECT_EQ(cursor.events, replay_all(*store_)->size());
}

TEST_F(StoreTest, NewestEventsOfAKindAreThoseOfTheReplayNewestFirst) {
    // Rows 1, 3, 5 and 7 are exchanges; 5 cannot be read, and row 6 holds the kind's bytes as a
    // blob, which the replay does not read as that kind either.
    sql("INSERT INTO events(ts_ms, kind, payload) VALUES (1, 'ai.exchange.recorded', '{\"n\":1}');"
        "INSERT INTO events(ts_ms, kind, payload) VALUES (2, 'task.created', '{}');"
        "INSERT INTO events(ts_ms, kind, payload) VALUES (3, 'ai.exchange.recorded', 'x');"
        "INSERT INTO events(ts_ms, kind, payload) VALUES (4, 'ai.exchange.recordedx', '{}');"
        "INSERT INTO events(ts_ms, kind, payload) VALUES (5.5, 'ai.exchange.recorded', '{}');"
        "INSERT INTO events(ts_ms, kind, payload) VALUES (6, CAST('ai.exchange.recorded' AS BLOB),"
        " '{}');"
        "INSERT INTO events(ts_ms, kind, payload) VALUES (7, 'ai.exchange.recorded', "
        "'{\"n\":7}');");
    // Collects up to the wanted number of events as id and payload text, newest first.
    const auto newest = [&](std::size_t wanted) {
        std::vector<std::string> seen;
        auto done =
            newest_events_of_kind(*store_, "ai.exchange.recorded", [&](const EventView& ev) {
                seen.push_back(std::to_string(ev.id) + " " + to_json_text(ev.payload.to_json()));
                // Returning false ends the reading. The event is added before the test, so with 2
                // wanted the first answer is 1 < 2, go on, and the second is 2 < 2, stop.
                return seen.size() < wanted;
            });
        EXPECT_TRUE(done) << done.error().display();
        return seen;
    };
    // Row 4 is missing because its kind is longer by one letter, so the match is on the whole name
    // and not on its beginning. Row 5 has a time of 5.5, which is not an integer. Row 3 does not
    // parse and is kept as null.
    EXPECT_THAT(newest(10), ElementsAre("7 {\"n\":7}", "3 null", "1 {\"n\":1}"));
    EXPECT_THAT(newest(2), ElementsAre("7 {\"n\":7}", "3 null"));

    // Asks the plain replay the same question. It runs upwards, so each id is put at the front to
    // turn the order round, and both readers must name the same rows.
    std::vector<std::int64_t> replayed;
    for (const auto& ev : *replay_all(*store_)) {
        if (ev.kind == "ai.exchange.recorded") replayed.insert(replayed.begin(), ev.id);
    }
    EXPECT_THAT(replayed, ElementsAre(7, 3, 1));
}

TEST_F(StoreTest, ReplayWithALookAheadShowsEachEventTwiceBeforeHandingItOverInOrder) {
    // Rows 3 and 5 are passed over (a kind nobody asked for, a damaged payload); the others are
    // handed over with their own texts intact although the statement has long left their rows.
    sql("INSERT INTO events(ts_ms, kind, payload) VALUES (1, 'task.created', '{\"id\":\"a\"}');"
        "INSERT INTO events(ts_ms, kind, payload) VALUES (2, 'note.saved', '{\"id\":\"b\"}');"
        "INSERT INTO events(ts_ms, kind, payload) VALUES (3, 'ai.exchange.recorded', '{}');"
        "INSERT INTO events(ts_ms, kind, payload) VALUES (4, 'task.renamed', 'not json');"
        "INSERT INTO events(ts_ms, kind, payload) VALUES (5, 'task.renamed', CAST(X'FF' AS "
        "TEXT));"
        "INSERT INTO events(ts_ms, kind, payload) VALUES (6, 'timer.started',"
        " '{\"id\":\"c\",\"x\":[1,{\"y\":\"z\"}]}');"
        "INSERT INTO events(ts_ms, kind, payload) VALUES (7, 'habit.logged', '{\"id\":\"d\"}');");

    log::ScopedLogCapture capture;
    std::vector<std::string> calls;
    // Turns a view into a string of its own while the callback runs. The result holds id, time,
    // kind and payload, so text mixed up between held events would show.
    const auto describe = [](const EventView& ev) {
        return std::to_string(ev.id) + " " + std::to_string(ev.ts_ms) + " " + std::string(ev.kind) +
               " " + to_json_text(ev.payload.to_json());
    };
    auto count = replay_views(
        *store_, [](std::string_view kind) { return !kind.starts_with("ai."); },
        [&](const EventView& ev, std::size_t ahead) {
            // The number says how many places lie between this event and the one whose turn comes
            // next: 2 when it has just been read, 1 after one more has been read.
            calls.push_back("ahead " + std::to_string(ahead) + ": " + describe(ev));
        },
        [&](const EventView& ev) { calls.push_back("each: " + describe(ev)); });
    ASSERT_TRUE(count) << count.error().display();
    // Row 3 counts although its kind was turned down; row 5 does not, since its payload could not
    // be read.
    EXPECT_EQ(*count, 6u);
    // Reading row 4 gives three calls: row 4 is shown at distance 2, row 2 at distance 1, and row
    // 1 is handed over. Rows 3 and 5 take no place in this line. When the log ends, rows 6 and 7
    // are handed over without another showing, so row 7 is seen ahead only once, at distance 2.
    // Code that prepares work in the look-ahead cannot count on the call at distance 1.
    EXPECT_THAT(
        calls,
        ElementsAre(
            "ahead 2: 1 1 task.created {\"id\":\"a\"}", "ahead 2: 2 2 note.saved {\"id\":\"b\"}",
            "ahead 1: 1 1 task.created {\"id\":\"a\"}", "ahead 2: 4 4 task.renamed null",
            "ahead 1: 2 2 note.saved {\"id\":\"b\"}", "each: 1 1 task.created {\"id\":\"a\"}",
            "ahead 2: 6 6 timer.started {\"id\":\"c\",\"x\":[1,{\"y\":\"z\"}]}",
            "ahead 1: 4 4 task.renamed null", "each: 2 2 note.saved {\"id\":\"b\"}",
            "ahead 2: 7 7 habit.logged {\"id\":\"d\"}",
            "ahead 1: 6 6 timer.started {\"id\":\"c\",\"x\":[1,{\"y\":\"z\"}]}",
            "each: 4 4 task.renamed null",
            "each: 6 6 timer.started {\"id\":\"c\",\"x\":[1,{\"y\":\"z\"}]}",
            "each: 7 7 habit.logged {\"id\":\"d\"}"));
    EXPECT_EQ(capture.with_message("replay_all: skipping malformed row").size(), 1u);
}

TEST_F(StoreTest, ReplaySkipsPayloadsThatAreNotUtf8WhereverTheBadBytesSit) {
    // Rows 1 and 5 are readable: non-ASCII text inside a string, and valid UTF-8 that is not
    // JSON. Rows 2-4 hold a bad byte inside a string, after a complete document, and alone.
    sql("INSERT INTO events(ts_ms, kind, payload) VALUES (1, 'note.saved', '{\"id\":\"n\","
        "\"title\":\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x9D\"}');"
        "INSERT INTO events(ts_ms, kind, payload) VALUES (2, 'note.saved',"
        " '{\"id\":\"' || CAST(X'C3' AS TEXT) || '\"}');"
        "INSERT INTO events(ts_ms, kind, payload) VALUES (3, 'note.saved',"
        " CAST(X'7B226964223A226E227DFF' AS TEXT));"
        "INSERT INTO events(ts_ms, kind, payload) VALUES (4, 'note.saved', CAST(X'FF' AS TEXT));"
        "INSERT INTO events(ts_ms, kind, payload) VALUES (5, 'note.saved', 'caf\xC3\xA9');");

    log::ScopedLogCapture capture;
    std::vector<std::pair<std::int64_t, std::string>> seen;
    // Called with a single function, the replay has no filter and no look-ahead, and each readable
    // row goes straight to it.
    auto count = replay_views(*store_, [&](const EventView& ev) {
        seen.emplace_back(ev.id, to_json_text(ev.payload.to_json()));
    });
    ASSERT_TRUE(count) << count.error().display();
    EXPECT_EQ(*count, 2u);
    // The accented letter, the currency sign and the four-byte character come back as the same
    // bytes. Row 5 passes the UTF-8 check and only then fails to parse, which gives null and not a
    // skipped row.
    EXPECT_THAT(seen, ElementsAre(std::pair<std::int64_t, std::string>(
                                      1,
                                      "{\"id\":\"n\",\"title\":\"caf\xC3\xA9 \xE2\x82\xAC "
                                      "\xF0\x9F\x93\x9D\"}"),
                                  std::pair<std::int64_t, std::string>(5, "null")));
    const auto skipped = capture.with_message("replay_all: skipping malformed row");
    // The bad bytes of row 3 follow a document that is already complete, so the check has to cover
    // the whole text and not stop where the JSON ends.
    ASSERT_EQ(skipped.size(), 3u);
    for (const auto& entry : skipped)
        EXPECT_THAT(entry.field("err"), HasSubstr("column 3 (payload): text is not valid UTF-8"));

    // A limit of -1 reads the whole log, so the bad rows are certain to be met.
    auto recent = recent_events(*store_, -1);
    ASSERT_FALSE(recent);
    EXPECT_THAT(recent.error().display(), HasSubstr("not valid UTF-8"));
}

TEST_F(StoreTest, RecentEventsAreNewestFirst) {
    for (int i = 1; i <= 10; ++i) {
        ASSERT_TRUE(append_event(*store_, "task.created", Json{{"id", std::to_string(i)}}));
    }
    auto ids = [&](std::int64_t limit) {
        std::vector<std::int64_t> out;
        for (const auto& e : *recent_events(*store_, limit))
            out.push_back(e.id);
        return out;
    };
    // The limit cuts from the newest end: 3 gives 10, 9, 8. Zero gives nothing, and a negative
    // number means no limit, as it does in SQLite.
    EXPECT_THAT(ids(3), ElementsAre(10, 9, 8));
    EXPECT_TRUE(ids(0).empty());
    EXPECT_THAT(ids(-1), ElementsAre(10, 9, 8, 7, 6, 5, 4, 3, 2, 1));
}

TEST_F(StoreTest, ReplayFailsOnADamagedLogInsteadOfEndingEarly) {
    // Enough rows to fill many pages, then scribble over pages in the middle of the file.
    const std::string filler(300, 'x');
    for (int i = 0; i < 3000; ++i) {
        ASSERT_TRUE(
            append_event(*store_, "task.created", Json{{"id", std::to_string(i)}, {"f", filler}}));
    }
    store_.reset();  // the last connection to close checkpoints the WAL into the file

    const std::string path = dir_.file("orvix.db");
    {
        // Opened for reading and writing together, since opening for writing alone would empty the
        // file. The block closes the stream, and so writes the junk out, before the store opens
        // the file again.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(0, std::ios::end);
        const auto size = static_cast<std::streamoff>(f.tellg());
        // 3000 payloads of over 300 bytes come to more than 900,000 bytes, above the 819,200 asked
        // for here. Eight pages in the middle then lie well away from the start of the file, where
        // the header and the schema are.
        ASSERT_GT(size, 200 * 4096);
        const std::string junk(4096 * 8, '\xA5');
        // Rounds the middle down to the start of a page: with a size of 1,000,000 the half is
        // 500,000, the remainder 288, and the writing begins at 499,712.
        f.seekp(size / 2 - (size / 2) % 4096);
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    // Opening still works, as the first page is untouched; the damage shows only once the reading
    // gets there.
    auto reopened = open_store(path);
    ASSERT_TRUE(reopened);
    auto events = replay_all(**reopened);
    ASSERT_FALSE(events) << "replay read " << events->size() << " events";
    EXPECT_EQ(events.error().kind(), StoreError::Kind::Sqlite);

    // With a look-ahead too, and every event read before the damage is still handed over.
    std::vector<std::int64_t> plain;
    // The reference for the two readers below: the events a plain replay hands over before it
    // fails.
    ASSERT_FALSE(replay_views(**reopened, [&](const EventView& ev) { plain.push_back(ev.id); }));
    std::vector<std::int64_t> held;
    auto ahead = replay_views(
        **reopened, nullptr, [](const EventView&, std::size_t) {},
        [&](const EventView& ev) { held.push_back(ev.id); });
    ASSERT_FALSE(ahead);
    EXPECT_EQ(ahead.error().kind(), StoreError::Kind::Sqlite);
    // The look-ahead holds two events back, so more than two must come before the damage, or the
    // case would not show that full places are emptied on failure.
    EXPECT_GT(plain.size(), 2u);
    EXPECT_EQ(held, plain);

    // A reader with a cursor stands after the last of them.
    LogCursor cursor;
    ASSERT_FALSE(read_log(**reopened, cursor, nullptr, nullptr, [](const EventView&) {}));
    EXPECT_EQ(cursor.last_id, plain.back());
    EXPECT_EQ(cursor.events, plain.size());
}

// A refusal in a few words: "" for none, "foreign: " and the reason, "newer: " and the version.
std::string refusal_text(const std::optional<DatabaseRefusal>& refusal) {
    if (!refusal) return "";
    // The two kinds fill different fields: a newer schema gives its number, a foreign database its
    // reason.
    if (refusal->kind == DatabaseRefusal::Kind::Newer) {
        return "newer: " + std::to_string(refusal->version);
    }
    return "foreign: " + refusal->reason;
}

// The marks Orvix writes into a database's header, with the schema version given.
std::string marks(std::int32_t version, std::int32_t id = kApplicationId) {
    // Both values live in the file's header and not in a table, so this text can follow any
    // schema. The version comes first here, while HeaderFields has the application id first.
    return "PRAGMA application_id = " + std::to_string(id) +
           "; PRAGMA user_version = " + std::to_string(version) + ";";
}

// Without marks a database is judged by its tables: the names must be Orvix's, their columns must
// match, and the events table must be there if there are any tables. With marks only the id and
// the version count, so an extra table no longer matters and a newer version is named even if no
// known table is left. Each case also checks that looking at the file changes nothing.
TEST(DatabaseRefusalTest, OrvixsDatabasesOfEveryVersionAreToldFromOtherProgramsAndNewerSchemas) {
    using test_support::LeftAs;
    const std::string first_version = test_support::kFirstVersionSchema;
    const std::string with_work =
        first_version +
        "INSERT INTO events(ts_ms, kind, payload) VALUES (1, 'workspace.created', '{}');"
        "INSERT INTO notes(id, title, body, updated_ms) VALUES ('n', 'Plan', 'text', 1);";
    // The event log alone, as a first start leaves it when it breaks off early. It must pass as
    // Orvix's although the other tables are missing.
    const std::string log_only =
        "CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, ts_ms INTEGER NOT NULL,"
        " kind TEXT NOT NULL, payload TEXT NOT NULL);";
    // The expected text where nothing is refused, named so that the table reads as a verdict.
    const std::string orvixs;
    const std::string their_events =
        "foreign: its table events has the columns x, where Orvix's has id, ts_ms, kind, payload";
    // A GeoPackage's id.
    constexpr std::int32_t kOtherId = 0x47504B47;
    // Each case is either SQL or raw bytes. The same content appears closed, with its changes
    // still in the log, and beside a rollback journal, since the verdict must not depend on how
    // the last program left the file. Text that is no database at all is not refused by this
    // check.
    const struct {
        const char* what;
        std::optional<std::string> sql;  // none: the bytes below are the file
        std::string bytes;
        LeftAs left;
        std::string refusal;
    } cases[] = {
        {"no file", std::nullopt, {}, LeftAs::Wal, orvixs},
        {"an empty file", std::nullopt, "", LeftAs::Wal, orvixs},
        {"a database without tables", "PRAGMA user_version = 1;", {}, LeftAs::Wal, orvixs},
        {"the first version's", with_work, {}, LeftAs::Wal, orvixs},
        {"the first version's, in its log", with_work, {}, LeftAs::WalNotClosed, orvixs},
        {"a first start that broke off after the log", log_only, {}, LeftAs::WalNotClosed, orvixs},
        {"not a database", std::nullopt, "notes, not a database", LeftAs::Wal, orvixs},
        {"another program's events",
         "CREATE TABLE events(x);",
         {},
         LeftAs::RollbackJournal,
         their_events},
        {"another program's events, closed",
         "CREATE TABLE events(x);",
         {},
         LeftAs::Wal,
         their_events},
        {"another program's events, in its log",
         "CREATE TABLE events(x);",
         {},
         LeftAs::WalNotClosed,
         their_events},
        {"other tables only",
         "CREATE TABLE tasks(id, title);",
         {},
         LeftAs::Wal,
         "foreign: it has a table named tasks"},
        {"Orvix's tables and one more",
         with_work + "CREATE TABLE extra(y);",
         {},
         LeftAs::WalNotClosed,
         "foreign: it has a table named extra"},
        {"one of Orvix's names with other columns",
         log_only + "CREATE TABLE notes(id, text);",
         {},
         LeftAs::Wal,
         "foreign: its table notes has the columns id, text, where Orvix's has id, workspace_id, "
         "title, body, updated_ms"},
        {"a view by one of Orvix's names",
         log_only + "CREATE VIEW meta AS SELECT 1 AS k;",
         {},
         LeftAs::Wal,
         "foreign: it has a view named meta"},
        {"a key-value table alone",
         "CREATE TABLE meta(k TEXT PRIMARY KEY, v TEXT NOT NULL);",
         {},
         LeftAs::Wal,
         "foreign: it has no table named events"},
        // Marked: the marks say whose a database is and which schema it holds, whatever its
        // tables are.
        {"marked as Orvix's, with a table the first schema had not",
         with_work + marks(1) + "CREATE TABLE extra(y);",
         {},
         LeftAs::Wal,
         orvixs},
        {"marked as Orvix's, in its log", with_work + marks(1), {}, LeftAs::WalNotClosed, orvixs},
        {"marked by a newer schema", with_work + marks(2), {}, LeftAs::Wal, "newer: 2"},
        {"marked by a newer schema, in its log",
         with_work + marks(2),
         {},
         LeftAs::WalNotClosed,
         "newer: 2"},
        {"marked by a newer schema that renamed every table",
         "CREATE TABLE journal(x);" + marks(7),
         {},
         LeftAs::RollbackJournal,
         "newer: 7"},
        {"marked by another program, with Orvix's tables",
         with_work + marks(0, kOtherId),
         {},
         LeftAs::WalNotClosed,
         "foreign: it carries the application id 0x47504B47, where Orvix's is 0x4F525658"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::TempDir top;
        // A name that means something in an SQLite address.
        const auto dir = top.path() / "data ?mode=rw#%41";
        // In such an address the question mark starts the parameters, the hash ends the name and
        // %41 is read as the letter A. A path put in without escaping would lead to another file.
        std::filesystem::create_directories(dir);
        const auto file = dir / "orvix.db";
        if (c.sql) {
            ASSERT_TRUE(test_support::make_database(dir, *c.sql, c.left));
        } else if (std::string_view(c.what) != "no file") {
            // The empty file comes through here with no bytes to write. It differs from the case
            // without a file, which is told apart by its name alone.
            test_support::write_file(file, c.bytes);
        }
        // Makes sure that the log really was left behind; otherwise the case would repeat the
        // closed one without anyone noticing.
        if (c.left == LeftAs::WalNotClosed) {
            ASSERT_TRUE(std::filesystem::exists(dir / "orvix.db-wal"));
        }
        const auto before = test_support::listing_of(dir);
        EXPECT_EQ(refusal_text(database_refusal(file.string())), c.refusal);
        // Nothing changed, came or went beside it: no log, shared memory or copy.
        EXPECT_EQ(test_support::listing_of(dir), before);
        // The directory must still be alone in its parent. A path cut off at the question mark
        // could have made a file called "data " next to it.
        EXPECT_EQ(test_support::listing_of(top.path()).size(), 1u);
    }
}

// The header's fields as SQLite reads them: from a copy of the database and its log, opened as
// the first connection (so that the log is read from its file, not from shared memory).
HeaderFields fields_by_sqlite(const std::filesystem::path& dir) {
    // SQLite may write to what it opens, so it gets a copy and the files under test keep their
    // state for the comparison.
    test_support::TempDir copy;
    for (const char* name : {"orvix.db", "orvix.db-wal"}) {
        if (std::filesystem::exists(dir / name)) {
            std::filesystem::copy_file(dir / name, copy.path() / name);
        }
    }
    auto conn = Connection::open(copy.file("orvix.db"));
    // No case expects -1, so a copy that cannot be opened or read fails the comparison instead of
    // passing for zero.
    if (!conn) return {-1, -1};
    const auto read = [&](const char* pragma) {
        auto stmt = conn->prepare(pragma);
        return stmt && *stmt->step() ? static_cast<std::int32_t>(*stmt->column_i64(0)) : -1;
    };
    return {read("PRAGMA application_id"), read("PRAGMA user_version")};
}

TEST(HeaderFieldsTest, AreReadFromTheFileAndItsLogAsSQLiteReadsThem) {
    using test_support::LeftAs;
    namespace fs = std::filesystem;
    // Version 1 and id 7, which the expected fields below list the other way round, as {7, 1}. The
    // two numbers differ so that a swap would show.
    const std::string marked = "CREATE TABLE t(x); " + marks(1, 7);
    // Version 1 is written first and then 2, so a reader that misses the last change answers 1 and
    // not 2.
    const std::string raised = marked + "PRAGMA user_version = 2;";
    // The log's last frame: the change of the version, which touches the first page alone.
    const auto last_frame = [](const fs::path& wal, std::function<void(std::string&)> change) {
        // The log is read, changed and written back as a whole; the change works on the end of the
        // string, where the last frame is.
        std::string bytes = test_support::read_file(wal);
        change(bytes);
        test_support::write_file(wal, bytes);
    };
    // A reader of the log must know where it ends. A frame that is cut short or fails its checksum
    // does not count, so the version falls back from 2 to 1. After a restart the log is written
    // from the beginning again, and the frames left behind carry the salt of the earlier round:
    // version 9 is still in the file, but 4 is the answer. A log of plain junk counts as none.
    const struct {
        const char* what;
        std::string sql;  // empty: no database at all
        LeftAs left;
        std::function<void(const fs::path&)> after;  // done to the log
        HeaderFields fields;
    } cases[] = {
        {"no database", "", LeftAs::Wal, {}, {0, 0}},
        {"a database that never had them", "CREATE TABLE t(x);", LeftAs::Wal, {}, {0, 0}},
        {"written into the file", marked, LeftAs::Wal, {}, {7, 1}},
        {"beside a rollback journal", marked, LeftAs::RollbackJournal, {}, {7, 1}},
        {"in the log alone", marked, LeftAs::WalNotClosed, {}, {7, 1}},
        {"changed again in the log", raised, LeftAs::WalNotClosed, {}, {7, 2}},
        {"changed in the log after the file took the rest",
         marked + "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA user_version = 2;",
         LeftAs::WalNotClosed,
         {},
         {7, 2}},
        // Begun again over a log whose older frames, a later version among them, lie behind.
        {"changed in a log begun again",
         marked + "CREATE TABLE u(y); PRAGMA user_version = 9; PRAGMA wal_checkpoint(RESTART);"
                  "PRAGMA user_version = 4;",
         LeftAs::WalNotClosed,
         {},
         {7, 4}},
        {"whose change was cut short in the log",
         raised,
         LeftAs::WalNotClosed,
         [&](const fs::path& wal) {
             last_frame(wal, [](std::string& b) { b.resize(b.size() - 100); });
         },
         {7, 1}},
        {"whose change was damaged in the log",
         raised,
         LeftAs::WalNotClosed,
         [&](const fs::path& wal) {
             last_frame(wal, [](std::string& b) { b[b.size() - 50] ^= 0x5a; });
         },
         {7, 1}},
        {"beside a log that is not one",
         marked,
         LeftAs::Wal,
         [](const fs::path& wal) { test_support::write_file(wal, std::string(4096, 'w')); },
         {7, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::TempDir dir;
        if (!c.sql.empty()) {
            ASSERT_TRUE(test_support::make_database(dir.path(), c.sql, c.left));
        }
        // Most cases have no change to make and leave the function empty, which tests as false.
        if (c.after) c.after(dir.path() / "orvix.db-wal");
        const auto before = test_support::listing_of(dir.path());
        EXPECT_EQ(read_header_fields(dir.file("orvix.db")), c.fields);
        EXPECT_EQ(test_support::listing_of(dir.path()), before);
        if (!c.sql.empty()) {
            // The expected values are checked against SQLite too, so the table cannot agree with
            // the header reader on something SQLite would read differently.
            EXPECT_EQ(fields_by_sqlite(dir.path()), c.fields);
        }
    }
}

// Opening succeeds even for a database that is not to be touched; it is the migration that
// refuses. So the checks after it run on the open store, in the refused cases as well.
TEST(MigrateTest, MarksADatabaseOnceAndNeverWritesOverAnotherMark) {
    using test_support::LeftAs;
    const std::string first_version = test_support::kFirstVersionSchema;
    // Only the event log, with one event in it. The missing tables show later whether the
    // migration went ahead, and the event shows whether the work survived.
    const std::string log_only =
        "CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, ts_ms INTEGER NOT NULL,"
        " kind TEXT NOT NULL, payload TEXT NOT NULL);"
        "INSERT INTO events(ts_ms, kind, payload) VALUES (1, 'workspace.created', '{}');";
    const HeaderFields ours{kApplicationId, kSchemaVersion};
    const struct {
        const char* what;
        std::string sql;  // empty: a new database
        std::string error;
        HeaderFields after;
    } cases[] = {
        {"a new database", "", "", ours},
        {"the first schema's, unmarked", log_only, "", ours},
        {"marked as this schema's", first_version + marks(1), "", ours},
        {"marked by a newer schema",
         log_only + marks(2),
         "storage: the database carries schema version 2, newer than the 1 this version of "
         "Orvix knows; it was left as it is",
         {kApplicationId, 2}},
        {"marked by another program",
         log_only + marks(0, 0x47504B47),
         "storage: the database carries the application id 0x47504B47, not Orvix's; it was left "
         "as it is",
         {0x47504B47, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::TempDir dir;
        if (!c.sql.empty()) {
            ASSERT_TRUE(test_support::make_database(dir.path(), c.sql, LeftAs::Wal));
        }
        auto store = open_store(dir.file("orvix.db"));
        ASSERT_TRUE(store) << store.error().display();
        // In WAL mode a commit goes into this log first, so its size before and after tells
        // whether the migration wrote anything. The file exists by now because the store is open.
        const auto log_before = std::filesystem::file_size(dir.path() / "orvix.db-wal");
        auto migrated = migrate(**store);
        EXPECT_EQ(migrated ? "" : migrated.error().display(), c.error);
        auto conn = (*store)->connection();
        ASSERT_TRUE(conn);
        // Gives -1 where there is no row, which is none of the values expected below.
        const auto scalar = [&](const char* sql) {
            auto stmt = (*conn)->prepare(sql);
            return stmt && *stmt->step() ? *stmt->column_i64(0) : -1;
        };
        EXPECT_EQ(scalar("PRAGMA application_id"), c.after.application_id);
        EXPECT_EQ(scalar("PRAGMA user_version"), c.after.user_version);
        // The work in it stays; a refused database is not written at all, and one that carries
        // the marks already does not get them again.
        if (c.sql.find("INSERT INTO events") != std::string::npos) {
            // Only the cases built on the lone event log have an event. Adding the missing tables
            // or refusing must both leave it there.
            EXPECT_EQ(scalar("SELECT count(*) FROM events"), 1);
        }
        if (!c.error.empty() || c.what == std::string_view("marked as this schema's")) {
            EXPECT_EQ(std::filesystem::file_size(dir.path() / "orvix.db-wal"), log_before);
        }
        if (!c.error.empty()) {
            // Both refused databases start without this table, so finding it would mean that part
            // of the schema was created before the refusal.
            EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_schema WHERE name = 'notes'"), 0);
        }
    }
}

TEST(PoolTest, CheckoutWaitsForAFreeConnectionAndTimesOut) {
    test_support::TempDir dir;
    PoolConfig config;
    config.max_size = 2;
    config.checkout_timeout = 1s;
    auto store = open_store(dir.file("orvix.db"), config);
    ASSERT_TRUE(store);
    // These two take all the pool may hold, so the next checkout has nothing to get and has to
    // wait.
    auto a = (*store)->connection();
    auto b = (*store)->connection();
    ASSERT_TRUE(a && b);

    // Nobody gives a connection back here, so this takes the full second and then fails with an
    // error; the pool does not open a third one.
    auto third = (*store)->connection();
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().display(), "pool: timed out waiting for connection");

    // A connection handed back while a checkout waits is picked up by it.
    std::thread release([&] {
        // The pause lets the main thread start waiting, and it is far shorter than the second a
        // checkout may wait.
        std::this_thread::sleep_for(50ms);
        // Moves the connection into a local variable whose end gives it back to the pool. The main
        // thread must not touch it until the join.
        auto gone = std::move(*a);
    });
    auto waited = (*store)->connection();
    release.join();
    EXPECT_TRUE(waited);
}

TEST(PoolTest, AFileThatCannotBeOpenedFailsTheBuildWithTheReason) {
    test_support::TempDir dir;
    PoolConfig config;
    // Bounds how long the build goes on; the retry delay is far shorter, so a failed opening can
    // be tried again several times before that.
    config.checkout_timeout = 300ms;
    config.retry_delay = 20ms;
    // SQLite creates a missing file but not a missing directory, so each attempt fails in the same
    // way.
    auto store = open_store(dir.file("missing-dir/orvix.db"), config);
    ASSERT_FALSE(store);
    // A failed build is a storage error although the text inside speaks of waiting for a
    // connection. The last part is SQLite's own reason, without which the message would say only
    // that time ran out.
    EXPECT_EQ(store.error().kind(), StoreError::Kind::Storage);
    EXPECT_EQ(
        store.error().display(),
        "storage: pool build: timed out waiting for connection: unable to open database file");
}

TEST(PoolTest, EightConnectionsOpenTogetherOnAFreshFile) {
    // All connections switch a brand-new file to WAL at once; none may fail on the lock.
    for (int round = 0; round < 10; ++round) {
        // A new directory for each round, since the switch to WAL happens only once for a file.
        // Ten rounds give the race more than one chance to show.
        test_support::TempDir dir;
        PoolConfig config;
        config.worker_threads = 8;
        config.checkout_timeout = 10s;
        // A failed open would be retried only after the build gave up.
        config.retry_delay = 60s;
        auto store = open_store(dir.file("orvix.db"), config);
        ASSERT_TRUE(store) << store.error().display();
        // The full number must be there when the opening returns, without a further wait.
        EXPECT_EQ((*store)->pool().size(), 8u);
    }
}

TEST(PoolTest, SweepReplacesIdleConnections) {
    test_support::TempDir dir;
    // Atomic because the test reads it while the pool may be opening connections on threads of its
    // own.
    std::atomic<int> opened{0};
    PoolConfig config;
    config.max_size = 2;
    config.idle_timeout = 30ms;
    config.sweep_interval = 20ms;
    const std::string path = dir.file("orvix.db");
    // The function refers to the counter and the path, so both must be declared before the pool,
    // which is then destroyed first.
    Pool pool(config, [&]() -> Expected<Connection, std::string> {
        ++opened;
        return Connection::open(path);
    });
    ASSERT_TRUE(pool.wait_until_full(5s));
    // Idle connections are closed by the sweep and replaced by new ones.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Six openings are the first two and two full rounds of replacement. Waiting on the count with
    // a deadline keeps the test quick where the sweep is quick and patient on a slow machine.
    while (opened < 6 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(opened.load(), 6);
    // Being swept must not leave the pool short: it fills up to its size again and still hands out
    // connections.
    EXPECT_TRUE(pool.wait_until_full(5s));
    auto conn = pool.checkout();
    EXPECT_TRUE(conn);
}

}  // namespace

namespace {

// Closing the store so that its files can be moved, and opening it again.
TEST(PoolTest, CloseWaitsForConnectionsInUseWritesTheLogAndRefusesCheckouts) {
    test_support::TempDir dir;
    PoolConfig config;
    config.max_size = 3;
    config.checkout_timeout = 10s;
    const std::string path = dir.file("orvix.db");
    auto store = open_store(path, config);
    ASSERT_TRUE(store);
    ASSERT_TRUE(migrate(**store));
    // Gives the write-ahead log something to hold, so that the check on the database file further
    // down has an event to find.
    ASSERT_TRUE(append_event(**store, "test.event", Json{{"n", 1}}));

    // Kept out on purpose, so that closing has to wait while the loop below looks at the pool.
    auto held = (*store)->connection();
    ASSERT_TRUE(held);
    StoreResult<void> closed;
    // Closing blocks until the held connection is back, hence the thread of its own. Its result is
    // read only after the join.
    std::thread closer([&] { closed = (*store)->close(10s); });
    // Once closing has begun, checkouts fail at once instead of waiting.
    for (;;) {
        // The first rounds may come before the closing has begun and get a connection, which goes
        // back at the end of the round. The message shows that the refusal comes from the closing
        // and not from the ten seconds running out.
        auto refused = (*store)->connection();
        if (!refused) {
            EXPECT_EQ(refused.error().display(), "pool: the database is closed for a data reset");
            break;
        }
        std::this_thread::yield();
    }
    { auto returned = std::move(*held); }  // the connection in use comes back
    closer.join();
    ASSERT_TRUE(closed) << closed.error().display();
    EXPECT_EQ((*store)->pool().size(), 0u);
    // The write-ahead log went into the database file: the file alone holds the event.
    std::error_code absent;
    // Asks with an error code instead of an exception, since SQLite may have deleted the log
    // altogether. A missing log and an empty one are both fine.
    const auto wal_size = std::filesystem::file_size(path + "-wal", absent);
    EXPECT_TRUE(absent || wal_size == 0) << wal_size;
    {
        // A second store on the same path reads the event back, which it can do only if the
        // database file has it.
        auto copy = open_store(path);
        ASSERT_TRUE(copy);
        auto events = replay_all(**copy);
        ASSERT_TRUE(events);
        EXPECT_EQ(events->size(), 1u);
    }

    (*store)->reopen();
    // Reopening serves the same store object, so those who hold it can go on using it.
    auto again = (*store)->connection();
    ASSERT_TRUE(again) << again.error().display();
}

TEST(PoolTest, CloseGivesUpWhenAConnectionStaysOutAndTheStoreStaysOpen) {
    test_support::TempDir dir;
    PoolConfig config;
    config.max_size = 2;
    auto store = open_store(dir.file("orvix.db"), config);
    ASSERT_TRUE(store);
    // Stays out to the end of the test, so the closing below cannot succeed however long it waits.
    auto held = (*store)->connection();
    ASSERT_TRUE(held);

    const auto closed = (*store)->close(50ms);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().display(), "pool: the database is still in use");
    // A closing that gives up has to take back its refusal of checkouts. If it did not, one slow
    // user would leave the whole program without its database.
    EXPECT_FALSE((*store)->pool().closed());
    auto other = (*store)->connection();
    EXPECT_TRUE(other) << other.error().display();
}

}  // namespace
