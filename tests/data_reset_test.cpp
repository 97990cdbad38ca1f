/*
 * Checks how a data reset moves the database files into a backup folder, and how the
 * reset_all_data command behaves around that move. The first tests call the file-moving functions
 * directly in a temporary folder, with a renamer that fails for chosen files. The fixture tests
 * then start the whole application state on a fake host and send commands through the dispatcher,
 * so the command's order can be observed: pages are flushed, files are moved, and a restart is
 * scheduled. Results are read back from disk, by opening the backed-up database separately, as
 * well as from answers, logs and the host's record of calls.
 */
#include "ipc/data_reset.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/output.hpp"
#include "core/clock.hpp"
#include "core/fatal.hpp"
#include "core/log.hpp"
#include "ipc/workspace_note_task_commands.hpp"
#include "store/events.hpp"
#include "store/queries.hpp"
#include "support/dispatch.hpp"
#include "support/fake_host.hpp"
#include "support/fatal_reports.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

using namespace orvix;
using namespace orvix::test_support;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// In milliseconds, while backup folders are named in whole seconds: 1'700'000'000'000 becomes
// backup-1700000000, the name the command tests expect.
constexpr std::int64_t kStart = 1'700'000'000'000;

// The names in a directory, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
    // The set does the sorting, since directory iteration has no promised order. With the error
    // code overload, a folder that cannot be read gives an empty list instead of an exception.
    std::set<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(dir, ignored))
        names.insert(entry.path().filename().string());
    return {names.begin(), names.end()};
}

// ---- moving the files ---------------------------------------------------------------------

// A renamer that fails for the listed sources (by file name) and renames everything else.
ipc::Renamer failing_for(std::set<std::string> from_names, std::set<std::string> back_names = {}) {
    // The sets are captured by value because the renamer outlives this call.
    return [from_names, back_names](const fs::path& from, const fs::path& to) -> std::error_code {
        const std::string name = from.filename().string();
        // The direction is told from the destination's folder: data/backup-1/orvix.db has the
        // parent backup-1, so it is a move out, while data/orvix.db is a return. rfind with
        // position 0 matches only at the start of the name.
        const bool putting_back = to.parent_path().filename().string().rfind("backup-", 0) != 0;
        if ((putting_back ? back_names : from_names).count(name)) {
            return std::make_error_code(std::errc::device_or_resource_busy);
        }
        return ipc::rename_file(from, to);
    };
}

// The labels take the files to move in the order database, -wal, -shm, which is why a failing -shm
// is the last move and has two files to bring back.
TEST(MoveDatabaseFilesTest, MovesWhatIsPresentOrNothingAtAll) {
    // Already in sorted order (-shm before -wal), so the same list can be compared directly with
    // what names_in returns.
    const std::vector<std::string> all = {"orvix.db", "orvix.db-shm", "orvix.db-wal"};
    const struct {
        const char* what;
        std::vector<std::string> present;
        std::set<std::string> fail;
        std::vector<std::string> in_backup;  // afterwards, sorted
    } cases[] = {
        {"no file", {}, {}, {}},
        {"the database alone", {"orvix.db"}, {}, {"orvix.db"}},
        {"database and log", {"orvix.db", "orvix.db-wal"}, {}, {"orvix.db", "orvix.db-wal"}},
        {"all three", all, {}, all},
        {"a companion without the database", {"orvix.db-shm"}, {}, {"orvix.db-shm"}},
        {"the first move fails", all, {"orvix.db"}, {}},
        {"the last move fails: the others come back", all, {"orvix.db-shm"}, {}},
        {"the middle move fails", all, {"orvix.db-wal"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path data = dir.path() / "data";
        const fs::path backup = data / "backup-1";
        fs::create_directories(backup);
        for (const auto& name : c.present)
            write_file(data / name, "contents of " + name);

        const auto outcome = ipc::move_database_files(data, backup, failing_for(c.fail));
        // Each failing name in the table is also present, so an error is due exactly when the set
        // is not empty. It holds at most one name, which makes begin() below the file that failed.
        EXPECT_EQ(outcome.error.has_value(), !c.fail.empty());
        if (outcome.error) {
            EXPECT_THAT(*outcome.error, HasSubstr("moving " + *c.fail.begin() + " failed ("));
        }
        // The renamer was given no names to refuse on the way back, so every return succeeds.
        EXPECT_THAT(outcome.stranded, IsEmpty());
        EXPECT_EQ(names_in(backup), c.in_backup);
        // Every file is whole, in the backup or where it was.
        for (const auto& name : c.present) {
            // An empty backup means that nothing was there to move or that the moves were undone;
            // either way the present files belong in the data folder.
            const fs::path where = c.in_backup.empty() ? data / name : backup / name;
            EXPECT_EQ(read_file(where), "contents of " + name) << name;
        }
    }
}

TEST(MoveDatabaseFilesTest, ReportsFilesThatCouldNotBePutBack) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    const fs::path backup = data / "backup-1";
    fs::create_directories(backup);
    for (const char* name : ipc::kDatabaseFiles)
        write_file(data / name, name);

    // The failure of -shm starts the return of the other two, and orvix.db is then refused as
    // well. It stays in the backup and is reported as stranded, while -wal must still get back to
    // the data folder.
    const auto outcome =
        ipc::move_database_files(data, backup, failing_for({"orvix.db-shm"}, {"orvix.db"}));
    ASSERT_TRUE(outcome.error);
    EXPECT_THAT(outcome.stranded, ElementsAre("orvix.db"));
    EXPECT_THAT(names_in(backup), ElementsAre("orvix.db"));
    EXPECT_TRUE(fs::exists(data / "orvix.db-wal"));
}

TEST(BackupDirTest, NeverReusesAName) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    const auto first = ipc::create_backup_dir(data, 1700000000);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->filename(), "backup-1700000000");
    write_file(*first / "orvix.db", "first backup");

    const auto second = ipc::create_backup_dir(data, 1700000000);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->filename(), "backup-1700000000-2");
    write_file(data / "backup-1700000000-3", "a file in the way");
    // A plain file holding the -3 name counts as taken too, so the search goes on to -4.
    const auto fourth = ipc::create_backup_dir(data, 1700000000);
    ASSERT_TRUE(fourth);
    EXPECT_EQ(fourth->filename(), "backup-1700000000-4");
    EXPECT_EQ(read_file(*first / "orvix.db"), "first backup");
    EXPECT_THAT(names_in(*second), IsEmpty());

    // A data directory that cannot be made.
    write_file(dir.path() / "plain-file", "");
    // The parent here is a regular file, so no folder can be created beneath it and the result
    // holds an error.
    const auto refused = ipc::create_backup_dir(dir.path() / "plain-file" / "data", 1);
    EXPECT_FALSE(refused);
}

