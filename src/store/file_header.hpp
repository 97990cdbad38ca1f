#pragma once
// The fields of a database's header that say whose the database is and which schema it holds
// (SQLite's application id and user version), read from the file and its write-ahead log as they
// lie on disk. SQLite is not asked: opening a database in WAL mode makes or changes its
// shared-memory file, and may write the log into the database when it closes.

#include <cstdint>
#include <string>

namespace orvix {

struct HeaderFields {
    std::int32_t application_id = 0;
    std::int32_t user_version = 0;
    bool operator==(const HeaderFields&) const = default;
};

// The fields as a reader of the database would see them now: those of the latest committed copy
// of the first page in the write-ahead log beside the file ("<path>-wal") when the log holds one,
// else those of the file. A file without a database header, and one that cannot be read, read
// as zero: SQLite reads a new database so.
HeaderFields read_header_fields(const std::string& path);

}  // namespace orvix
