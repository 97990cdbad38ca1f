#include "store/store.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "store/file_header.hpp"

namespace orvix {

namespace {

constexpr const char* kSchema = R"sql(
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

// Every table the first schema made, in its order, with its columns, and the tables that the
// full-text table keeps its index in (SQLite names them after it; their columns are SQLite's).
// Databases of that schema were not marked with Orvix's id; this is how they are told from other
// programs' (one whose first start broke off within the batch holds the event log and some of the
// others). It stays as it is when the schema changes: every later database carries the id.
struct OwnTable {
    std::string_view name;
    std::string_view columns;  // as "a, b, c"; empty for the index's tables
};
constexpr OwnTable kOwnTables[] = {
    {"events", "id, ts_ms, kind, payload"},
    {"snapshots", "id, ts_ms, up_to_event, kind, blob"},
    {"notes", "id, workspace_id, title, body, updated_ms"},
    {"meta", "k, v"},
    {"notes_fts", "id, workspace_id, title, body"},
    {"notes_fts_data", ""},
    {"notes_fts_idx", ""},
    {"notes_fts_content", ""},
    {"notes_fts_docsize", ""},
    {"notes_fts_config", ""},
    {"note_embeddings", "note_id, model, dim, vec, ts_ms"},
};

StoreResult<std::int64_t> count_rows(Connection& conn, const char* sql) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return fail(std::move(stmt).error());
    auto row = stmt->step();
    if (!row) return fail(std::move(row).error());
    if (!*row) return std::int64_t{0};
    return stmt->column_i64(0);
}

}  // namespace

Store::Store(PoolConfig config, std::string path)
    : path_(std::move(path)),
      pool_(config,
            [p = path_,
             setup = std::make_shared<std::mutex>()]() -> Expected<Connection, std::string> {
                auto conn = Connection::open(p);
                if (!conn) return conn;
                // Two connections switching a new file to WAL at the same moment can deadlock on
                // the lock upgrade, which SQLite reports as busy without waiting; set them up one
                // at a time.
                std::lock_guard lock(*setup);
                if (auto ok = configure_connection(*conn); !ok) {
                    return Unexpected(ok.error().detail());
                }
                return conn;
            }) {}

StoreResult<PooledConnection> Store::connection() {
    auto conn = pool_.checkout();
    if (!conn) return fail(StoreError::pool(std::move(conn).error()));
    return std::move(*conn);
}

StoreResult<void> Store::close(std::chrono::milliseconds timeout) {
    auto closed = pool_.close(timeout, [](Connection& conn) -> Expected<void, std::string> {
        auto checkpoint = conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
        if (!checkpoint) return Unexpected(checkpoint.error().display());
        auto row = checkpoint->step();
        if (!row) return Unexpected(row.error().display());
        if (*row) {
            auto busy = checkpoint->column_i64(0);
            if (!busy) return Unexpected(busy.error().display());
            if (*busy != 0) return Unexpected(std::string("checkpoint could not finish"));
        }
        return {};
    });
    if (!closed) return fail(StoreError::pool(std::move(closed).error()));
    return {};
}

StoreResult<Query> query(Store& store, std::string_view sql) {
    auto conn = store.connection();
    if (!conn) return fail(std::move(conn).error());
    auto stmt = (**conn).prepare(sql);
    if (!stmt) return fail(std::move(stmt).error());
    return Query{std::move(*conn), std::move(*stmt)};
}

StoreResult<Transaction> Transaction::begin(Connection& conn) {
    if (auto ok = conn.exec("BEGIN IMMEDIATE;"); !ok) return fail(std::move(ok).error());
    return Transaction(conn);
}

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)) {}

Transaction::~Transaction() {
    // Nothing to report from here: a rollback that fails leaves no transaction open either.
    if (conn_) (void)conn_->exec("ROLLBACK;");
}

StoreResult<void> Transaction::commit() {
    if (!conn_) return fail(StoreError::sqlite("no transaction is active"));
    if (auto ok = conn_->exec("COMMIT;"); !ok) {
        (void)conn_->exec("ROLLBACK;");
        conn_ = nullptr;
        return ok;
    }
    conn_ = nullptr;
    return {};
}

StoreResult<void> configure_connection(Connection& conn) {
    // journal_mode answers with a row; exec() discards it.
    for (const char* pragma : {"PRAGMA busy_timeout = 5000;", "PRAGMA journal_mode = WAL;",
                               "PRAGMA synchronous = NORMAL;", "PRAGMA foreign_keys = ON;"}) {
        if (auto ok = conn.exec(pragma); !ok) return ok;
    }
    return {};
}