// ---- the command --------------------------------------------------------------------------

class DataResetTest : public ::testing::Test {
  protected:
    DataResetTest() : clock(kStart), data(dir.path() / "data"), host(data), dispatcher(host) {}

    // Tests call this first, passing their own renamer if the move should fail. Commands are added
    // and the state registered before the dispatcher is opened.
    void start(ipc::DataResetOptions options = {}) {
        ::setenv("ORVIX_OLLAMA_URL", "http://127.0.0.1:9", 1);  // embeddings find nothing there
        InitOptions init;
        init.audio.make_backend = [] {
            return std::make_unique<audio::FakeBackend>(std::make_shared<audio::FakeOutput>());
        };
        auto started = init_state(host, init);
        ASSERT_TRUE(started) << started.error().display();
        state = *started;
        ipc::add_workspace_note_task_commands(dispatcher);
        ipc::add_data_reset_command(dispatcher, std::move(options));
        dispatcher.register_state(state);
        dispatcher.open();
    }

    // Work still queued on the host is finished before the members it may use are destroyed.
    void TearDown() override { host.wait_idle(); }

    // A command nobody handles fails the test here, and the default Answer lets the caller go on
    // without reading an empty optional.
    Answer run(const std::string& command, Json args = Json::object()) {
        auto answer = call(dispatcher, command, std::move(args));
        EXPECT_TRUE(answer) << command << " is not handled";
        return answer.value_or(Answer{});
    }

    Answer save_note(const std::string& title) {
        return run("note_save", Json{{"args", {{"title", title}, {"body", "text of " + title}}}});
    }

    // The titles of the notes in a database file, opened on its own.
    static std::vector<std::string> titles_in(const fs::path& db) {
        auto store = open_store(db.string());
        EXPECT_TRUE(store);
        if (!store) return {};
        auto q = query(**store, "SELECT title FROM notes ORDER BY title");
        EXPECT_TRUE(q);
        std::vector<std::string> titles;
        for (;;) {
            auto row = q ? q->stmt.step() : StoreResult<bool>(false);
            if (!row || !*row) break;
            titles.push_back(*q->stmt.column_string(0));
        }
        return titles;
    }

    // Returns -1 on failure, which no real count can equal.
    static std::int64_t events_in(const fs::path& db) {
        auto store = open_store(db.string());
        EXPECT_TRUE(store);
        if (!store) return -1;
        auto events = replay_all(**store);
        return events ? static_cast<std::int64_t>(events->size()) : -1;
    }

    // Order matters: the constructor builds data from dir, host from data and dispatcher from
    // host. Destruction runs backwards, so the temporary folder goes last.
    TempDir dir;
    ScopedFixedClock clock;
    fs::path data;
    host::FakeHost host;
    ipc::Dispatcher dispatcher;
    std::shared_ptr<AppState> state;
};

