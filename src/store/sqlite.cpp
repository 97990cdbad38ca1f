/*
 * Opens SQLite databases, compiles SQL and moves values in and out of it, turning SQLite's result
 * codes into returned errors. A connection produces statements; a statement is bound, stepped, and
 * then read column by column while a row is current. The objects hold raw handles and release them
 * on destruction, so a moved-from object holds null, which SQLite's close and finalize accept. A
 * statement also keeps the connection's handle, without owning it, to fetch error messages. Texts
 * and blobs are read as views into SQLite's memory, which last until the next step or the
 * statement's end.
 */
#include "store/sqlite.hpp"

#include <sqlite3.h>

#include "core/text.hpp"

namespace orvix {

namespace {

// Gives back a raw handle that nobody owns yet; both callers wrap it in a Connection at once,
// which then closes it.
Expected<sqlite3*, std::string> open_handle(const std::string& name, int flags) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message and must be closed.
        // The message is copied first because closing frees it; without a handle, the text comes
        // from the code alone.
        std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        return Unexpected(std::move(msg));
    }
    // From here on calls return extended codes, so a comparison with a primary error code must
    // first mask the low eight bits.
    sqlite3_extended_result_codes(db, 1);
    return db;
}

}  // namespace

Expected<Connection, std::string> Connection::open(const std::string& path) {
    auto db = open_handle(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI);
    if (!db) return Unexpected(std::move(db).error());
    return Connection(*db);
}

// Success does not show that the file is a database: SQLite reads the header only when a statement
// first needs it. A missing file is an error, since the create flag is not given.
Expected<Connection, std::string> Connection::open_as_it_lies(const std::string& path) {
    // Immutable: SQLite takes the file for read-only media and reads the file alone. The path is
    // percent-encoded whole, its slashes too, so that nothing in it reads as a part of the URI.
    auto db = open_handle("file:" + percent_encode(path) + "?immutable=1",
                          SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
    if (!db) return Unexpected(std::move(db).error());
    return Connection(*db);
}

// Statements already prepared stay usable after a move, as they refer to the SQLite handle and not
// to this object.
Connection::Connection(Connection&& other) noexcept : db_(other.db_) {
    other.db_ = nullptr;
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        sqlite3_close(db_);
        db_ = other.db_;
        other.db_ = nullptr;
    }
    return *this;
}

// Statements must be destroyed before their connection: sqlite3_close refuses with SQLITE_BUSY,
// and leaves the handle open, while one is still unfinalized.
Connection::~Connection() {
    sqlite3_close(db_);
}

std::string Connection::error_message() const {
    return db_ ? sqlite3_errmsg(db_) : "connection is closed";
}

void Connection::release_cached_pages() {
    if (db_) sqlite3_db_release_memory(db_);
}

// Stops at the first statement that fails. Those before it keep their effect unless the batch runs
// inside a transaction that is rolled back.
StoreResult<void> Connection::exec(const char* sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        // SQLite allocates this message, so it is copied and then released with sqlite3_free,
        // which ignores null.
        std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        return fail(StoreError::sqlite(std::move(msg)));
    }
    return {};
}

// The length is passed along, so the view needs no terminating zero. Only the first statement in
// the text is compiled, and the rest is ignored; batches go through exec.
StoreResult<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const int rc =
        sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return fail(StoreError::sqlite(sqlite3_errmsg(db_)));
    }
    return Statement(db_, stmt);
}

std::string_view column_type_name(ColumnType t) {
    switch (t) {
        case ColumnType::Integer:
            return "integer";
        case ColumnType::Float:
            return "real";
        case ColumnType::Text:
            return "text";
        case ColumnType::Blob:
            return "blob";
        case ColumnType::Null:
            return "null";
    }
    return "null";
}

// Only the statement handle is cleared in the source, because it is the only one owned.
Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
    other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        db_ = other.db_;
        stmt_ = other.stmt_;
        other.stmt_ = nullptr;
    }
    return *this;
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

// SQLite keeps one message per connection, that of the latest call, so this must run before
// anything else uses the connection.
StoreError Statement::error() const {
    return StoreError::sqlite(sqlite3_errmsg(db_));
}

// For a text in column 2 named title where an integer was wanted, the message reads "column 2
// (title): expected integer, found text".
StoreError Statement::type_error(int col, std::string_view expected) const {
    const char* name = sqlite3_column_name(stmt_, col);
    std::string msg = "column ";
    msg += std::to_string(col);
    if (name) {
        msg += " (";
        msg += name;
        msg += ')';
    }
    msg += ": expected ";
    msg += expected;
    msg += ", found ";
    msg += column_type_name(column_type(col));
    return StoreError::sqlite(std::move(msg));
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may go away after the call.
// Binding has to come before the first step, as SQLite rejects it on a statement that is under
// way.
StoreResult<void> Statement::bind(int index, std::string_view text) {
    // A null pointer would bind SQL NULL: an empty view without storage is still the empty text.
    const char* data = text.data() != nullptr ? text.data() : "";
    if (sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
        SQLITE_OK) {
        return fail(error());
    }
    return {};
}

StoreResult<void> Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return fail(error());
    return {};
}

