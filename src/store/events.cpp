#include "store/events.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "core/clock.hpp"
#include "core/fields.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace orvix {

namespace {

constexpr std::string_view kTarget = "orvix_lib::store";

// A copy of one text, in room that is kept from one copy to the next.
class TextCopy {
  public:
    // The copy, valid until the next one.
    std::string_view assign(std::string_view text) {
        if (text.size() > room_) {
            room_ = std::max(text.size(), 2 * room_);
            bytes_ = std::make_unique_for_overwrite<char[]>(room_);
        }
        if (!text.empty()) std::memcpy(bytes_.get(), text.data(), text.size());
        return std::string_view(bytes_.get(), text.size());
    }

  private:
    std::unique_ptr<char[]> bytes_;
    std::size_t room_ = 0;
};

// Copies of a row's kind and payload texts, for an event that is handed over after the statement
// has stepped past its row.
struct RowTexts {
    TextCopy kind;
    TextCopy payload;
};

// The row's kind, with the errors of Statement::column_text.
StoreResult<std::string_view> read_kind(const Statement& stmt) {
    const auto kind = stmt.column_value(2);
    if (kind.type != ColumnType::Text) return fail(stmt.column_error(2, "text"));
    if (!is_valid_utf8(kind.text)) return fail(stmt.utf8_error(2));
    return kind.text;
}

// Reads one row of (id, ts_ms, kind, payload) in the order payload, id, ts_ms, kind, with the kind
// already read by the caller, and the errors of the Statement's checked readers. A payload that is
// not JSON reads as null. The view refers to the row and to `doc`, or, with `copy`, to the copies
// of its texts there. Without `doc` the payload is only checked to be readable (UTF-8 text) and
// the view's payload is null: for a row that is counted but not handed over.
StoreResult<EventView> read_event_view(const Statement& stmt,
                                       const StoreResult<std::string_view>& kind, JsonDocument* doc,
                                       RowTexts* copy = nullptr) {
    const auto payload = stmt.column_value(3);
    if (payload.type != ColumnType::Text) return fail(stmt.column_error(3, "text"));
    std::string_view text = payload.text;
    if (copy) text = copy->payload.assign(text);
    // The parser accepts only UTF-8 (strings are checked character by character, everything
    // else must be ASCII), so a payload that parses needs no pass of its own; one that does not
    // is checked to tell an unreadable row from a payload that is merely not JSON.
    if (doc ? !doc->parse(text) && !is_valid_utf8(text) : !is_valid_utf8(text)) {
        return fail(stmt.utf8_error(3));
    }
    const auto id = stmt.column_value(0);
    if (id.type != ColumnType::Integer) return fail(stmt.column_error(0, "integer"));
    const auto ts = stmt.column_value(1);
    if (ts.type != ColumnType::Integer) return fail(stmt.column_error(1, "integer"));
    if (!kind) return fail(kind.error());
    const std::string_view kind_text = copy ? copy->kind.assign(*kind) : *kind;
    return EventView{id.integer, ts.integer, kind_text, doc ? doc->root() : JsonView()};
}

StoreResult<EventView> read_event_view(const Statement& stmt, JsonDocument& doc) {
    return read_event_view(stmt, read_kind(stmt), &doc);
}

// The events read but not yet handed over, oldest first: each with its own copies of its row's
// texts and the document parsed from them.
class HeldEvents {
  public:
    static constexpr std::size_t kDepth = 3;

    bool empty() const { return count_ == 0; }
    bool full() const { return count_ == kDepth; }

    // Where the next event read is kept; taken by push() once it has been read.
    RowTexts& next_texts() { return at(count_).texts; }
    JsonDocument& next_doc() { return at(count_).doc; }
    void push(const EventView& view) { at(count_++).view = view; }

    // The n-th held event, 0 being the oldest.
    const EventView& view(std::size_t n) const { return at(n).view; }
    std::size_t size() const { return count_; }

    void pop() {
        first_ = (first_ + 1) % kDepth;
        --count_;
    }

  private:
    struct Held {
        RowTexts texts;
        JsonDocument doc;
        EventView view;
    };
    Held& at(std::size_t n) { return held_[(first_ + n) % kDepth]; }
    const Held& at(std::size_t n) const { return held_[(first_ + n) % kDepth]; }

    std::array<Held, kDepth> held_;
    std::size_t first_ = 0;
    std::size_t count_ = 0;
};

Event to_event(const EventView& view) {
    return Event{view.id, view.ts_ms, std::string(view.kind), view.payload.to_json()};
}

}  // namespace

StoreResult<Event> append_event(Store& store, std::string_view kind, Json payload) {
    auto conn = store.connection();
    if (!conn) return fail(std::move(conn).error());
    return append_event(**conn, kind, std::move(payload));
}