TEST_F(DataResetTest, BacksUpEverythingThePagesSavedAndRestarts) {
    start();
    ASSERT_TRUE(save_note("kept").ok);
    // A page still holding an edit saves it when asked to flush.
    host.on_flush([&] { EXPECT_TRUE(save_note("typed just before the reset").ok); });
    // Counted before the reset, so the note saved during the flush makes exactly one event more in
    // the backup.
    const auto events_before = *replay_all(*state->store);

    log::ScopedLogCapture logs;
    const auto answer = run("reset_all_data");
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, "null");

    const fs::path backup = data / "backup-1700000000";
    EXPECT_THAT(names_in(data), ElementsAre("backup-1700000000"));
    EXPECT_THAT(names_in(backup), ElementsAre("orvix.db"));  // the log was written into it
    EXPECT_THAT(titles_in(backup / "orvix.db"), ElementsAre("kept", "typed just before the reset"));
    EXPECT_EQ(events_in(backup / "orvix.db"), static_cast<std::int64_t>(events_before.size()) + 1);

    const auto wipe = logs.with_message("reset_all_data: user requested wipe");
    ASSERT_EQ(wipe.size(), 1u);
    EXPECT_EQ(wipe[0].level, log::Level::Warn);
    EXPECT_EQ(wipe[0].target, "orvix_lib::ipc");
    EXPECT_EQ(wipe[0].field("path"), data.string());
    const auto backed_up = logs.with_message("data backed up before reset");
    ASSERT_EQ(backed_up.size(), 1u);
    EXPECT_EQ(backed_up[0].field("backup"), backup.string());

    // Until the restart nothing reaches the moved database, and no new one is made.
    const auto late = run("note_get", Json{{"id", "any"}});
    EXPECT_FALSE(late.ok);
    EXPECT_EQ(failure_text(late), "pool: the database is closed for a data reset");
    EXPECT_FALSE(fs::exists(data / "orvix.db"));

    host.wait_idle();
    EXPECT_EQ(host.restarts(), 1);
    const auto calls = host.calls();
    const auto flushed = std::find(calls.begin(), calls.end(), "flush_pages");
    const auto delayed = std::find(calls.begin(), calls.end(), "spawn_after 200");
    // If either call were absent its iterator would be end(), and one of the two comparisons would
    // fail; so this proves presence as well as order.
    EXPECT_TRUE(flushed < delayed && delayed < calls.end());
}

TEST_F(DataResetTest, AFailedMoveChangesNothingAndDoesNotRestart) {
    start(ipc::DataResetOptions{failing_for({"orvix.db"})});
    ASSERT_TRUE(save_note("kept").ok);

    const auto answer = run("reset_all_data");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(failure_text(answer),
              "invalid: reset_all_data: moving orvix.db failed (" +
                  std::make_error_code(std::errc::device_or_resource_busy).message() +
                  "); nothing was changed");
    EXPECT_THAT(names_in(data), ::testing::Contains("orvix.db"));
    for (const auto& name : names_in(data))
        EXPECT_FALSE(name.starts_with("backup-")) << "an empty backup directory was left";

    // The database is open again, with everything in it.
    ASSERT_TRUE(save_note("after the failed reset").ok);
    const auto listed = run("note_list");
    ASSERT_TRUE(listed.ok);
    // Two notes, the one from before the failed reset and the one after it, show that the same
    // database was reopened.
    EXPECT_EQ(parse_json(listed.json)->size(), 2u);
    host.wait_idle();
    EXPECT_EQ(host.restarts(), 0);
}

TEST_F(DataResetTest, AFaultDuringTheResetIsAnsweredAndReported) {
    // This renamer throws instead of returning an error code, so the failure takes the path for
    // unexpected exceptions and not the one that reports a failed move.
    start(ipc::DataResetOptions{[](const fs::path&, const fs::path&) -> std::error_code {
        throw std::runtime_error("the renamer broke");
    }});
    test_support::FatalReports reports;
    const auto answer = run("reset_all_data");
    reports.stop();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(failure_text(answer), "command reset_all_data failed: the renamer broke");
    const auto seen = reports.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().message, failure_text(answer));
    EXPECT_THAT(seen.back().file, ::testing::EndsWith("data_reset.cpp"));
    host.wait_idle();
    EXPECT_EQ(host.restarts(), 0);
}

TEST_F(DataResetTest, TwoResetsInOneSecondKeepBothBackups) {
    start();
    ASSERT_TRUE(save_note("first life").ok);
    ASSERT_TRUE(run("reset_all_data").ok);
    host.wait_idle();

    // As after the restart: a new, empty database in the same directory, still the same second.
    state->store->reopen();
    // The reopened database starts without tables, so the migration has to run before a note can
    // be saved.
    ASSERT_TRUE(migrate(*state->store));
    ASSERT_TRUE(save_note("second life").ok);
    ASSERT_TRUE(run("reset_all_data").ok);
    host.wait_idle();

    // The clock never moves, so both resets ask for the same name and the second one gets the -2
    // suffix.
    EXPECT_THAT(names_in(data), ElementsAre("backup-1700000000", "backup-1700000000-2"));
    EXPECT_THAT(titles_in(data / "backup-1700000000" / "orvix.db"), ElementsAre("first life"));
    EXPECT_THAT(titles_in(data / "backup-1700000000-2" / "orvix.db"), ElementsAre("second life"));
    EXPECT_EQ(host.restarts(), 2);
}

}  // namespace
