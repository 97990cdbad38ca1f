#include "store/queries.hpp"

#include <bit>
#include <cstring>

#include "core/clock.hpp"

namespace orvix {

namespace {

std::uint32_t load_le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

StoreResult<void> upsert_note(Store& store, std::string_view id,
                              const std::optional<std::string>& workspace_id,
                              std::string_view title, std::string_view body) {
    auto conn = store.connection();
    if (!conn) return fail(std::move(conn).error());
    auto stmt = (*conn)->prepare(
        "INSERT INTO notes(id, workspace_id, title, body, updated_ms) VALUES (?1, ?2, ?3, ?4, ?5)"
        " ON CONFLICT(id) DO UPDATE SET workspace_id = excluded.workspace_id,"
        " title = excluded.title, body = excluded.body, updated_ms = excluded.updated_ms");
    if (!stmt) return fail(std::move(stmt).error());
    ORVIX_TRY(stmt->bind(1, id));
    ORVIX_TRY(stmt->bind(2, workspace_id));
    ORVIX_TRY(stmt->bind(3, title));
    ORVIX_TRY(stmt->bind(4, body));
    ORVIX_TRY(stmt->bind(5, now_ms()));
    return stmt->run();
}

StoreResult<std::optional<NoteRow>> get_note(Store& store, std::string_view id) {
    auto conn = store.connection();
    if (!conn) return fail(std::move(conn).error());
    auto stmt = (*conn)->prepare(
        "SELECT coalesce(workspace_id, ''), title, body, updated_ms FROM notes WHERE id = ?1");
    if (!stmt) return fail(std::move(stmt).error());
    ORVIX_TRY(stmt->bind(1, id));
    auto row = stmt->step();
    if (!row) return fail(std::move(row).error());
    if (!*row) return std::optional<NoteRow>{};
    auto ws = stmt->column_text(0);
    if (!ws) return fail(std::move(ws).error());
    auto title = stmt->column_text(1);
    if (!title) return fail(std::move(title).error());
    auto body = stmt->column_text(2);
    if (!body) return fail(std::move(body).error());
    auto updated = stmt->column_i64(3);
    if (!updated) return fail(std::move(updated).error());
    return std::optional<NoteRow>(
        NoteRow{std::string(*ws), std::string(*title), std::string(*body), *updated});
}

StoreResult<void> delete_note(Store& store, std::string_view id) {
    auto conn = store.connection();
    if (!conn) return fail(std::move(conn).error());
    auto stmt = (*conn)->prepare("DELETE FROM notes WHERE id = ?1");
    if (!stmt) return fail(std::move(stmt).error());
    ORVIX_TRY(stmt->bind(1, id));
    return stmt->run();
}

StoreResult<std::vector<SearchHit>> search_notes(Store& store, std::string_view query,
                                                 std::int64_t limit) {
    auto conn = store.connection();
    if (!conn) return fail(std::move(conn).error());
    auto stmt = (*conn)->prepare(
        "SELECT id, coalesce(workspace_id, ''), title,"
        " snippet(notes_fts, 3, '<mark>', '</mark>', '\xE2\x80\xA6', 12),"
        " bm25(notes_fts) AS score"
        " FROM notes_fts WHERE notes_fts MATCH ?1 ORDER BY score ASC LIMIT ?2");
    if (!stmt) return fail(std::move(stmt).error());
    ORVIX_TRY(stmt->bind(1, query));
    ORVIX_TRY(stmt->bind(2, limit));
    std::vector<SearchHit> hits;
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(std::move(row).error());
        if (!*row) break;
        SearchHit hit;
        auto id = stmt->column_text(0);
        if (!id) return fail(std::move(id).error());
        auto ws = stmt->column_text(1);
        if (!ws) return fail(std::move(ws).error());
        auto title = stmt->column_text(2);
        if (!title) return fail(std::move(title).error());
        auto snippet = stmt->column_text(3);
        if (!snippet) return fail(std::move(snippet).error());
        auto rank = stmt->column_f64(4);
        if (!rank) return fail(std::move(rank).error());
        hits.push_back(SearchHit{std::string(*id), std::string(*ws), std::string(*title),
                                 std::string(*snippet), *rank});
    }
    return hits;
}

StoreResult<std::vector<StoredEmbedding>> load_embeddings(Store& store, std::size_t dimension) {
    auto conn = store.connection();
    if (!conn) return fail(std::move(conn).error());
    auto stmt = (*conn)->prepare(
        "SELECT e.note_id, n.title, n.workspace_id, e.dim, e.vec"
        " FROM note_embeddings e JOIN notes n ON n.id = e.note_id");
    if (!stmt) return fail(std::move(stmt).error());
    std::vector<StoredEmbedding> out;
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(std::move(row).error());
        if (!*row) break;
        auto id = stmt->column_text(0);
        if (!id) return fail(std::move(id).error());
        auto title = stmt->column_text(1);
        if (!title) return fail(std::move(title).error());
        auto ws = stmt->column_optional_text(2);
        if (!ws) return fail(std::move(ws).error());
        auto dim = stmt->column_i64(3);
        if (!dim) return fail(std::move(dim).error());
        auto vec = stmt->column_blob(4);
        if (!vec) return fail(std::move(vec).error());

        if (*dim < 0 || static_cast<std::uint64_t>(*dim) != dimension) continue;
        if (dimension > vec->size() / 4 || vec->size() != dimension * 4) continue;
        StoredEmbedding e;
        e.note_id = std::string(*id);
        e.title = std::string(*title);
        if (*ws) e.workspace_id = std::string(**ws);
        e.vector.resize(dimension);
        const std::uint8_t* bytes = vec->data();
        for (std::size_t i = 0; i < dimension; ++i) {
            e.vector[i] = std::bit_cast<float>(load_le32(bytes + 4 * i));
        }
        out.push_back(std::move(e));
    }
    return out;
}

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
    auto conn = store.connection();
    if (!conn) return fail(std::move(conn).error());
    auto stmt = (*conn)->prepare(
        "INSERT INTO note_embeddings(note_id, model, dim, vec, ts_ms) VALUES (?1, ?2, ?3, ?4, ?5)"
        " ON CONFLICT(note_id) DO UPDATE SET model = excluded.model, dim = excluded.dim,"
        " vec = excluded.vec, ts_ms = excluded.ts_ms");
    if (!stmt) return fail(std::move(stmt).error());
    ORVIX_TRY(stmt->bind(1, note_id));
    ORVIX_TRY(stmt->bind(2, model));
    ORVIX_TRY(stmt->bind(3, static_cast<std::int64_t>(vector.size())));
    ORVIX_TRY(stmt->bind_blob(4, bytes));
    ORVIX_TRY(stmt->bind(5, now_ms()));
    return stmt->run();
}

