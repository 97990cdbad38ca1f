#pragma once
// Current-state rows beside the log: note texts with their full-text index, one embedding per
// note, and the settings table.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.hpp"
#include "store/store.hpp"

namespace orvix {

struct NoteRow {
    std::string workspace_id;  // "" when the note has none
    std::string title;
    std::string body;
    std::int64_t updated_ms = 0;
};

struct StoredEmbedding {
    std::string note_id;
    std::string title;
    std::optional<std::string> workspace_id;
    std::vector<float> vector;
};

// The stored vectors of one length, side by side, with the texts a hit names: what a search ranks.
// The vectors lie in blocks of rows, so that a growing table never moves one; each row's sum of
// squares, added in index order in single precision, is kept beside it, so that a ranking reads
// each vector once.
class EmbeddingTable {
  public:
    explicit EmbeddingTable(std::size_t dimension)
        : dimension_(dimension),
          block_rows_(dimension == 0 ? kBlockFloats
                                     : std::max<std::size_t>(1, kBlockFloats / dimension)) {}

    std::size_t dimension() const { return dimension_; }
    std::size_t size() const { return rows_.size(); }
    const float* vector(std::size_t row) const {
        return blocks_[row / block_rows_].get() + (row % block_rows_) * dimension_;
    }
    float squares(std::size_t row) const { return rows_[row].squares; }
    std::string_view note_id(std::size_t row) const { return text(rows_[row].note_id); }
    std::string_view title(std::size_t row) const { return text(rows_[row].title); }
    std::optional<std::string_view> workspace_id(std::size_t row) const {
        if (!rows_[row].has_workspace) return std::nullopt;
        return text(rows_[row].workspace_id);
    }

    // Adds a row whose vector is `dimension` floats, stored as little-endian bytes.
    void add(std::string_view note_id, std::string_view title,
             std::optional<std::string_view> workspace_id, const std::uint8_t* vector_bytes);
    // Computes the sums of squares of the rows added since the last call.
    void finish();

  private:
    // Blocks of under 64 KiB come from the heap's free lists rather than from pages mapped for
    // each, so that a table read again after a save reuses the memory of the one it replaces.
    static constexpr std::size_t kBlockFloats = 16'000;
    struct Span {
        std::size_t at = 0;
        std::size_t size = 0;
    };
    struct Row {
        Span note_id;
        Span title;
        Span workspace_id;
        bool has_workspace = false;
        float squares = 0.0f;
    };
    std::string_view text(Span s) const { return std::string_view(texts_).substr(s.at, s.size); }
    Span keep(std::string_view text);

    std::size_t dimension_;
    std::size_t block_rows_;
    std::size_t finished_ = 0;
    std::vector<std::unique_ptr<float[]>> blocks_;
    std::vector<Row> rows_;
    // The texts of every row, one after the other.
    std::string texts_;
};

struct MissingEmbedding {
    std::string id;
    std::string title;
    std::string body;
};

// Inserts the note or updates every field of the existing row; `updated_ms` is the current time.
StoreResult<void> upsert_note(Store& store, std::string_view id,
                              const std::optional<std::string>& workspace_id,
                              std::string_view title, std::string_view body);
StoreResult<std::optional<NoteRow>> get_note(Store& store, std::string_view id);
// Deleting a missing note is not an error. The note's index row and embedding go with it.
StoreResult<void> delete_note(Store& store, std::string_view id);

// The same on a connection the caller holds, e.g. inside a transaction with other writes. This
// upsert_note gives back the `updated_ms` it stored.
StoreResult<std::int64_t> upsert_note(Connection& conn, std::string_view id,
                                      const std::optional<std::string>& workspace_id,
                                      std::string_view title, std::string_view body);
StoreResult<std::optional<NoteRow>> get_note(Connection& conn, std::string_view id);
StoreResult<void> delete_note(Connection& conn, std::string_view id);
// `query` is a full-text query expression; best match (lowest bm25) first.
StoreResult<std::vector<SearchHit>> search_notes(Store& store, std::string_view query,
                                                 std::int64_t limit);

// Every stored vector of exactly `dimension` floats whose bytes match its length.
StoreResult<std::vector<StoredEmbedding>> load_embeddings(Store& store, std::size_t dimension);
// The same rows as a table, in the same order, shared with other readers until the next write of
// notes or embeddings through the store (the store's write operations and its transactions mark
// such writes).
StoreResult<std::shared_ptr<const EmbeddingTable>> load_embeddings_shared(Store& store,
                                                                          std::size_t dimension);
StoreResult<void> upsert_embedding(Store& store, std::string_view note_id, std::string_view model,
                                   const std::vector<float>& vector);
StoreResult<std::vector<MissingEmbedding>> notes_missing_embeddings(Store& store);
// At most `limit` of them (a negative limit reads them all).
StoreResult<std::vector<MissingEmbedding>> notes_missing_embeddings(Store& store,
                                                                    std::int64_t limit);

StoreResult<std::optional<std::string>> meta_get(Store& store, std::string_view key);
StoreResult<void> meta_set(Store& store, std::string_view key, std::string_view value);
StoreResult<std::optional<std::string>> meta_get(Connection& conn, std::string_view key);
StoreResult<void> meta_set(Connection& conn, std::string_view key, std::string_view value);

}  // namespace orvix