namespace {

bool damaged(const Connection& conn) {
    const int code = sqlite3_errcode(conn.handle()) & 0xff;
    return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
}

}  // namespace

std::optional<std::string> database_damage(const std::string& path, bool every_page) {
    auto conn = Connection::open(path);
    if (!conn) return std::nullopt;
    auto check =
        conn->prepare(every_page ? "PRAGMA quick_check(1)" : "SELECT count(*) FROM sqlite_schema");
    if (!check) {
        if (damaged(*conn)) return check.error().detail();
        return std::nullopt;
    }
    auto row = check->step();
    if (!row) {
        if (damaged(*conn)) return row.error().detail();
        return std::nullopt;
    }
    if (every_page && *row) {
        auto verdict = check->column_text(0);
        if (verdict && *verdict != "ok") return std::string(sqlite3_errstr(SQLITE_CORRUPT));
    }
    return std::nullopt;
}

namespace {

// What a look at a database's schema found.
struct Verdict {
    enum class Kind {
        Unreadable,  // the schema could not be read
        Empty,       // no table at all
        Own,         // the event log and only Orvix's tables, each with its columns
        Foreign,     // anything else; `reason` says what
    };
    Kind kind = Kind::Unreadable;
    std::string reason;
};

const OwnTable* own_table(std::string_view name) {
    for (const OwnTable& table : kOwnTables) {
        if (table.name == name) return &table;
    }
    return nullptr;
}

// The column names of a table, as "a, b, c".
StoreResult<std::string> column_list(Connection& conn, std::string_view table) {
    auto stmt = conn.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
    if (!stmt) return fail(std::move(stmt).error());
    if (auto bound = stmt->bind(1, table); !bound) return fail(std::move(bound).error());
    std::string columns;
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(std::move(row).error());
        if (!*row) return columns;
        auto name = stmt->column_text(0);
        if (!name) return fail(std::move(name).error());
        if (!columns.empty()) columns += ", ";
        columns += *name;
    }
}

Verdict judge_schema(Connection& conn) {
    const Verdict unreadable;
    auto listed = conn.prepare(
        "SELECT type, name FROM sqlite_schema WHERE type IN ('table', 'view') ORDER BY name");
    if (!listed) return unreadable;
    std::vector<const OwnTable*> tables;
    for (;;) {
        auto row = listed->step();
        if (!row) return unreadable;
        if (!*row) break;
        auto type = listed->column_string(0);
        auto name = listed->column_string(1);
        if (!type || !name) return unreadable;
        if (name->starts_with("sqlite_")) continue;  // SQLite's own, such as sqlite_sequence
        const OwnTable* own = own_table(*name);
        if (!own || *type != "table") {
            return {Verdict::Kind::Foreign, "it has a " + *type + " named " + *name};
        }
        tables.push_back(own);
    }
    if (tables.empty()) return {Verdict::Kind::Empty, {}};
    if (std::find(tables.begin(), tables.end(), own_table("events")) == tables.end()) {
        return {Verdict::Kind::Foreign, "it has no table named events"};
    }
    for (const OwnTable* table : tables) {
        if (table->columns.empty()) continue;
        auto columns = column_list(conn, table->name);
        if (!columns) return unreadable;
        if (*columns != table->columns) {
            return {Verdict::Kind::Foreign,
                    "its table " + std::string(table->name) + " has the columns " + *columns +
                        ", where Orvix's has " + std::string(table->columns)};
        }
    }
    return {Verdict::Kind::Own, {}};
}

// The schema of a copy of the database file and its write-ahead log, made in a folder of its own
// beside the file and removed afterwards: reading the originals would make or change the log's
// shared-memory file, and the last reader to close would write the log into the database.
Verdict judge_copy(const std::filesystem::path& file) {
    namespace fs = std::filesystem;
    std::string folder =
        (file.parent_path() / ("." + file.filename().string() + "-check-XXXXXX")).string();
    if (!::mkdtemp(folder.data())) return {};
    Verdict verdict;
    const fs::path copy = fs::path(folder) / kDatabaseFileName;
    std::error_code ec;
    if (fs::copy_file(file, copy, ec) &&
        fs::copy_file(file.string() + "-wal", copy.string() + "-wal", ec)) {
        if (auto conn = Connection::open(copy.string())) {
            // Only read: the log need not be written into the copy when it closes.
            sqlite3_db_config(conn->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
            verdict = judge_schema(*conn);
        }
    }
    fs::remove_all(folder, ec);
    return verdict;
}

}  // namespace

namespace {

std::string id_text(std::int32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(id));
    return text;
}