StoreResult<Event> append_event(Connection& conn, std::string_view kind, Json payload) {
    const std::int64_t ts = now_ms();
    const std::string text = to_json_text(payload);

    auto stmt = conn.prepare(
        "INSERT INTO events(ts_ms, kind, payload) VALUES (?1, ?2, ?3)"
        " RETURNING id");
    if (!stmt) return fail(std::move(stmt).error());
    ORVIX_TRY(stmt->bind(1, ts));
    ORVIX_TRY(stmt->bind(2, kind));
    ORVIX_TRY(stmt->bind(3, std::string_view(text)));
    auto row = stmt->step();
    if (!row) return fail(std::move(row).error());
    if (!*row) return fail(StoreError::sqlite("insert returned no row id"));
    auto id = stmt->column_i64(0);
    if (!id) return fail(std::move(id).error());
    // Finish the statement so the insert is done (committed, outside a transaction) before the
    // id is handed out.
    ORVIX_TRY(stmt->run());

    Event ev;
    ev.id = *id;
    ev.ts_ms = ts;
    ev.kind = std::string(kind);
    ev.payload = std::move(payload);
    return ev;
}

StoreResult<std::size_t> replay_views(Store& store,
                                      const std::function<void(const EventView&)>& each) {
    return replay_views(store, nullptr, each);
}

StoreResult<std::size_t> replay_views(Store& store,
                                      const std::function<bool(std::string_view kind)>& wanted,
                                      const std::function<void(const EventView&)>& each) {
    return replay_views(store, wanted, nullptr, each);
}

StoreResult<std::size_t> replay_views(
    Store& store, const std::function<bool(std::string_view kind)>& wanted,
    const std::function<void(const EventView&, std::size_t ahead)>& look_ahead,
    const std::function<void(const EventView&)>& each) {
    LogCursor cursor;
    if (auto read = read_log(store, cursor, wanted, look_ahead, each); !read) {
        return fail(std::move(read).error());
    }
    return cursor.events;
}

StoreResult<void> read_log(
    Store& store, LogCursor& cursor, const std::function<bool(std::string_view kind)>& wanted,
    const std::function<void(const EventView&, std::size_t ahead)>& look_ahead,
    const std::function<void(const EventView&)>& each) {
    auto conn = store.connection();
    if (!conn) return fail(std::move(conn).error());
    const bool whole = !cursor.last_id;
    auto stmt = (*conn)->prepare(
        whole ? "SELECT id, ts_ms, kind, payload FROM events ORDER BY id ASC"
              : "SELECT id, ts_ms, kind, payload FROM events WHERE id > ?1 ORDER BY id ASC");
    if (!stmt) return fail(std::move(stmt).error());
    if (!whole) ORVIX_TRY(stmt->bind(1, *cursor.last_id));

    JsonDocument doc;
    // With a look-ahead, events are held until two more have been read.
    HeldEvents held;
    const auto hand_over_held = [&] {
        for (; !held.empty(); held.pop())
            each(held.view(0));
    };
    std::size_t skipped = 0;
    for (;;) {
        auto row = stmt->step();
        if (!row) {
            // The events read before the failing row are handed over, as they are without a
            // look-ahead.
            hand_over_held();
            return fail(std::move(row).error());
        }
        if (!*row) break;
        // The row id is an integer primary key: the cursor passes every row, readable or not.
        if (const auto id = stmt->column_value(0); id.type == ColumnType::Integer) {
            cursor.last_id = id.integer;
        }
        // The kind is read once: to pass the row over, or as part of the event. A kind that
        // cannot be read is left to read_event_view, which reports the row. A row passed over
        // is still checked to be readable, so that it is counted as a reader of every row would.
        const auto kind = read_kind(*stmt);
        const bool passed_over = wanted && kind && !wanted(*kind);
        auto ev = passed_over  ? read_event_view(*stmt, kind, nullptr)
                  : look_ahead ? read_event_view(*stmt, kind, &held.next_doc(), &held.next_texts())
                               : read_event_view(*stmt, kind, &doc);
        if (!ev) {
            ++skipped;
            log::warn(kTarget, "replay_all: skipping malformed row",
                      {{"err", ev.error().detail()}});
            continue;
        }
        ++cursor.events;
        if (passed_over) continue;
        if (!look_ahead) {
            each(*ev);
            continue;
        }
        held.push(*ev);
        // The newest event is shown two events ahead of being handed over, the one before it
        // once more, one ahead; the oldest of three is handed over.
        look_ahead(held.view(held.size() - 1), 2);
        if (held.size() >= 2) look_ahead(held.view(held.size() - 2), 1);
        if (held.full()) {
            each(held.view(0));
            held.pop();
        }
    }
    hand_over_held();
    // A whole log is read once, at start: its pages would only fill this connection's cache.
    if (whole) (*conn)->release_cached_pages();
    if (skipped > 0) {
        log::warn(kTarget, "replay_all: completed with skipped rows",
                  {{"skipped", std::to_string(skipped)}});
    }
    return {};
}

