#pragma once
// The shared handle of the database: it owns the connection pool and nothing else.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "store/error.hpp"
#include "store/pool.hpp"

namespace orvix {

inline constexpr const char* kDatabaseFileName = "orvix.db";

// What Orvix writes into SQLite's own header fields, so that its databases say whose they are
// and which schema they hold: the application id ("ORVX" in ASCII) and, as the user version, the
// version of the schema. A later schema that changes tables raises the version.
inline constexpr std::int32_t kApplicationId = 0x4F525658;
inline constexpr std::int32_t kSchemaVersion = 1;

class Store {
  public:
    Store(PoolConfig config, std::string path);

    // One connection for the length of an operation; a checkout that times out is a pool error.
    StoreResult<PooledConnection> connection();
    const std::string& path() const { return path_; }
    Pool& pool() { return pool_; }

    // Closes the database so that its files can be moved: waits (up to `timeout`) for the
    // connections in use, writes the write-ahead log into the database file and closes every
    // connection. Until reopen(), every operation fails at once with a pool error. On failure
    // the store stays open.
    StoreResult<void> close(std::chrono::milliseconds timeout);
    void reopen() { pool_.reopen(); }

    // Notes and their embeddings changed (called after the write has been committed). Readers
    // that keep something derived from those tables compare generations.
    void notes_changed() { notes_generation_.fetch_add(1, std::memory_order_acq_rel); }
    std::uint64_t notes_generation() const {
        return notes_generation_.load(std::memory_order_acquire);
    }

    // One cached value derived from the notes tables (the decoded embeddings), type-erased so
    // that the store header does not depend on the queries'.
    struct NotesCache {
        std::mutex mutex;
        std::uint64_t generation = 0;
        std::size_t key = 0;
        std::shared_ptr<const void> value;
    };
    NotesCache& notes_cache() { return notes_cache_; }

  private:
    std::string path_;
    Pool pool_;
    std::atomic<std::uint64_t> notes_generation_{1};
    NotesCache notes_cache_;
};

// A statement prepared on a connection checked out for it; both are released together, the
// statement first.
struct Query {
    PooledConnection conn;
    Statement stmt;
};
StoreResult<Query> query(Store& store, std::string_view sql);

// A write transaction on one connection: BEGIN IMMEDIATE when made, ROLLBACK when destroyed
// without a successful commit (a failed step, an early return or an exception all undo it).
class Transaction {
  public:
    static StoreResult<Transaction> begin(Connection& conn);

    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    // Commits; on failure the transaction is rolled back and the error returned.
    StoreResult<void> commit();

  private:
    explicit Transaction(Connection& conn) : conn_(&conn) {}
    Connection* conn_;  // null once committed, rolled back or moved from
};

// Runs `body` on one checked-out connection inside one write transaction and commits when the
// body succeeds. A failure of the body, of the begin or of the commit rolls everything back and
// is returned. The body must do all its work through the connection it is given: a store call
// that checks out a second connection would wait for this transaction's write lock.
template <class T>
StoreResult<T> in_transaction(Store& store, std::function<StoreResult<T>(Connection&)> body) {
    auto conn = store.connection();
    if (!conn) return fail(std::move(conn).error());
    auto tx = Transaction::begin(**conn);
    if (!tx) return fail(std::move(tx).error());
    auto result = body(**conn);
    if (!result) return result;
    if (auto committed = tx->commit(); !committed) return fail(std::move(committed).error());
    // The transaction may have written notes: whatever was derived from them is stale now.
    store.notes_changed();
    return result;
}

// Sets up a freshly opened connection: busy timeout first (so that concurrent openers of a new
// file wait for each other's locks instead of failing), then WAL journal, NORMAL sync and foreign
// keys.
StoreResult<void> configure_connection(Connection& conn);

// Builds the pool over the file and returns once it holds all its connections. A file that is
// not a database, or whose schema is damaged, fails at once (opening it again would not mend it):
// "pool build: " and SQLite's message.
StoreResult<std::shared_ptr<Store>> open_store(const std::string& path, PoolConfig config = {});

// What is wrong with the database file, in SQLite's words ("file is not a database", "database
// disk image is malformed"), when it cannot be read as a database; none when it reads (a missing
// or empty file reads as a new database) and when the failure is of another kind (a lock, access
// to the file). `every_page`: the pages of every table are checked too, which takes time in
// proportion to the file; otherwise its header and schema only. Nothing is written.
std::optional<std::string> database_damage(const std::string& path, bool every_page);

// Why this program must not open a database file.
struct DatabaseRefusal {
    enum class Kind {
        Foreign,  // another program's
        Newer,    // Orvix's, of a schema newer than this version knows
    };
    Kind kind = Kind::Foreign;
    // Foreign: what makes it another program's, in a few words ("it carries the application id
    // 0x47504B47, where Orvix's is 0x4F525658", "it has a table named tasks").
    std::string reason;
    std::int32_t version = 0;  // Newer: the schema version it carries
};

// Whether the database file may be opened, judged by the fields of its header as the file and
// its write-ahead log hold them. Orvix's id with a schema version up to kSchemaVersion: it may.
// No id at all (a database of the first schema, made before databases were marked; a missing or
// empty file; one without tables): judged by its tables as the first schema made them, the event
// log and Orvix's other tables only, each with its columns. None also when its schema cannot be
// read: database_damage() tells why. Nothing is written, and nothing is left beside the file:
// the file is read as it lies, and when it has no schema of its own yet but a write-ahead log
// beside it, a copy of both is read.
std::optional<DatabaseRefusal> database_refusal(const std::string& path);

// Creates every table, index, trigger and the full-text table when missing, marks the database
// with Orvix's id and schema version when it does not carry them yet, and repairs the full-text
// index when its row count differs from the notes table's. A database marked by another program,
// or by a newer schema, fails before anything is written.
StoreResult<void> migrate(Store& store);

}  // namespace orvix