// None becomes NULL, while a present but empty string stays an empty text.
StoreResult<void> Statement::bind(int index, const std::optional<std::string>& text) {
    if (!text) return bind_null(index);
    return bind(index, std::string_view(*text));
}

// A span with a null pointer binds NULL, which column_blob reads back as an empty span.
StoreResult<void> Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
    if (sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT) !=
        SQLITE_OK) {
        return fail(error());
    }
    return {};
}

StoreResult<void> Statement::bind_null(int index) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return fail(error());
    return {};
}

StoreResult<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(error());
}

// Rows that do turn up are stepped over and dropped, so the statement still runs to its end.
StoreResult<void> Statement::run() {
    for (;;) {
        auto more = step();
        if (!more) return fail(std::move(more).error());
        if (!*more) return {};
    }
}

ColumnType Statement::column_type(int col) const {
    switch (sqlite3_column_type(stmt_, col)) {
        case SQLITE_INTEGER:
            return ColumnType::Integer;
        case SQLITE_FLOAT:
            return ColumnType::Float;
        case SQLITE_TEXT:
            return ColumnType::Text;
        case SQLITE_BLOB:
            return ColumnType::Blob;
        default:
            return ColumnType::Null;
    }
}

// The type is checked first because SQLite would otherwise convert silently: the text 'abc' would
// read as 0.
StoreResult<std::int64_t> Statement::column_i64(int col) const {
    if (column_type(col) != ColumnType::Integer) return fail(type_error(col, "integer"));
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

// Integers are accepted too, so a stored 3 reads as 3.0; beyond 2^53 in magnitude they may be
// rounded.
StoreResult<double> Statement::column_f64(int col) const {
    const auto t = column_type(col);
    if (t != ColumnType::Float && t != ColumnType::Integer) return fail(type_error(col, "real"));
    return sqlite3_column_double(stmt_, col);
}

StoreResult<std::string_view> Statement::column_unchecked_text(int col) const {
    if (column_type(col) != ColumnType::Text) return fail(type_error(col, "text"));
    // The pointer is fetched before the length, as fetching the text may convert it and change its
    // byte count. The length counts bytes, so embedded zeros are kept.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
    return p ? std::string_view(p, n) : std::string_view{};
}

StoreError Statement::utf8_error(int col) const {
    const char* name = sqlite3_column_name(stmt_, col);
    return StoreError::sqlite("column " + std::to_string(col) + " (" + (name ? name : "?") +
                              "): text is not valid UTF-8");
}

StoreResult<std::string_view> Statement::column_text(int col) const {
    auto text = column_unchecked_text(col);
    if (!text) return text;
    if (!is_valid_utf8(*text)) return fail(utf8_error(col));
    return text;
}

// NULL is tested before column_text, which would report it as a type error.
StoreResult<std::optional<std::string_view>> Statement::column_optional_text(int col) const {
    if (column_type(col) == ColumnType::Null) return std::optional<std::string_view>{};
    auto text = column_text(col);
    if (!text) return fail(std::move(text).error());
    return std::optional<std::string_view>(*text);
}

StoreResult<std::string> Statement::column_string(int col) const {
    auto text = column_text(col);
    if (!text) return fail(std::move(text).error());
    return std::string(*text);
}

// The outer result carries a failure, the inner optional a NULL; only a real text is copied.
StoreResult<std::optional<std::string>> Statement::column_optional_string(int col) const {
    auto text = column_optional_text(col);
    if (!text) return fail(std::move(text).error());
    if (!*text) return std::optional<std::string>{};
    return std::optional<std::string>(std::string(**text));
}

// Reals and blobs report only their type here, and NULL leaves the defaults. A caller must look at
// the type before using the integer or text.
Statement::ColumnValue Statement::column_value(int col) const {
    // The value is read on the thread that steps the statement, as every connection here is used
    // by one thread at a time.
    sqlite3_value* value = sqlite3_column_value(stmt_, col);
    ColumnValue out;
    switch (sqlite3_value_type(value)) {
        case SQLITE_INTEGER:
            out.type = ColumnType::Integer;
            out.integer = static_cast<std::int64_t>(sqlite3_value_int64(value));
            break;
        case SQLITE_FLOAT:
            out.type = ColumnType::Float;
            break;
        case SQLITE_TEXT: {
            out.type = ColumnType::Text;
            const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(value));
            const auto n = static_cast<std::size_t>(sqlite3_value_bytes(value));
            if (p) out.text = std::string_view(p, n);
            break;
        }
        case SQLITE_BLOB:
            out.type = ColumnType::Blob;
            break;
        default:
            break;
    }
    return out;
}

// NULL and a zero-length blob both come back as an empty span; a caller that must tell them apart
// asks column_type.
StoreResult<std::span<const std::uint8_t>> Statement::column_blob(int col) const {
    const auto t = column_type(col);
    if (t != ColumnType::Blob && t != ColumnType::Null) return fail(type_error(col, "blob"));
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
    const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
    return p ? std::span<const std::uint8_t>(p, n) : std::span<const std::uint8_t>{};
}

}  // namespace orvix
