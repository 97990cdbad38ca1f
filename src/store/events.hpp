#pragma once
// The append-only event log.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.hpp"
#include "store/store.hpp"

namespace orvix {

// Appends one event stamped with the current time and gives back the stored row: its id, its
// time and the payload, so that the caller applies exactly what a later replay will read.
StoreResult<Event> append_event(Store& store, std::string_view kind, Json payload);
// The same on a connection the caller holds, e.g. inside a transaction with other writes.
StoreResult<Event> append_event(Connection& conn, std::string_view kind, Json payload);

// Streams every readable row in ascending id. Rows whose columns cannot be read are skipped,
// counted and logged; a payload that is not JSON reads as null. A failure of the database while
// stepping fails the whole call. Returns the number of events handed to `each`.
StoreResult<std::size_t> replay_each(Store& store, const std::function<void(Event&&)>& each);

// As replay_each, handing over each event as a view of the row being read: no payload is copied
// into a value of its own. This is how the projections are rebuilt at start.
StoreResult<std::size_t> replay_views(Store& store,
                                      const std::function<void(const EventView&)>& each);

// As replay_views, for the rows whose kind `wanted` accepts; the others are passed over without
// parsing their payloads (a reader that takes no assistant exchange need not parse them), but are
// checked to be readable as the rest are. Returns the number of events read, the passed-over ones
// included: the number replay_all gives.
StoreResult<std::size_t> replay_views(Store& store,
                                      const std::function<bool(std::string_view kind)>& wanted,
                                      const std::function<void(const EventView&)>& each);

// As replay_views for the rows whose kind `wanted` accepts, showing each event to `look_ahead`
// before handing it to `each`: when it is read, with `ahead` 2 (two events are handed over before
// it), and once more when the next one is read, with `ahead` 1; the last events of the log may be
// handed over without being shown again. A reader uses it to start fetching what applying the
// event will read while the rows in between are read; `look_ahead` must change nothing that
// `each` reads. The events reach `each` as without a look-ahead: in order, all of them, the ones
// read before a failing row included.
StoreResult<std::size_t> replay_views(
    Store& store, const std::function<bool(std::string_view kind)>& wanted,
    const std::function<void(const EventView&, std::size_t ahead)>& look_ahead,
    const std::function<void(const EventView&)>& each);

// Where a reader of the log stands: the id of the last row read, readable or not (none before the
// first), and the number of readable events among the rows read.
struct LogCursor {
    std::optional<std::int64_t> last_id;
    std::size_t events = 0;
};

// As replay_views with a look-ahead (either function may be empty), for the rows after the
// cursor's last one, moving the cursor over every row read: a reader that keeps a cursor reads
// each row once, however often it comes back for the rows appended since. When the read fails
// part way, the cursor stands after the events that were handed over.
StoreResult<void> read_log(
    Store& store, LogCursor& cursor, const std::function<bool(std::string_view kind)>& wanted,
    const std::function<void(const EventView&, std::size_t ahead)>& look_ahead,
    const std::function<void(const EventView&)>& each);

// Rows of the log copied out of the statement, for a reader on another thread: each one's id,
// time, kind and payload, the texts side by side.
class LogRows {
  public:
    struct Row {
        std::int64_t id = 0;
        std::int64_t ts_ms = 0;
        std::size_t kind_at = 0;
        std::size_t kind_size = 0;
        std::size_t payload_at = 0;
        std::size_t payload_size = 0;
    };

    std::size_t size() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }
    std::int64_t id(std::size_t i) const { return rows_[i].id; }
    std::int64_t ts_ms(std::size_t i) const { return rows_[i].ts_ms; }
    std::string_view kind(std::size_t i) const {
        return std::string_view(texts_).substr(rows_[i].kind_at, rows_[i].kind_size);
    }
    std::string_view payload(std::size_t i) const {
        return std::string_view(texts_).substr(rows_[i].payload_at, rows_[i].payload_size);
    }

    void add(std::int64_t id, std::int64_t ts_ms, std::string_view kind, std::string_view payload);
    // Empties the rows, keeping their room for the next ones.
    void clear() {
        rows_.clear();
        texts_.clear();
    }

  private:
    std::vector<Row> rows_;
    std::string texts_;
};

// As read_log without a look-ahead, handing over copies of the readable rows whose kind `wanted`
// accepts, their payloads not parsed (a reader parses them as it takes them): in batches of at
// most `batch_rows` rows, in order, each batch given to `each_batch` to keep, the last one
// possibly short. Every row counted in the cursor is valid UTF-8 text, so that its payload either
// parses or reads as null. `next_batch` gives the room for the next batch: an empty one, or one
// handed over before and done with.
StoreResult<void> read_log_rows(Store& store, LogCursor& cursor,
                                const std::function<bool(std::string_view kind)>& wanted,
                                std::size_t batch_rows,
                                const std::function<std::unique_ptr<LogRows>()>& next_batch,
                                const std::function<void(std::unique_ptr<LogRows>)>& each_batch);

// Every readable event in ascending id (see replay_each).
StoreResult<std::vector<Event>> replay_all(Store& store);

// The readable events of one kind, newest first, read through the index on kinds and handed to
// `each` until it returns false. Rows that cannot be read are passed over, as replay_all passes
// them over, so the events are those replay_all gives of that kind, in the other order.
StoreResult<void> newest_events_of_kind(Store& store, std::string_view kind,
                                        const std::function<bool(const EventView&)>& each);

// The `limit` newest events, newest first; a negative limit gives all of them.
StoreResult<std::vector<Event>> recent_events(Store& store, std::int64_t limit);

}  // namespace orvix
