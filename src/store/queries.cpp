/*
 * Reads and writes notes, their embeddings and the meta keys through prepared statements. The
 * overloads taking a Store borrow a connection from it and pass the work to the Connection ones,
 * which can also join a caller's transaction. Writes to notes or embeddings made through a Store
 * end with notes_changed(); load_embeddings_shared() compares notes_generation() to decide whether
 * its cached table still holds. Embeddings pass from the database into an EmbeddingTable, which
 * packs texts and vectors together, and finish() must run after the last add() to compute the sums
 * of squares.
 */
#include "store/queries.hpp"

#include <bit>
#include <cstring>
#include <span>

#include "core/clock.hpp"
#include "core/float_sums.hpp"

namespace orvix {

namespace {

// Puts the lowest byte first whatever the machine's own order: 00 00 80 3F gives 0x3F800000, the
// bits of 1.0f. Each byte is widened before the shift, because a plain uint8_t would become a
// signed int and a high top byte would not fit it.
std::uint32_t load_le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

// Inserts the note or overwrites every column of the one with that id. Gives back the very time it
// stored, so the caller need not read the row again. It does not call notes_changed(): a caller
// using this overload on its own connection has to do so once the write is committed.
StoreResult<std::int64_t> upsert_note(Connection& conn, std::string_view id,
                                      const std::optional<std::string>& workspace_id,
                                      std::string_view title, std::string_view body) {
    auto stmt = conn.prepare(
        "INSERT INTO notes(id, workspace_id, title, body, updated_ms)"
        " VALUES (?1, ?2, ?3, ?4, ?5)"
        " ON CONFLICT(id) DO UPDATE SET workspace_id = excluded.workspace_id,"
        " title = excluded.title, body = excluded.body, updated_ms = excluded.updated_ms");
    if (!stmt) return fail(std::move(stmt).error());
    const std::int64_t updated_ms = now_ms();
    ORVIX_TRY(stmt->bind(1, id));
    ORVIX_TRY(stmt->bind(2, workspace_id));
    ORVIX_TRY(stmt->bind(3, title));
    ORVIX_TRY(stmt->bind(4, body));
    ORVIX_TRY(stmt->bind(5, updated_ms));
    ORVIX_TRY(stmt->run());
    return updated_ms;
}

StoreResult<void> upsert_note(Store& store, std::string_view id,
                              const std::optional<std::string>& workspace_id,
                              std::string_view title, std::string_view body) {
    auto conn = store.connection();
    if (!conn) return fail(std::move(conn).error());
    ORVIX_TRY(upsert_note(**conn, id, workspace_id, title, body));
    // Called after the write: announced earlier, a search could load the old rows and keep them
    // under the new generation.
    store.notes_changed();
    return {};
}

// An id that is not there is a success holding an empty optional; an error means that the database
// failed. A NULL workspace reads as an empty string, so the row does not tell the two apart.
StoreResult<std::optional<NoteRow>> get_note(Connection& conn, std::string_view id) {
    auto prepared = conn.prepare(
        "SELECT coalesce(workspace_id, ''), title, body, updated_ms FROM notes WHERE id = ?1");
    if (!prepared) return fail(std::move(prepared).error());
    Statement& stmt = *prepared;
    ORVIX_TRY(stmt.bind(1, id));
    bool found = false;
    ORVIX_TRY_ASSIGN(found, stmt.step());
    if (!found) return std::optional<NoteRow>{};
    NoteRow row;
    ORVIX_TRY_ASSIGN(row.workspace_id, stmt.column_string(0));
    ORVIX_TRY_ASSIGN(row.title, stmt.column_string(1));
    ORVIX_TRY_ASSIGN(row.body, stmt.column_string(2));
    ORVIX_TRY_ASSIGN(row.updated_ms, stmt.column_i64(3));
    return std::optional<NoteRow>(std::move(row));
}

StoreResult<std::optional<NoteRow>> get_note(Store& store, std::string_view id) {
    auto conn = store.connection();
    if (!conn) return fail(std::move(conn).error());
    return get_note(**conn, id);
}

// Deleting an id that is not there succeeds as well. As with upsert_note(), notes_changed() is
// left to the caller of this overload.
StoreResult<void> delete_note(Connection& conn, std::string_view id) {
    auto stmt = conn.prepare("DELETE FROM notes WHERE id = ?1");
    if (!stmt) return fail(std::move(stmt).error());
    ORVIX_TRY(stmt->bind(1, id));
    return stmt->run();
}

StoreResult<void> delete_note(Store& store, std::string_view id) {
    auto conn = store.connection();
    if (!conn) return fail(std::move(conn).error());
    ORVIX_TRY(delete_note(**conn, id));
    store.notes_changed();
    return {};
}

// `text` is an FTS5 query, not plain words, so a text with broken query syntax comes back as an
// error. bm25() gives better matches smaller values, hence the ascending order: the best hit comes
// first with the lowest rank. The snippet is cut from column 3, counted from zero, and holds at
// most 12 tokens.
StoreResult<std::vector<SearchHit>> search_notes(Store& store, std::string_view text,
                                                 std::int64_t limit) {
    auto q = query(store,
                   "SELECT id, coalesce(workspace_id, ''), title,"
                   " snippet(notes_fts, 3, '<mark>', '</mark>', '\xE2\x80\xA6', 12),"
                   " bm25(notes_fts) AS score"
                   " FROM notes_fts WHERE notes_fts MATCH ?1 ORDER BY score ASC LIMIT ?2");
    if (!q) return fail(std::move(q).error());
    Statement& stmt = q->stmt;
    ORVIX_TRY(stmt.bind(1, text));
    ORVIX_TRY(stmt.bind(2, limit));
    std::vector<SearchHit> hits;
    for (;;) {
        bool more = false;
        ORVIX_TRY_ASSIGN(more, stmt.step());
        if (!more) break;
        SearchHit& hit = hits.emplace_back();
        ORVIX_TRY_ASSIGN(hit.id, stmt.column_string(0));
        ORVIX_TRY_ASSIGN(hit.workspace_id, stmt.column_string(1));
        ORVIX_TRY_ASSIGN(hit.title, stmt.column_string(2));
        ORVIX_TRY_ASSIGN(hit.snippet, stmt.column_string(3));
        ORVIX_TRY_ASSIGN(hit.rank, stmt.column_f64(4));
    }
    return hits;
}

// Returns an offset and a size instead of a view, since texts_ may move as it grows. With 10 bytes
// already stored, "abc" gives {10, 3}.
EmbeddingTable::Span EmbeddingTable::keep(std::string_view text) {
    const Span span{texts_.size(), text.size()};
    texts_.append(text);
    return span;
}

// `vector_bytes` must hold dimension_ little-endian 32-bit floats; the length is not checked here,
// so the caller does it. The row's sum of squares is not computed until finish() runs.
void EmbeddingTable::add(std::string_view note_id, std::string_view title,
                         std::optional<std::string_view> workspace_id,
                         const std::uint8_t* vector_bytes) {
    Row& row = rows_.emplace_back();
    row.note_id = keep(note_id);
    row.title = keep(title);
    if (workspace_id) {
        row.has_workspace = true;
        row.workspace_id = keep(*workspace_id);
    }
    const std::size_t row_index = rows_.size() - 1;
    // A new block starts at each multiple of block_rows_, and earlier blocks stay where they are,
    // so no vector is copied as the table grows. With block_rows_ 4, row 4 opens the second block
    // and row 6 goes into it at float 2 * dimension_.
    if (row_index % block_rows_ == 0) {
        blocks_.push_back(std::make_unique_for_overwrite<float[]>(block_rows_ * dimension_));
    }
    float* out = blocks_.back().get() + (row_index % block_rows_) * dimension_;
    if constexpr (std::endian::native == std::endian::little) {
        // An empty vector may come with a null pointer, which memcpy must not be given even for
        // zero bytes.
        if (dimension_ > 0) std::memcpy(out, vector_bytes, dimension_ * sizeof(float));
    } else {
        for (std::size_t i = 0; i < dimension_; ++i)
            out[i] = std::bit_cast<float>(load_le32(vector_bytes + 4 * i));
    }
}

// Computes each new row's sum of squares, four rows at a time and the rest singly: ten new rows go
// as 0-3, 4-7, then 8 and 9. It starts at finished_, so it can be called again after further rows
// were added and leaves the earlier sums alone.
void EmbeddingTable::finish() {
    std::size_t r = finished_;
    const std::size_t n = dimension_;
    for (; r + 4 <= rows_.size(); r += 4) {
        const auto sums =
            squares_of_four(vector(r), vector(r + 1), vector(r + 2), vector(r + 3), n);
        for (std::size_t k = 0; k < 4; ++k)
            rows_[r + k].squares = sums[k];
    }
    for (; r < rows_.size(); ++r) {
        const float* v = vector(r);
        float sum = 0.0f;
        for (std::size_t i = 0; i < n; ++i)
            sum += v[i] * v[i];
        rows_[r].squares = sum;
    }
    finished_ = rows_.size();
}

namespace {

// Every stored vector of exactly `dimension` floats whose bytes match its length, into `table`.
StoreResult<void> read_embeddings(Store& store, EmbeddingTable& table) {
    const std::size_t dimension = table.dimension();
    // The inner join leaves out embeddings whose note does not exist.
    auto q = query(store,
                   "SELECT e.note_id, n.title, n.workspace_id, e.dim, e.vec"
                   " FROM note_embeddings e JOIN notes n ON n.id = e.note_id");
    if (!q) return fail(std::move(q).error());
    Statement& stmt = q->stmt;
    for (;;) {
        bool more = false;
        ORVIX_TRY_ASSIGN(more, stmt.step());
        if (!more) break;
        // These views point into the statement's current row and last only until the next step;
        // add() copies what it keeps.
        std::string_view note_id;
        std::string_view title;
        std::optional<std::string_view> workspace_id;
        std::int64_t dim = 0;
        std::span<const std::uint8_t> vec;
        ORVIX_TRY_ASSIGN(note_id, stmt.column_text(0));
        ORVIX_TRY_ASSIGN(title, stmt.column_text(1));
        ORVIX_TRY_ASSIGN(workspace_id, stmt.column_optional_text(2));
        ORVIX_TRY_ASSIGN(dim, stmt.column_i64(3));
        ORVIX_TRY_ASSIGN(vec, stmt.column_blob(4));

        // Only vectors of the wanted length whose bytes agree with it.
        if (dim < 0 || static_cast<std::uint64_t>(dim) != dimension) continue;
        // The division comes first so that dimension * 4 cannot overflow in the second test, which
        // then catches stray bytes: for dimension 3, a blob of 13 bytes passes the first (13 / 4
        // is 3) but is not 12 long. Rows that do not fit are skipped without an error.
        if (dimension > vec.size() / 4 || vec.size() != dimension * 4) continue;
        table.add(note_id, title, workspace_id, vec.data());
    }
    table.finish();
    return {};
}

}  // namespace

// Reads into a table first, then copies each row into strings and a vector of its own, so the
// result does not depend on the table. A missing workspace stays nullopt here, unlike in
// get_note().
StoreResult<std::vector<StoredEmbedding>> load_embeddings(Store& store, std::size_t dimension) {
    EmbeddingTable table(dimension);
    ORVIX_TRY(read_embeddings(store, table));
    std::vector<StoredEmbedding> out;
    out.reserve(table.size());
    for (std::size_t r = 0; r < table.size(); ++r) {
        const auto workspace_id = table.workspace_id(r);
        const float* v = table.vector(r);
        out.push_back(
            StoredEmbedding{std::string(table.note_id(r)), std::string(table.title(r)),
                            workspace_id ? std::optional<std::string>(*workspace_id) : std::nullopt,
                            std::vector<float>(v, v + dimension)});
    }
    return out;
}

StoreResult<std::shared_ptr<const EmbeddingTable>> load_embeddings_shared(Store& store,
                                                                          std::size_t dimension) {
    Store::NotesCache& cache = store.notes_cache();
    // Only one search loads at a time; the others then share its result.
    std::lock_guard lock(cache.mutex);
    // Read before the rows are. If a write is announced during the load, the generation no longer
    // matches afterwards: this caller still gets its table, but it is not cached and the next
    // search loads again.
    const std::uint64_t generation = store.notes_generation();
    if (cache.value && cache.generation == generation && cache.key == dimension) {
        // The cast is unchecked, so only an EmbeddingTable may ever be put into cache.value.
        return std::static_pointer_cast<const EmbeddingTable>(cache.value);
    }
    auto table = std::make_shared<EmbeddingTable>(dimension);
    ORVIX_TRY(read_embeddings(store, *table));
    std::shared_ptr<const EmbeddingTable> shared = std::move(table);
    // Kept only when nothing was written meanwhile; a later write makes it stale at once.
    if (store.notes_generation() == generation) {
        cache.generation = generation;
        cache.key = dimension;
        // The cache holds one table, so a load for another dimension replaces it. Searches still
        // using the old one keep it alive through their own pointer.
        cache.value = shared;
    }
    return shared;
}

// Stores one embedding for each note: a second one, even from another model, replaces the first.
// The floats are written lowest byte first, as add() expects them, and dim is their number, so
// three floats give dim 3 and 12 bytes, the agreement read_embeddings() insists on. The model is
// only recorded; the loaders here select by length.
StoreResult<void> upsert_embedding(Store& store, std::string_view note_id, std::string_view model,
                                   const std::vector<float>& vector) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(vector.size() * 4);
    for (const float f : vector) {
        const auto u = std::bit_cast<std::uint32_t>(f);
        for (int shift = 0; shift < 32; shift += 8) {
            bytes.push_back(static_cast<std::uint8_t>(u >> shift));
        }
    }
    auto q = query(store,
                   "INSERT INTO note_embeddings(note_id, model, dim, vec, ts_ms)"
                   " VALUES (?1, ?2, ?3, ?4, ?5)"
                   " ON CONFLICT(note_id) DO UPDATE SET model = excluded.model,"
                   " dim = excluded.dim, vec = excluded.vec, ts_ms = excluded.ts_ms");
    if (!q) return fail(std::move(q).error());
    ORVIX_TRY(q->stmt.bind(1, note_id));
    ORVIX_TRY(q->stmt.bind(2, model));
    ORVIX_TRY(q->stmt.bind(3, static_cast<std::int64_t>(vector.size())));
    ORVIX_TRY(q->stmt.bind_blob(4, bytes));
    ORVIX_TRY(q->stmt.bind(5, now_ms()));
    ORVIX_TRY(q->stmt.run());
    store.notes_changed();
    return {};
}

StoreResult<std::vector<MissingEmbedding>> notes_missing_embeddings(Store& store) {
    return notes_missing_embeddings(store, -1);
}

// Lists the notes without an embedding row. Only its presence counts: a note whose text changed
// after it was embedded, or whose vector has another length, is not listed. There is no ORDER BY,
// so which notes a limit lets through is not defined.
StoreResult<std::vector<MissingEmbedding>> notes_missing_embeddings(Store& store,
                                                                    std::int64_t limit) {
    // SQLite reads a negative LIMIT as no limit.
    auto q = query(store,
                   "SELECT n.id, n.title, n.body FROM notes n"
                   " LEFT JOIN note_embeddings e ON e.note_id = n.id WHERE e.note_id IS NULL"
                   " LIMIT ?1");
    if (!q) return fail(std::move(q).error());
    Statement& stmt = q->stmt;
    ORVIX_TRY(stmt.bind(1, limit));
    std::vector<MissingEmbedding> out;
    for (;;) {
        bool more = false;
        ORVIX_TRY_ASSIGN(more, stmt.step());
        if (!more) break;
        MissingEmbedding& m = out.emplace_back();
        ORVIX_TRY_ASSIGN(m.id, stmt.column_string(0));
        ORVIX_TRY_ASSIGN(m.title, stmt.column_string(1));
        ORVIX_TRY_ASSIGN(m.body, stmt.column_string(2));
    }
    return out;
}

// A key that is not there gives an empty optional, which differs from a key stored with an empty
// value.
StoreResult<std::optional<std::string>> meta_get(Connection& conn, std::string_view key) {
    auto stmt = conn.prepare("SELECT v FROM meta WHERE k = ?1");
    if (!stmt) return fail(std::move(stmt).error());
    ORVIX_TRY(stmt->bind(1, key));
    bool found = false;
    ORVIX_TRY_ASSIGN(found, stmt->step());
    if (!found) return std::optional<std::string>{};
    std::string value;
    ORVIX_TRY_ASSIGN(value, stmt->column_string(0));
    return std::optional<std::string>(std::move(value));
}

StoreResult<std::optional<std::string>> meta_get(Store& store, std::string_view key) {
    auto conn = store.connection();
    if (!conn) return fail(std::move(conn).error());
    return meta_get(**conn, key);
}

// Adds the key or replaces its value in one statement, so no separate look-up is needed.
StoreResult<void> meta_set(Connection& conn, std::string_view key, std::string_view value) {
    auto stmt = conn.prepare(
        "INSERT INTO meta(k, v) VALUES (?1, ?2)"
        " ON CONFLICT(k) DO UPDATE SET v = excluded.v");
    if (!stmt) return fail(std::move(stmt).error());
    ORVIX_TRY(stmt->bind(1, key));
    ORVIX_TRY(stmt->bind(2, value));
    return stmt->run();
}

// No notes_changed() here: the cached embedding table holds nothing from meta.
StoreResult<void> meta_set(Store& store, std::string_view key, std::string_view value) {
    auto conn = store.connection();
    if (!conn) return fail(std::move(conn).error());
    return meta_set(**conn, key, value);
}

}  // namespace orvix
