#pragma once
// Database files as something other than this build left them: made by the first version's
// schema, by another program, or by a program that ended without closing its database.

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "files.hpp"
#include "store/sqlite.hpp"
#include "temp_dir.hpp"

namespace orvix::test_support {

// The schema batch as the first version of Orvix ran it, kept as it was: the databases it made
// must still be taken for Orvix's whatever the schema becomes.
inline constexpr const char* kFirstVersionSchema = R"sql(
CREATE TABLE IF NOT EXISTS events (
    id      INTEGER PRIMARY KEY AUTOINCREMENT,
    ts_ms   INTEGER NOT NULL,
    kind    TEXT NOT NULL,
    payload TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS events_kind_idx ON events(kind);
CREATE INDEX IF NOT EXISTS events_ts_idx ON events(ts_ms);
CREATE TABLE IF NOT EXISTS snapshots (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    ts_ms       INTEGER NOT NULL,
    up_to_event INTEGER NOT NULL,
    kind        TEXT NOT NULL,
    blob        TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS notes (
    id           TEXT PRIMARY KEY,
    workspace_id TEXT,
    title        TEXT NOT NULL DEFAULT '',
    body         TEXT NOT NULL DEFAULT '',
    updated_ms   INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS meta (
    k TEXT PRIMARY KEY,
    v TEXT NOT NULL
);
CREATE VIRTUAL TABLE IF NOT EXISTS notes_fts USING fts5(
    id UNINDEXED,
    workspace_id UNINDEXED,
    title,
    body,
    tokenize = 'porter unicode61'
);
CREATE TRIGGER IF NOT EXISTS notes_ai AFTER INSERT ON notes BEGIN
    INSERT INTO notes_fts(id, workspace_id, title, body)
    VALUES (new.id, new.workspace_id, new.title, new.body);
END;
CREATE TRIGGER IF NOT EXISTS notes_ad AFTER DELETE ON notes BEGIN
    DELETE FROM notes_fts WHERE id = old.id;
END;
CREATE TRIGGER IF NOT EXISTS notes_au AFTER UPDATE ON notes BEGIN
    DELETE FROM notes_fts WHERE id = old.id;
    INSERT INTO notes_fts(id, workspace_id, title, body)
    VALUES (new.id, new.workspace_id, new.title, new.body);
END;
CREATE TABLE IF NOT EXISTS note_embeddings (
    note_id TEXT PRIMARY KEY REFERENCES notes(id) ON DELETE CASCADE,
    model   TEXT NOT NULL,
    dim     INTEGER NOT NULL,
    vec     BLOB NOT NULL,
    ts_ms   INTEGER NOT NULL
);
)sql";

// The database file, its write-ahead log and its shared-memory file.
inline constexpr const char* kDatabaseFiles[] = {"orvix.db", "orvix.db-wal", "orvix.db-shm"};

// Copies the database files that exist in `from` into `to` (made when missing), replacing what
// is there.
inline void copy_database_files(const std::filesystem::path& from,
                                const std::filesystem::path& to) {
    std::filesystem::create_directories(to);
    for (const char* name : kDatabaseFiles) {
        if (std::filesystem::exists(from / name)) {
            std::filesystem::copy_file(from / name, to / name,
                                       std::filesystem::copy_options::overwrite_existing);
        }
    }
}

// How a database is left in its folder.
enum class LeftAs {
    RollbackJournal,  // SQLite's default journal, closed
    Wal,              // the write-ahead log, as Orvix keeps it, closed: the file holds everything
    WalNotClosed,     // the same, taken while still open: what was written is in the log only
};

// Makes "orvix.db" in `dir` (made when missing) by running `sql` on a new database; false when
// SQLite refused it.
inline bool make_database(const std::filesystem::path& dir, const std::string& sql, LeftAs left) {
    TempDir staging;
    {
        auto conn = Connection::open((staging.path() / "orvix.db").string());
        if (!conn) return false;
        if (left != LeftAs::RollbackJournal && !conn->exec("PRAGMA journal_mode = WAL;")) {
            return false;
        }
        if (!conn->exec(sql.c_str())) return false;
        if (left == LeftAs::WalNotClosed) copy_database_files(staging.path(), dir);
    }
    if (left != LeftAs::WalNotClosed) copy_database_files(staging.path(), dir);
    return true;
}

// Every entry of a folder with its size, a hash of its bytes (a file's) and its permission bits,
// to see that nothing changed.
using Listing = std::map<std::string, std::tuple<std::size_t, std::size_t, unsigned>>;
inline Listing listing_of(const std::filesystem::path& dir) {
    Listing listing;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        const std::string bytes = S_ISREG(st.st_mode) ? read_file(entry.path()) : "";
        listing[entry.path().filename().string()] = {bytes.size(), std::hash<std::string>{}(bytes),
                                                     st.st_mode & 07777};
    }
    return listing;
}

}  // namespace orvix::test_support