StoreResult<std::vector<MissingEmbedding>> notes_missing_embeddings(Store& store) {
    auto conn = store.connection();
    if (!conn) return fail(std::move(conn).error());
    auto stmt = (*conn)->prepare(
        "SELECT n.id, n.title, n.body FROM notes n"
        " LEFT JOIN note_embeddings e ON e.note_id = n.id WHERE e.note_id IS NULL");
    if (!stmt) return fail(std::move(stmt).error());
    std::vector<MissingEmbedding> out;
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(std::move(row).error());
        if (!*row) break;
        auto id = stmt->column_text(0);
        if (!id) return fail(std::move(id).error());
        auto title = stmt->column_text(1);
        if (!title) return fail(std::move(title).error());
        auto body = stmt->column_text(2);
        if (!body) return fail(std::move(body).error());
        out.push_back({std::string(*id), std::string(*title), std::string(*body)});
    }
    return out;
}

StoreResult<std::optional<std::string>> meta_get(Store& store, std::string_view key) {
    auto conn = store.connection();
    if (!conn) return fail(std::move(conn).error());
    auto stmt = (*conn)->prepare("SELECT v FROM meta WHERE k = ?1");
    if (!stmt) return fail(std::move(stmt).error());
    ORVIX_TRY(stmt->bind(1, key));
    auto row = stmt->step();
    if (!row) return fail(std::move(row).error());
    if (!*row) return std::optional<std::string>{};
    auto v = stmt->column_text(0);
    if (!v) return fail(std::move(v).error());
    return std::optional<std::string>(std::string(*v));
}

StoreResult<void> meta_set(Store& store, std::string_view key, std::string_view value) {
    auto conn = store.connection();
    if (!conn) return fail(std::move(conn).error());
    auto stmt = (*conn)->prepare(
        "INSERT INTO meta(k, v) VALUES (?1, ?2) ON CONFLICT(k) DO UPDATE SET v = excluded.v");
    if (!stmt) return fail(std::move(stmt).error());
    ORVIX_TRY(stmt->bind(1, key));
    ORVIX_TRY(stmt->bind(2, value));
    return stmt->run();
}

}  // namespace orvix