// Why a database without an id is another program's, by its tables; none when it may be
// Orvix's.
std::optional<std::string> foreign_by_tables(const std::string& path) {
    struct stat st {};
    // A first start; or something the opening will report.
    if (::stat(path.c_str(), &st) != 0 || st.st_size == 0) return std::nullopt;
    Verdict verdict;
    if (auto conn = Connection::open_as_it_lies(path)) verdict = judge_schema(*conn);
    if (verdict.kind == Verdict::Kind::Unreadable || verdict.kind == Verdict::Kind::Empty) {
        // The file alone lags behind its write-ahead log until the log is written into it, which
        // may not have happened yet: after a first start the log holds every table.
        struct stat wal {};
        if (::stat((path + "-wal").c_str(), &wal) == 0 && wal.st_size > 0) {
            verdict = judge_copy(path);
        }
    }
    if (verdict.kind == Verdict::Kind::Foreign) return std::move(verdict.reason);
    return std::nullopt;
}

}  // namespace

std::optional<DatabaseRefusal> database_refusal(const std::string& path) {
    const HeaderFields fields = read_header_fields(path);
    if (fields.application_id == kApplicationId) {
        if (fields.user_version > kSchemaVersion) {
            return DatabaseRefusal{DatabaseRefusal::Kind::Newer, {}, fields.user_version};
        }
        return std::nullopt;
    }
    if (fields.application_id != 0) {
        return DatabaseRefusal{DatabaseRefusal::Kind::Foreign,
                               "it carries the application id " + id_text(fields.application_id) +
                                   ", where Orvix's is " + id_text(kApplicationId)};
    }
    if (auto reason = foreign_by_tables(path)) {
        return DatabaseRefusal{DatabaseRefusal::Kind::Foreign, std::move(*reason)};
    }
    return std::nullopt;
}

StoreResult<std::shared_ptr<Store>> open_store(const std::string& path, PoolConfig config) {
    if (auto damage = database_damage(path, false)) {
        return fail(StoreError::storage("pool build: " + *damage));
    }
    auto store = std::make_shared<Store>(config, path);
    if (!store->pool().wait_until_full(config.checkout_timeout)) {
        return fail(StoreError::storage("pool build: " + store->pool().timeout_message()));
    }
    return store;
}

StoreResult<void> migrate(Store& store) {
    auto conn = store.connection();
    if (!conn) return fail(std::move(conn).error());
    auto id = count_rows(**conn, "PRAGMA application_id");
    if (!id) return fail(std::move(id).error());
    auto version = count_rows(**conn, "PRAGMA user_version");
    if (!version) return fail(std::move(version).error());
    // Another program's mark, or a newer schema's, is never written over.
    if (*id != 0 && *id != kApplicationId) {
        return fail(StoreError::storage("the database carries the application id " +
                                        id_text(static_cast<std::int32_t>(*id)) +
                                        ", not Orvix's; it was left as it is"));
    }
    if (*id == kApplicationId && *version > kSchemaVersion) {
        return fail(StoreError::storage("the database carries schema version " +
                                        std::to_string(*version) + ", newer than the " +
                                        std::to_string(kSchemaVersion) +
                                        " this version of Orvix knows; it was left as it is"));
    }
    if (auto ok = (*conn)->exec(kSchema); !ok) return ok;
    // A database of the first schema carries no mark until this, its first write of this run.
    if (*id != kApplicationId || *version != kSchemaVersion) {
        const std::string mark = "PRAGMA application_id = " + std::to_string(kApplicationId) +
                                 "; PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";";
        auto tx = Transaction::begin(**conn);
        if (!tx) return fail(std::move(tx).error());
        if (auto ok = (*conn)->exec(mark.c_str()); !ok) return ok;
        if (auto ok = tx->commit(); !ok) return ok;
    }

    auto second = store.connection();
    if (!second) return fail(std::move(second).error());
    Connection& c = **second;
    auto indexed = count_rows(c, "SELECT count(*) FROM notes_fts");
    if (!indexed) return fail(std::move(indexed).error());
    auto notes = count_rows(c, "SELECT count(*) FROM notes");
    if (!notes) return fail(std::move(notes).error());
    if (*indexed == *notes) return {};

    // The index lost rows or kept stale ones: rebuild it from the notes in one transaction.
    if (auto ok = c.exec("BEGIN IMMEDIATE;"
                         "DELETE FROM notes_fts;"
                         "INSERT INTO notes_fts(id, workspace_id, title, body)"
                         " SELECT id, workspace_id, title, body FROM notes;"
                         "COMMIT;");
        !ok) {
        (void)c.exec("ROLLBACK;");
        return ok;
    }
    return {};
}

}  // namespace orvix
