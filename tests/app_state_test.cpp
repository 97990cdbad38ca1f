/*
 * Starts the application state over real directories and database files and checks what start-up
 * creates, restores, refuses and leaves untouched. init_state asks the host for the data
 * directory, opens the database there, rebuilds the workspaces from the event log and takes the
 * stored audio and assistant settings; setup_app does this and then lets the dispatcher answer.
 * Tests that start twice usually end the first state in a block of its own, so that only the files
 * carry anything over. The refusal tests record the files beforehand and compare them afterwards,
 * since a database that cannot be used must be kept as it was.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "app/commands.hpp"
#include "app/setup.hpp"
#include "audio/output.hpp"
#include "core/fields.hpp"
#include "core/log.hpp"
#include "ipc/data_reset.hpp"
#include "store/events.hpp"
#include "store/queries.hpp"
#include "support/database_files.hpp"
#include "support/dispatch.hpp"
#include "support/fake_host.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

using namespace orvix;
using ::testing::ElementsAre;

namespace {

// Start-up against a fake host and a fake audio device, in a data directory of the test's own.
class StartupTest : public ::testing::Test {
  protected:
    // The data path lies inside the temporary directory but is not created here, so making it is
    // left to start-up. The variables are cleared because a developer's own environment would
    // otherwise decide the assistant settings.
    StartupTest() : data(dir.path() / "data"), host(data) {
        ::unsetenv("ORVIX_OLLAMA_URL");
        ::unsetenv("ORVIX_OLLAMA_MODEL");
    }

    InitOptions options() {
        InitOptions o;
        // The factory captures its own share of the output instead of the fixture, so it stays
        // valid wherever the options are moved, and every state made with these options uses the
        // same fake device.
        auto out = output;
        o.audio.make_backend = [out] { return std::make_unique<audio::FakeBackend>(out); };
        return o;
    }

    std::shared_ptr<AppState> start() {
        auto state = init_state(host, options());
        // The message after << is evaluated only on failure, so error() is not called on a good
        // result. A failed start comes back as null, which the callers must assert on before they
        // use it.
        EXPECT_TRUE(state) << state.error().display();
        return state ? *state : nullptr;
    }

    std::vector<Event> log_of(AppState& state) { return *replay_all(*state.store); }

    test_support::TempDir dir;
    std::filesystem::path data;
    host::FakeHost host;
    std::shared_ptr<audio::FakeOutput> output = std::make_shared<audio::FakeOutput>();
};

TEST_F(StartupTest, AFreshDirectoryGetsADefaultWorkspaceAndASecondStartNone) {
    // Covers both starts, so entry 0 of a message belongs to the first and entry 1 to the second.
    log::ScopedLogCapture capture;
    std::string id;
    {
        auto state = start();
        ASSERT_TRUE(state);
        EXPECT_TRUE(std::filesystem::exists(data / "orvix.db"));
        EXPECT_EQ(state->data_dir, data);
        const auto events = log_of(*state);
        // A fresh log holds exactly the creation and the activation, in that order; a workspace
        // that was only created would not be active after a replay.
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].kind, "workspace.created");
        EXPECT_EQ(events[1].kind, "workspace.activated");
        // The id is new on each run, so it is taken from the first event and the rest is compared
        // against it.
        id = std::string(*text_field(events[0].payload, "id"));
        EXPECT_EQ(events[0].payload, (Json{{"id", id}, {"name", "Default"}, {"color", "#7c9cff"}}));
        EXPECT_EQ(events[1].payload, (Json{{"id", id}}));
        const auto active = state->workspaces->with([](auto& w) { return w.active_workspace(); });
        ASSERT_TRUE(active);
        EXPECT_EQ(active->id, id);
        // The live record is the one a replay rebuilds: its time is the stored event's.
        EXPECT_EQ(active->created_ms, events[0].ts_ms);
    }
    const auto dir_logs = capture.with_message("data directory");
    ASSERT_EQ(dir_logs.size(), 1u);
    EXPECT_EQ(dir_logs[0].field("path"), data.string());
    // Zero, although two events exist by now: the replay is logged before the default workspace is
    // added.
    EXPECT_EQ(capture.with_message("replaying events")[0].field("count"), "0");

    auto again = start();
    ASSERT_TRUE(again);
    // Still two events: the replay found a workspace, so none was made.
    EXPECT_EQ(log_of(*again).size(), 2u);
    const auto active = again->workspaces->with([](auto& w) { return w.active_workspace(); });
    ASSERT_TRUE(active);
    EXPECT_EQ(active->id, id);
    EXPECT_EQ(capture.with_message("replaying events")[1].field("count"), "2");
}

TEST_F(StartupTest, TheLogDecidesWhetherADefaultWorkspaceIsMade) {
    {
        auto state = start();
        ASSERT_TRUE(state);
        const std::string id(*text_field(log_of(*state)[0].payload, "id"));
        // Appended to the store alone. The running state does not learn of it; only the next
        // start's replay does.
        ASSERT_TRUE(append_event(*state->store, "workspace.deleted", Json{{"id", id}}));
    }
    {
        // Every workspace deleted: a new default one, active.
        auto state = start();
        ASSERT_TRUE(state);
        const auto events = log_of(*state);
        // Created, activated and deleted from before, then created and activated for the new
        // default workspace, which puts the new creation at index 3.
        ASSERT_EQ(events.size(), 5u);
        EXPECT_EQ(events[3].kind, "workspace.created");
        EXPECT_TRUE(state->workspaces->with([](auto& w) { return w.active_workspace(); }));
        // Workspaces exist but none is activated: none active, none made.
        ASSERT_TRUE(append_event(*state->store, "workspace.created",
                                 Json{{"id", "w2"}, {"name", "Second"}}));
        // The latest activation counts even when it names an unknown workspace, so the replay ends
        // with none active instead of falling back to the earlier one.
        ASSERT_TRUE(append_event(*state->store, "workspace.activated", Json{{"id", "gone"}}));
        // An event that has nothing to do with workspaces: it counts in the log and must not
        // disturb the replay.
        ASSERT_TRUE(append_event(*state->store, "ai.exchange.recorded", Json{{"id", "r"}}));
    }
    auto state = start();
    ASSERT_TRUE(state);
    // The five from before and the three just appended; this start adds none, because having no
    // active workspace is not the same as having no workspace.
    EXPECT_EQ(log_of(*state).size(), 8u);
    EXPECT_FALSE(state->workspaces->with([](auto& w) { return w.active_workspace(); }));
    // The second default workspace and w2; the first one was deleted.
    EXPECT_EQ(state->workspaces->with([](auto& w) { return w.list_workspaces().size(); }), 2u);
}

TEST_F(StartupTest, StoredAudioAndAssistantSettingsAreRestored) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> stored;
        float volume;
        float ambient_volume;
        bool muted;
        CompletionSound sound;
    };
    // Numbers are held to the range 0 to 1, so "1.7" gives 1 and "-3" gives 0. Text that is not
    // wholly a number keeps the default, and so do " 0.5" with its leading space and "inf",
    // whereas "1e999" overflows and ends at the upper limit, 1. Only the exact text "true" mutes,
    // and sound names must match in case, so "Bell" stays Classic.
    const Case cases[] = {
        {{}, 0.55f, 0.25f, false, CompletionSound::Classic},
        {{{"audio.volume", "1.7"}, {"audio.ambient_volume", "-3"}},
         1.0f,
         0.0f,
         false,
         CompletionSound::Classic},
        {{{"audio.volume", "loud"}, {"audio.ambient_volume", " 0.5"}},
         0.55f,
         0.25f,
         false,
         CompletionSound::Classic},
        {{{"audio.volume", "0.3"}, {"audio.ambient_volume", "5e-1"}},
         0.3f,
         0.5f,
         false,
         CompletionSound::Classic},
        {{{"audio.volume", "inf"}, {"audio.ambient_volume", "1e999"}},
         0.55f,
         1.0f,
         false,
         CompletionSound::Classic},
        {{{"audio.muted", "true"}, {"audio.sound", "bell"}},
         0.55f,
         0.25f,
         true,
         CompletionSound::Bell},
        {{{"audio.muted", "True"}, {"audio.sound", "Bell"}},
         0.55f,
         0.25f,
         false,
         CompletionSound::Classic},
        {{{"audio.muted", "1"}, {"audio.ambient_last", "pink"}},
         0.55f,
         0.25f,
         false,
         CompletionSound::Classic},
    };
    for (const auto& c : cases) {
        // A directory and host for each case, so no row of one case reaches the next.
        test_support::TempDir fresh;
        host::FakeHost h(fresh.path());
        {
            // Rows can only be stored once migrate has made their table. The block closes this
            // store before start-up opens the same file.
            auto store = open_store((fresh.path() / "orvix.db").string());
            ASSERT_TRUE(store && migrate(**store));
            for (const auto& [k, v] : c.stored)
                ASSERT_TRUE(meta_set(**store, k, v));
        }
        auto state = init_state(h, options());
        ASSERT_TRUE(state) << state.error().display();
        const AudioState audio = (*state)->audio->status()->snapshot();
        // The first stored value names the case in a failure message; the case without rows has
        // none to show.
        SCOPED_TRACE(c.stored.empty() ? "defaults" : c.stored[0].second);
        // Exact comparison of floats is right here: a decimal text read as a float gives the same
        // value as the literal, and the limits 0 and 1 are exact.
        EXPECT_EQ(audio.volume, c.volume);
        EXPECT_EQ(audio.ambient_volume, c.ambient_volume);
        EXPECT_EQ(audio.muted, c.muted);
        EXPECT_EQ(audio.sound, c.sound);
        // Holds for the case with a stored ambient_last as well: the ambient sound does not start
        // again by itself.
        EXPECT_EQ(audio.ambient, std::nullopt);
        EXPECT_TRUE(audio.available);
    }
}

TEST_F(StartupTest, StoredAssistantSettingsOverrideTheEnvironment) {
    ::setenv("ORVIX_OLLAMA_URL", "http://127.0.0.1:9", 1);
    ::setenv("ORVIX_OLLAMA_MODEL", "env-model", 1);
    {
        auto state = start();
        ASSERT_TRUE(state);
        const auto s = current_ai_settings(*state->ai);
        EXPECT_EQ(s.endpoint, "http://127.0.0.1:9");
        EXPECT_EQ(s.model, "env-model");
        // Only the model gets a row. An empty text is a stored value, unlike a missing row, and
        // each setting is decided on its own, so the endpoint still comes from the environment.
        ASSERT_TRUE(meta_set(*state->store, "ai.model", ""));
    }
    auto state = start();
    ASSERT_TRUE(state);
    const auto s = current_ai_settings(*state->ai);
    EXPECT_EQ(s.endpoint, "http://127.0.0.1:9");
    EXPECT_EQ(s.model, "");  // the stored empty text wins
    ::unsetenv("ORVIX_OLLAMA_URL");
    ::unsetenv("ORVIX_OLLAMA_MODEL");
}

// The permission bits of a file or folder.
unsigned mode_of(const std::filesystem::path& path) {
    // lstat describes a link itself, not what it points to. The mask keeps the set-id and sticky
    // bits too, so a stray one fails the comparison. 0xffff lies above 07777 and cannot equal an
    // expected mode, so a missing file fails as well.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xffff;
}

TEST_F(StartupTest, TheDataDirectoryAndItsFilesAreTheOwnersAlone) {
    // Under this mask new folders would normally get 0755 and new files 0644, so 0700 and 0600
    // below must come from the program's own doing. The mask belongs to the whole process and is
    // put back afterwards.
    const auto old_mask = ::umask(022);  // what a desktop session usually has
    {
        auto state = start();
        ASSERT_TRUE(state);
        EXPECT_EQ(mode_of(data), 0700u);
        // Checked while the state is open, because SQLite removes the -wal and -shm files when the
        // last connection closes cleanly.
        for (const char* name : {"orvix.db", "orvix.db-wal", "orvix.db-shm"}) {
            ASSERT_TRUE(std::filesystem::exists(data / name)) << name;
            EXPECT_EQ(mode_of(data / name), 0600u) << name;
        }
        const auto backup = ipc::create_backup_dir(data, 1700000000);
        ASSERT_TRUE(backup) << backup.error();
        EXPECT_EQ(mode_of(*backup), 0700u);
    }

    // A directory left open to everyone is narrowed at the next start, with what it holds.
    std::filesystem::create_directories(data / "backup-1" / "deeper");
    std::ofstream(data / "backup-1" / "orvix.db") << "old";
    std::ofstream(data / "web-host.json") << "{}";
    // Points outside the data directory. A chmod through the link would change the system's file,
    // so that file's mode is taken before the start and compared after it.
    std::filesystem::create_symlink("/etc/hostname", data / "link");
    const auto link_target_mode = mode_of("/etc/hostname");
    for (const auto& path : {data, data / "backup-1", data / "backup-1" / "deeper"})
        ::chmod(path.c_str(), 0755);
    // The log files may be gone after the clean close. The result of chmod is ignored, so a
    // missing one does no harm, and the checks below leave these two out.
    for (const auto& path : {data / "orvix.db", data / "orvix.db-wal", data / "orvix.db-shm",
                             data / "backup-1" / "orvix.db", data / "web-host.json"})
        ::chmod(path.c_str(), 0644);
    {
        auto state = start();
        ASSERT_TRUE(state);
    }
    ::umask(old_mask);
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / "backup-1"), 0700u);
    EXPECT_EQ(mode_of(data / "backup-1" / "deeper"), 0700u);
    for (const auto& path :
         {data / "orvix.db", data / "backup-1" / "orvix.db", data / "web-host.json"})
        EXPECT_EQ(mode_of(path), 0600u) << path;
    EXPECT_EQ(mode_of("/etc/hostname"), link_target_mode);  // links are not followed
}

TEST_F(StartupTest, ADataDirectoryLinkedElsewhereStarts) {
    const auto moved = dir.path() / "moved";
    std::filesystem::create_directories(moved);
    // Here the data directory itself is the link, unlike the link inside it in the test above.
    // This one is followed: the database lands in the target and the target's mode is narrowed.
    std::filesystem::create_directory_symlink(moved, data);
    {
        auto state = start();
        ASSERT_TRUE(state);
        // The path is kept as the host gave it, not resolved to the target.
        EXPECT_EQ(state->data_dir, data);
    }
    EXPECT_TRUE(std::filesystem::is_symlink(data));
    EXPECT_TRUE(std::filesystem::exists(moved / "orvix.db"));
    // Asked of the target, since mode_of on the link would report the link's own bits.
    EXPECT_EQ(mode_of(moved), 0700u);
    auto again = start();
    ASSERT_TRUE(again);
    EXPECT_EQ(log_of(*again).size(), 2u);  // the same database: no second default workspace
}

TEST_F(StartupTest, FailuresEndStartUpWithTheirStoreError) {
    {
        std::ofstream blocker(data);  // a file where the directory should be
    }
    auto blocked = init_state(host, options());
    ASSERT_FALSE(blocked);
    // The kind and the prefix of the text go together: "io: " here, "storage: " for the failure
    // below.
    EXPECT_EQ(blocked.error().kind(), StoreError::Kind::Io);
    EXPECT_THAT(blocked.error().display(), ::testing::StartsWith("io: "));

    // The blocking file is still in place, but the host now fails to name a directory at all, so
    // that error is the one reported.
    host.fail("data_dir", "no home");
    auto unresolved = init_state(host, options());
    ASSERT_FALSE(unresolved);
    EXPECT_EQ(unresolved.error().display(), "storage: app_data_dir: no home");
}

TEST_F(StartupTest, ADamagedDatabaseFailsAtOnceNamingTheFileAndIsLeftAsItIs) {
    const auto database = data / "orvix.db";
    // A database whose first table's pages were overwritten.
    std::string malformed;
    {
        auto state = start();
        ASSERT_TRUE(state);
    }
    // Read after the state has closed, when SQLite has moved its log into the main file, so these
    // bytes are the whole database.
    malformed = test_support::read_file(database);
    // Taking pages of 4096 bytes, the second one, bytes 4096 to 8191, is overwritten. The check
    // keeps the fill inside the string. The first page, with the file header, stays whole, so
    // SQLite still takes the file for a database and finds the damage only on reading further.
    ASSERT_GE(malformed.size(), 3u * 4096);
    std::fill(malformed.begin() + 4096, malformed.begin() + 2 * 4096, '\xA5');

    // The damage texts are SQLite's own messages for a file without a valid header and for a
    // broken page.
    const struct {
        const char* what;
        std::string bytes;
        const char* damage;
    } cases[] = {
        {"not a database", "these are someone's notes, not a database\n", "file is not a database"},
        {"malformed", malformed, "database disk image is malformed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A log left from an earlier case could supply pages in place of the damaged ones. remove
        // only returns false when the file is not there.
        std::filesystem::remove(data / "orvix.db-wal");
        std::filesystem::remove(data / "orvix.db-shm");
        test_support::write_file(database, c.bytes);
        const auto began = std::chrono::steady_clock::now();
        auto failed = init_state(host, options());
        // The pool would wait 30 s for connections that can never open.
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().display(),
                  "storage: " + database.string() + " cannot be read as a database (" + c.damage +
                      ") and was left as it is: start Orvix with --reset to keep it in a backup "
                      "and begin with an empty database");
        // The refusal must not have repaired, truncated or replaced the file.
        EXPECT_EQ(test_support::read_file(database), c.bytes);
    }
}

TEST_F(StartupTest, AnotherProgramsDatabaseFailsAtOnceAndIsLeftAsItIs) {
    using test_support::LeftAs;
    const auto database = data / "orvix.db";
    // In the first case only the columns give the table away, as its name is one Orvix uses. In
    // the second the table is still in the write-ahead log, so looking at the main file alone
    // would miss it, and reading the log must not fold it into that file.
    const struct {
        const char* what;
        const char* sql;
        LeftAs left;
        const char* foreign;
    } cases[] = {
        {"a table of Orvix's name", "CREATE TABLE events(x);", LeftAs::RollbackJournal,
         "its table events has the columns x, where Orvix's has id, ts_ms, kind, payload"},
        {"its tables still in its log", "CREATE TABLE tasks(id, title);", LeftAs::WalNotClosed,
         "it has a table named tasks"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(data);
        ASSERT_TRUE(test_support::make_database(data, c.sql, c.left));
        // Wider than the 0600 an accepted start would set, so a start that narrowed modes before
        // refusing would show in the listing.
        for (const auto& entry : std::filesystem::directory_iterator(data))
            ::chmod(entry.path().c_str(), 0644);
        // Taken after the chmod, so the only changes it can reveal are those made by start-up.
        const auto before = test_support::listing_of(data);
        auto failed = init_state(host, options());
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().display(),
                  "storage: " + database.string() + " is not an Orvix database (" + c.foreign +
                      ") and was left as it is: start Orvix with --reset to keep it in a backup "
                      "and begin with an empty database");
        // Not a byte, not a mode, no file beside it.
        EXPECT_EQ(test_support::listing_of(data), before);
    }
}

TEST_F(StartupTest, ADatabaseOfANewerVersionFailsAtOnceAndIsLeftAsItIs) {
    using test_support::LeftAs;
    const auto database = data / "orvix.db";
    // A later version's: its own tables (the first schema's are gone), marked with its schema.
    const std::string newer =
        "CREATE TABLE journal(id INTEGER PRIMARY KEY, body TEXT);"
        "INSERT INTO journal(body) VALUES ('a later version''s work');"
        "PRAGMA application_id = " +
        std::to_string(kApplicationId) + "; PRAGMA user_version = 2;";
    // The file has none of the tables a start expects, so without its marks it would look like
    // another program's. Those marks live in the database's first page, which may still be in the
    // log when it was not closed, hence both ways of leaving it. The version 2 is written out here
    // and in the message; once kSchemaVersion reaches 2, both must go up for the database to count
    // as newer.
    for (const LeftAs left : {LeftAs::Wal, LeftAs::WalNotClosed}) {
        SCOPED_TRACE(left == LeftAs::Wal ? "closed" : "ended without closing");
        std::filesystem::remove_all(data);
        ASSERT_TRUE(test_support::make_database(data, newer, left));
        for (const auto& entry : std::filesystem::directory_iterator(data))
            ::chmod(entry.path().c_str(), 0644);
        const auto before = test_support::listing_of(data);
        auto failed = init_state(host, options());
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().display(),
                  "storage: " + database.string() +
                      " was made by a newer version of Orvix (its schema version is 2, this "
                      "version knows 1 and older) and was left as it is: open it with that newer "
                      "version, or start this one with --reset to keep it in a backup and begin "
                      "with an empty database");
        // Not a byte, not a mode, no file beside it.
        EXPECT_EQ(test_support::listing_of(data), before);
    }
}

TEST_F(StartupTest, DatabasesOfEarlierVersionsAndOfThisOneStartWithWhatTheyHold) {
    using test_support::LeftAs;
    // The same pair of events a fresh start writes, but with a known id and another name, so a
    // workspace called "Old" can only have come from this log.
    const std::string work = R"(INSERT INTO events(ts_ms, kind, payload) VALUES
        (1, 'workspace.created',
         '{"id":"6f1c2b9e-3d4a-4e5f-8a7b-9c0d1e2f3a4b","name":"Old","color":"#336699"}'),
        (2, 'workspace.activated', '{"id":"6f1c2b9e-3d4a-4e5f-8a7b-9c0d1e2f3a4b"}');)";
    // Holds the word "plan" in both title and body, yet is one note, so the search below must
    // return one hit and not two.
    const std::string note = R"(INSERT INTO notes(id, workspace_id, title, body, updated_ms)
        VALUES ('n1', '6f1c2b9e-3d4a-4e5f-8a7b-9c0d1e2f3a4b', 'Plan', 'the old plan', 3);)";
    const std::string first_version = test_support::kFirstVersionSchema;
    // Just the event table: start-up has to add all the others without touching the two events.
    const std::string log_only =
        "CREATE TABLE IF NOT EXISTS events (id INTEGER PRIMARY KEY AUTOINCREMENT, ts_ms INTEGER "
        "NOT NULL, kind TEXT NOT NULL, payload TEXT NOT NULL);";
    // Built from the constants, so this case follows the current schema version by itself.
    const std::string marks = "PRAGMA application_id = " + std::to_string(kApplicationId) +
                              "; PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";";
    const struct {
        const char* what;
        std::optional<std::string> sql;  // none: made by a start of this version
        LeftAs left;
        const char* workspace;
        std::size_t notes;
    } cases[] = {
        {"the first version's", first_version + work + note, LeftAs::Wal, "Old", 1},
        {"the first version's, ended without closing", first_version + work + note,
         LeftAs::WalNotClosed, "Old", 1},
        {"one whose first schema batch broke off after the log", log_only + work,
         LeftAs::WalNotClosed, "Old", 0},
        {"this version's, ended without closing", std::nullopt, LeftAs::WalNotClosed, "Default", 0},
        // Known by its marks, not by its tables.
        {"marked as this schema's, with a table the first schema had not",
         first_version + work + note + "CREATE TABLE later(x);" + marks, LeftAs::Wal, "Old", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(data);
        if (c.sql) {
            ASSERT_TRUE(test_support::make_database(data, *c.sql, c.left));
        } else {
            // The files as a program that is killed leaves them.
            const auto killed = dir.path() / "killed";
            {
                auto state = start();
                ASSERT_TRUE(state);
                // Copied while the state is open, with the log files still beside the database.
                // Leaving the block closes it in good order, which would tidy them away, so the
                // folder is then emptied and the copy put back in its place.
                test_support::copy_database_files(data, killed);
            }
            std::filesystem::remove_all(data);
            test_support::copy_database_files(killed, data);
            std::filesystem::remove_all(killed);
        }
        auto state = start();
        ASSERT_TRUE(state);
        // Two in every case: either those inserted above or those of the start that was copied.
        // Any more would mean that a second default workspace was made.
        EXPECT_EQ(log_of(*state).size(), 2u);
        const auto active = state->workspaces->with([](auto& w) { return w.active_workspace(); });
        ASSERT_TRUE(active);
        EXPECT_EQ(active->name, c.workspace);
        // The schema is whole again and the notes are found.
        auto conn = state->store->connection();
        ASSERT_TRUE(conn);
        // Neither table may be missing afterwards, even where the file held only the event log.
        auto tables = (*conn)->prepare(
            "SELECT count(*) FROM sqlite_schema WHERE name IN ('notes_fts', 'note_embeddings')");
        // The outer test is for a statement that did not prepare; step then says whether there is
        // a row, which must be so before a column is read.
        ASSERT_TRUE(tables && *tables->step());
        EXPECT_EQ(*tables->column_i64(0), 2);
        // And it says whose it is and which schema it holds, for every later version.
        for (const auto& [pragma, value] : {std::pair{"PRAGMA application_id", kApplicationId},
                                            std::pair{"PRAGMA user_version", kSchemaVersion}}) {
            auto mark = (*conn)->prepare(pragma);
            ASSERT_TRUE(mark && *mark->step());
            EXPECT_EQ(*mark->column_i64(0), value) << pragma;
        }
        // The note was inserted with plain SQL and not through the program, so a hit shows that
        // the search covers rows that were there before this start.
        const auto hits = search_notes(*state->store, "plan", 10);
        ASSERT_TRUE(hits);
        EXPECT_EQ(hits->size(), c.notes);
    }
}

TEST_F(StartupTest, SetupRegistersTheStateAndOpensTheDispatcher) {
    ipc::Dispatcher dispatcher(host);
    add_all_commands(dispatcher);
    test_support::PendingCall early;
    // The call is accepted before there is a state to serve it. It stays unanswered until
    // setup_app has registered one, and then gets the list with the default workspace.
    ASSERT_TRUE(dispatcher.invoke(
        {"workspace_list", Json::object(), false, "main", early.resolver("workspace_list")}));
    EXPECT_FALSE(early.answered());

    auto state = setup_app(host, dispatcher, options());
    ASSERT_TRUE(state) << state.error();
    const auto listed = early.wait();
    ASSERT_TRUE(listed && listed->ok);
    const auto workspaces = parse_json(listed->json);
    ASSERT_TRUE(workspaces && workspaces->is_array());
    ASSERT_EQ(workspaces->size(), 1u);
    EXPECT_EQ((*workspaces)[0]["name"], "Default");
    // The reply is JSON text, so the quotes belong to it.
    EXPECT_EQ(test_support::call(dispatcher, "ping")->json, "\"pong\"");

    // Commands by name with their JSON arguments, against the database in the directory.
    const auto created = test_support::call(dispatcher, "task_create",
                                            *parse_json(R"({"args":{"title":"  Write  "}})"));
    ASSERT_TRUE(created && created->ok) << (created ? created->json : "");
    const auto tasks = parse_json(test_support::call(dispatcher, "task_list")->json);
    ASSERT_TRUE(tasks && tasks->size() == 1u);
    // The title was given as "  Write  " and is stored without the spaces around it.
    EXPECT_EQ((*tasks)[0]["title"], "Write");
    const auto bad = test_support::call(dispatcher, "task_create", *parse_json(R"({"args":{}})"));
    ASSERT_TRUE(bad);
    // The argument object is there but its title is not, and the message names the command, the
    // argument and the field.
    EXPECT_EQ(test_support::failure_text(*bad),
              "invalid args `args` for command `task_create`: missing field `title`");
    const auto info = test_support::call(dispatcher, "get_runtime_info");
    ASSERT_TRUE(info && info->ok);
    // Written out, so it must change together with the application's version. Text that does not
    // parse becomes a null value and fails the comparison instead of crashing.
    EXPECT_EQ(parse_json(info->json).value_or(Json())["version"], "0.1.11");
    // Every command in the table must have a body; this catches a name that was listed without
    // being registered.
    for (const auto& spec : ipc::kCommands)
        EXPECT_TRUE(dispatcher.has_body(spec.name)) << spec.name;
    host.wait_idle();  // the start-up backfill

    // A failing start-up still answers the calls that waited.
    host::FakeHost broken;
    broken.fail("data_dir", "nowhere");
    ipc::Dispatcher other(broken);
    // Gives the waiting call a body to wait for. It would answer 1, so the failed reply below
    // comes from the start-up that broke off and not from the body.
    other.add(
        "workspace_list", [](std::shared_ptr<AppState>) { return 1; }, ipc::StateKey{});
    test_support::PendingCall waiting;
    ASSERT_TRUE(other.invoke(
        {"workspace_list", Json::object(), false, "main", waiting.resolver("workspace_list")}));
    EXPECT_EQ(setup_app(broken, other, options()).error(), "storage: app_data_dir: nowhere");
    ASSERT_TRUE(waiting.wait());
    // Waiting again gives the same answer, so asking twice is harmless. Without an answer here, a
    // caller that came early would hang after a failed start.
    EXPECT_FALSE(waiting.wait()->ok);
}

}  // namespace