void LogRows::add(std::int64_t id, std::int64_t ts_ms, std::string_view kind,
                  std::string_view payload) {
    Row& row = rows_.emplace_back();
    row.id = id;
    row.ts_ms = ts_ms;
    row.kind_at = texts_.size();
    row.kind_size = kind.size();
    texts_.append(kind);
    row.payload_at = texts_.size();
    row.payload_size = payload.size();
    texts_.append(payload);
}

StoreResult<void> read_log_rows(Store& store, LogCursor& cursor,
                                const std::function<bool(std::string_view kind)>& wanted,
                                std::size_t batch_rows,
                                const std::function<std::unique_ptr<LogRows>()>& next_batch,
                                const std::function<void(std::unique_ptr<LogRows>)>& each_batch) {
    auto conn = store.connection();
    if (!conn) return fail(std::move(conn).error());
    const bool whole = !cursor.last_id;
    auto stmt = (*conn)->prepare(
        whole ? "SELECT id, ts_ms, kind, payload FROM events ORDER BY id ASC"
              : "SELECT id, ts_ms, kind, payload FROM events WHERE id > ?1 ORDER BY id ASC");
    if (!stmt) return fail(std::move(stmt).error());
    if (!whole) ORVIX_TRY(stmt->bind(1, *cursor.last_id));

    batch_rows = std::max<std::size_t>(batch_rows, 1);
    std::unique_ptr<LogRows> batch = next_batch();
    const auto hand_over = [&] {
        if (batch->empty()) return;
        each_batch(std::move(batch));
        batch = next_batch();
    };
    std::size_t skipped = 0;
    for (;;) {
        auto row = stmt->step();
        if (!row) {
            // The rows read before the failing one are handed over.
            hand_over();
            return fail(std::move(row).error());
        }
        if (!*row) break;
        if (const auto id = stmt->column_value(0); id.type == ColumnType::Integer) {
            cursor.last_id = id.integer;
        }
        // Every row is checked as read_log checks it: valid UTF-8 is what the parser takes, so
        // a payload that does not parse later reads as null, as it does there.
        const auto kind = read_kind(*stmt);
        auto ev = read_event_view(*stmt, kind, nullptr);
        if (!ev) {
            ++skipped;
            log::warn(kTarget, "replay_all: skipping malformed row",
                      {{"err", ev.error().detail()}});
            continue;
        }
        ++cursor.events;
        if (wanted && !wanted(ev->kind)) continue;
        batch->add(ev->id, ev->ts_ms, ev->kind, stmt->column_value(3).text);
        if (batch->size() >= batch_rows) hand_over();
    }
    hand_over();
    if (whole) (*conn)->release_cached_pages();
    if (skipped > 0) {
        log::warn(kTarget, "replay_all: completed with skipped rows",
                  {{"skipped", std::to_string(skipped)}});
    }
    return {};
}

StoreResult<std::size_t> replay_each(Store& store, const std::function<void(Event&&)>& each) {
    return replay_views(store, [&](const EventView& view) { each(to_event(view)); });
}

StoreResult<std::vector<Event>> replay_all(Store& store) {
    std::vector<Event> events;
    auto n = replay_each(store, [&](Event&& ev) { events.push_back(std::move(ev)); });
    if (!n) return fail(std::move(n).error());
    return events;
}

StoreResult<void> newest_events_of_kind(Store& store, std::string_view kind,
                                        const std::function<bool(const EventView&)>& each) {
    auto conn = store.connection();
    if (!conn) return fail(std::move(conn).error());
    // The index holds each kind's row ids in order: read backwards, it gives the newest first
    // without a sort, and the rows are read only as far as `each` wants them.
    auto stmt = (*conn)->prepare(
        "SELECT id, ts_ms, kind, payload FROM events INDEXED BY events_kind_idx"
        " WHERE kind = ?1 ORDER BY id DESC");
    if (!stmt) return fail(std::move(stmt).error());
    ORVIX_TRY(stmt->bind(1, kind));

    JsonDocument doc;
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(std::move(row).error());
        if (!*row) return {};
        auto ev = read_event_view(*stmt, doc);
        if (!ev) {
            log::warn(kTarget, "newest_events_of_kind: skipping malformed row",
                      {{"err", ev.error().detail()}});
            continue;
        }
        if (!each(*ev)) return {};
    }
}

StoreResult<std::vector<Event>> recent_events(Store& store, std::int64_t limit) {
    auto conn = store.connection();
    if (!conn) return fail(std::move(conn).error());
    auto stmt =
        (*conn)->prepare("SELECT id, ts_ms, kind, payload FROM events ORDER BY id DESC LIMIT ?1");
    if (!stmt) return fail(std::move(stmt).error());
    ORVIX_TRY(stmt->bind(1, limit));

    JsonDocument doc;
    std::vector<Event> events;
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(std::move(row).error());
        if (!*row) break;
        auto ev = read_event_view(*stmt, doc);
        if (!ev) return fail(std::move(ev).error());
        events.push_back(to_event(*ev));
    }
    return events;
}

}  // namespace orvix
