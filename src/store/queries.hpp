#pragma once
// Current-state rows beside the log: note texts with their full-text index, one embedding per
// note, and the settings table.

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
// The same rows, shared with other readers until the next write of notes or embeddings through
// the store (the store's write operations and its transactions mark such writes).
StoreResult<std::shared_ptr<const std::vector<StoredEmbedding>>> load_embeddings_shared(
    Store& store, std::size_t dimension);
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
