#pragma once
// Thin owning wrappers over SQLite connections and prepared statements. Every failure is returned
// as a StoreError of the sqlite variant carrying SQLite's own message.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace orvix {

class Statement;

class Connection {
  public:
    // Opens read-write, creating the file when missing, accepting URI names, without the
    // per-connection mutex (a connection is used by one thread at a time). The error is SQLite's
    // message.
    static Expected<Connection, std::string> open(const std::string& path);
    // Opens the file at `path` (a path, not a URI) read-only as it lies on disk, for looking at a
    // file that may not be ours: no lock is taken, and no journal, write-ahead log or
    // shared-memory file is read, made or changed beside it.
    static Expected<Connection, std::string> open_as_it_lies(const std::string& path);

    Connection() = default;
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    sqlite3* handle() const { return db_; }
    bool is_open() const { return db_ != nullptr; }

    // Runs a batch of statements.
    StoreResult<void> exec(const char* sql);
    StoreResult<Statement> prepare(std::string_view sql);
    std::string error_message() const;
    // Frees the pages the connection keeps cached; what it reads next is read from the file.
    void release_cached_pages();

  private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

enum class ColumnType { Integer, Float, Text, Blob, Null };
std::string_view column_type_name(ColumnType t);

class Statement {
  public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1.
    StoreResult<void> bind(int index, std::string_view text);
    StoreResult<void> bind(int index, std::int64_t value);
    StoreResult<void> bind(int index, const std::optional<std::string>& text);
    StoreResult<void> bind_blob(int index, std::span<const std::uint8_t> bytes);
    StoreResult<void> bind_null(int index);

    // True when a row is ready, false when the statement is done.
    StoreResult<bool> step();
    // Steps until done; for statements that return no rows.
    StoreResult<void> run();

    // Columns are numbered from 0. The checked readers fail on a value of another type and on
    // text that is not valid UTF-8; their error text names the column.
    ColumnType column_type(int col) const;
    StoreResult<std::int64_t> column_i64(int col) const;
    StoreResult<double> column_f64(int col) const;
    StoreResult<std::string_view> column_text(int col) const;
    // As column_text without the UTF-8 check, for a caller that checks the text in a pass of its
    // own; utf8_error() gives the error column_text reports for text that fails it.
    StoreResult<std::string_view> column_unchecked_text(int col) const;
    StoreError utf8_error(int col) const;
    // NULL reads as none.
    StoreResult<std::optional<std::string_view>> column_optional_text(int col) const;
    // Copies of the same.
    StoreResult<std::string> column_string(int col) const;
    StoreResult<std::optional<std::string>> column_optional_string(int col) const;
    StoreResult<std::span<const std::uint8_t>> column_blob(int col) const;

    // A column of the current row as SQLite holds it, read with one call into SQLite instead of
    // one for its type and one or two for its value: for a reader of many rows that checks what
    // it needs itself, with the errors the checked readers give (column_error, utf8_error).
    struct ColumnValue {
        ColumnType type = ColumnType::Null;
        std::int64_t integer = 0;  // an integer's value
        std::string_view text;     // a text's bytes, not checked to be UTF-8
    };
    ColumnValue column_value(int col) const;
    // The error of a checked reader that expected another type.
    StoreError column_error(int col, std::string_view expected) const {
        return type_error(col, expected);
    }

  private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    StoreError error() const;
    StoreError type_error(int col, std::string_view expected) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace orvix
