#pragma once
// Note embeddings and the semantic search. Every note gets one vector from the model server,
// computed from "{title}\n\n{body}" and kept in the embeddings table: a task per saved note, and
// one backfill at start-up for the notes that have none yet. note_semantic_search embeds the
// query and ranks the stored vectors of the same length by cosine similarity. None of them tells
// the user about a model-server failure: a note keeps its older vector, a search finds nothing.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.hpp"
#include "ipc/args.hpp"
#include "ipc/dispatcher.hpp"
#include "state/app_state.hpp"
#include "store/queries.hpp"

namespace orvix {

inline constexpr std::string_view default_embed_model = "nomic-embed-text";
// The most notes one start-up backfill embeds; the rest wait for the next start.
inline constexpr std::int64_t embed_backfill_cap = 200;
// The number of hits a search returns when the page gives no limit.
inline constexpr std::int64_t default_semantic_limit = 10;

// ORVIX_EMBED_MODEL as it is (an empty value included) when set and valid UTF-8, otherwise
// default_embed_model. Read anew at every use.
std::string embed_model_from_env();

// "{title}\n\n{body}"
std::string note_embedding_text(std::string_view title, std::string_view body);

// Ranks `rows` against `query`: rows with an empty or all-zero vector are left out, the score is
// the cosine over the first min(n, m) elements, summed in index order in single precision. The
// highest score comes first; equal scores keep the rows' order; scores that are not a number go
// last. At most `limit` hits (none when the query is empty or all zeros).
std::vector<SemanticHit> rank_embeddings(const std::vector<float>& query,
                                         const std::vector<StoredEmbedding>& rows,
                                         std::size_t limit);
// The same over a table of stored vectors, with the sums of squares it keeps.
std::vector<SemanticHit> rank_embeddings(const std::vector<float>& query,
                                         const EmbeddingTable& table, std::size_t limit);

// Embeds the note's text in the background and stores the vector. At most one request per note is
// with the model server at a time: a save while one is under way waits as the note's pending
// text, replacing the text of an earlier save that waited (which is never sent), and goes once
// that request has answered. The latest save wins: the vector of a save followed by another one
// is dropped instead of stored.
void schedule_note_embedding(std::shared_ptr<AppState> state, std::string note_id,
                             std::string title, std::string body);

// The start-up backfill: embeds, one after the other, up to embed_backfill_cap notes that have no
// vector. A note the model server refuses (a failure status, an unreadable or empty reply) is
// skipped; a connection failure or a time-out ends the run. Returns once the notes are listed;
// the run goes on in the background (no worker waits on the model server), and `done` runs when
// it is over.
void run_embedding_backfill(std::shared_ptr<AppState> state, std::function<void()> done = {});

// The body of note_semantic_search, outside the dispatcher; it waits for the model server on the
// calling thread.
StoreResult<std::vector<SemanticHit>> semantic_search(AppState& state,
                                                      const SemanticSearchArgs& args);

// Registers note_semantic_search (keys state, args).
void add_semantic_search_command(ipc::Dispatcher& dispatcher);

// The command files of the dispatcher name them from inside ipc as well.
namespace ipc {
using orvix::add_semantic_search_command;
using orvix::run_embedding_backfill;
using orvix::schedule_note_embedding;
}  // namespace ipc

}  // namespace orvix
