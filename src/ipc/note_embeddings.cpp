#include "ipc/note_embeddings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/float_sums.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "host/runtime.hpp"
#include "intelligence/ollama.hpp"

namespace orvix {

namespace {

constexpr std::string_view kIpcTarget = "orvix_lib::ipc";
constexpr std::string_view kAppTarget = "orvix_lib";

// The embeddings of one note. At most one request for the note is with the model server at a
// time: a save meanwhile only leaves its text as the pending one (a newer save replaces it), and
// the pending text is sent once the request under way has answered. Every save takes the next
// number of one process-wide sequence and makes it the note's current one; a vector is stored only
// while its number is still current, under the note's write lock, so a later save's vector is
// never overwritten by an earlier one's. Entries are kept for the life of the process (one small
// entry per note touched).
struct NoteGeneration {
    std::mutex write;
    std::atomic<std::uint64_t> current{0};

    std::mutex queue;
    bool in_flight = false;
    std::optional<std::pair<std::string, std::uint64_t>> pending;  // text and number
};

class GenerationRegistry {
  public:
    // The note's entry, made (with no schedule yet) when there is none.
    std::shared_ptr<NoteGeneration> entry(const std::string& note_id) {
        std::lock_guard lock(mutex_);
        auto& slot = notes_[note_id];
        if (!slot) slot = std::make_shared<NoteGeneration>();
        return slot;
    }

    // A new save of the note: its entry and its number.
    std::pair<std::shared_ptr<NoteGeneration>, std::uint64_t> schedule(const std::string& note_id) {
        std::lock_guard lock(mutex_);
        auto& slot = notes_[note_id];
        if (!slot) slot = std::make_shared<NoteGeneration>();
        const std::uint64_t number = ++sequence_;
        slot->current.store(number);
        return {slot, number};
    }

    // The last number handed out so far.
    std::uint64_t sequence() const {
        std::lock_guard lock(mutex_);
        return sequence_;
    }

  private:
    mutable std::mutex mutex_;
    std::uint64_t sequence_ = 0;
    std::unordered_map<std::string, std::shared_ptr<NoteGeneration>> notes_;
};

GenerationRegistry& generations() {
    // Never destroyed: embedding tasks may still run while the program's statics are torn down.
    static GenerationRegistry* const registry = std::make_unique<GenerationRegistry>().release();
    return *registry;
}

// Whether a failed embedding means the model server cannot be reached now (nothing was sent or
// the exchange ran out of time), as opposed to a refusal of this one text.
bool server_unreachable(const StoreError& error) {
    const std::string& detail = error.detail();
    return detail.starts_with("ollama embed: ") || detail.ends_with(ollama_timeout_text);
}

float sum_of_squares(const std::vector<float>& v) {
    float sum = 0.0f;
    for (const float x : v)
        sum += x * x;
    return sum;
}

struct EmbedJob {
    std::shared_ptr<AiState> ai;
    std::shared_ptr<Store> store;
    std::string note_id;
    std::shared_ptr<NoteGeneration> generation;
};

void store_note_vector(const EmbedJob& job, const std::string& model, std::uint64_t number,
                       StoreResult<std::vector<float>> vector) {
    if (!vector) {
        log::debug(kIpcTarget, "embedding skipped",
                   {{"note", job.note_id}, {"err", vector.error().display()}});
        return;
    }
    std::lock_guard lock(job.generation->write);
    if (job.generation->current.load() != number) {
        log::debug(kIpcTarget, "embedding superseded", {{"note", job.note_id}});
        return;
    }
    if (auto stored = upsert_embedding(*job.store, job.note_id, model, *vector); !stored) {
        log::warn(kIpcTarget, "embedding persist failed",
                  {{"note", job.note_id}, {"err", stored.error().display()}});
    }
}

// Sends one text of the note; when the answer is in (and stored or dropped), the text saved
// meanwhile, if any, goes next.
void send_note_text(EmbedJob job, std::string text, std::uint64_t number) {
    const std::string model = embed_model_from_env();
    AiState& ai = *job.ai;
    start_ollama_embed(ai, model, text,
                       host::continue_on<StoreResult<std::vector<float>>>(
                           host::shared_runtime(), [job = std::move(job), model, number](
                                                       StoreResult<std::vector<float>> vector) {
                               store_note_vector(job, model, number, std::move(vector));
                               std::optional<std::pair<std::string, std::uint64_t>> next;
                               {
                                   std::lock_guard lock(job.generation->queue);
                                   next.swap(job.generation->pending);
                                   if (!next) job.generation->in_flight = false;
                               }
                               if (next) send_note_text(job, std::move(next->first), next->second);
                           }));
}

}  // namespace

std::string embed_model_from_env() {
    const char* value = std::getenv("ORVIX_EMBED_MODEL");
    if (value && is_valid_utf8(value)) return std::string(value);
    return std::string(default_embed_model);
}

std::string note_embedding_text(std::string_view title, std::string_view body) {
    return fmt::format("{}\n\n{}", title, body);
}

namespace {

struct Scored {
    std::size_t row;
    float score;
};

// Highest first; NaN scores are equal to each other and below every number; equal scores keep
// the rows' order. A strict total order, so a partial sort gives the same first hits as a stable
// sort of them all.
bool ranks_before(const Scored& a, const Scored& b) {
    const bool a_nan = std::isnan(a.score);
    const bool b_nan = std::isnan(b.score);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.score != b.score) return a.score > b.score;
    return a.row < b.row;
}

// The best `limit` of the scores, best first.
void keep_best(std::vector<Scored>& scored, std::size_t limit) {
    if (scored.size() > limit) {
        std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(limit),
                          scored.end(), ranks_before);
        scored.resize(limit);
    } else {
        std::sort(scored.begin(), scored.end(), ranks_before);
    }
}

// The cosine of a row whose dot product with the query and sum of squares are known.
float cosine(float dot, float row_squares, float query_norm) {
    return dot / (std::sqrt(row_squares) * query_norm);
}

}  // namespace

std::vector<SemanticHit> rank_embeddings(const std::vector<float>& query,
                                         const std::vector<StoredEmbedding>& rows,
                                         std::size_t limit) {
    std::vector<SemanticHit> hits;
    if (query.empty() || limit == 0) return hits;
    const float query_squares = sum_of_squares(query);
    // A sum that is not a number goes on: its hits score NaN and sort last.
    if (query_squares == 0.0f) return hits;
    const float query_norm = std::sqrt(query_squares);

    std::vector<Scored> scored;
    scored.reserve(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const std::vector<float>& v = rows[r].vector;
        if (v.empty()) continue;
        // One pass: the row's squares over all of it, the dot product over the shared length.
        const std::size_t n = std::min(query.size(), v.size());
        float row_squares = 0.0f;
        float dot = 0.0f;
        std::size_t i = 0;
        for (; i < n; ++i) {
            row_squares += v[i] * v[i];
            dot += query[i] * v[i];
        }
        for (; i < v.size(); ++i)
            row_squares += v[i] * v[i];
        if (row_squares == 0.0f) continue;
        scored.push_back({r, cosine(dot, row_squares, query_norm)});
    }

    keep_best(scored, limit);
    hits.reserve(scored.size());
    for (const auto& s : scored) {
        const StoredEmbedding& row = rows[s.row];
        hits.push_back(SemanticHit{row.note_id, row.title, row.workspace_id, s.score});
    }
    return hits;
}

std::vector<SemanticHit> rank_embeddings(const std::vector<float>& query,
                                         const EmbeddingTable& table, std::size_t limit) {
    std::vector<SemanticHit> hits;
    if (query.empty() || limit == 0) return hits;
    const float query_squares = sum_of_squares(query);
    if (query_squares == 0.0f) return hits;
    const float query_norm = std::sqrt(query_squares);
    const std::size_t n = std::min(query.size(), table.dimension());
    const float* q = query.data();

    std::vector<Scored> scored;
    scored.reserve(table.size());
    const auto add = [&](std::size_t r, float dot) {
        const float row_squares = table.squares(r);
        if (table.dimension() == 0 || row_squares == 0.0f) return;
        scored.push_back({r, cosine(dot, row_squares, query_norm)});
    };
    std::size_t r = 0;
    for (; r + 4 <= table.size(); r += 4) {
        const auto dots = dot_products_of_four(q, table.vector(r), table.vector(r + 1),
                                               table.vector(r + 2), table.vector(r + 3), n);
        for (std::size_t k = 0; k < 4; ++k)
            add(r + k, dots[k]);
    }
    for (; r < table.size(); ++r) {
        const float* v = table.vector(r);
        float dot = 0.0f;
        for (std::size_t i = 0; i < n; ++i)
            dot += q[i] * v[i];
        add(r, dot);
    }

    keep_best(scored, limit);
    hits.reserve(scored.size());
    for (const auto& s : scored) {
        const auto workspace_id = table.workspace_id(s.row);
        hits.push_back(SemanticHit{
            std::string(table.note_id(s.row)), std::string(table.title(s.row)),
            workspace_id ? std::optional<std::string>(*workspace_id) : std::nullopt, s.score});
    }
    return hits;
}

void schedule_note_embedding(std::shared_ptr<AppState> state, std::string note_id,
                             std::string title, std::string body) {
    auto [generation, number] = generations().schedule(note_id);
    std::string text = note_embedding_text(title, body);
    {
        std::lock_guard lock(generation->queue);
        if (generation->in_flight) {
            // The text of an earlier save that is still waiting is never sent.
            generation->pending.emplace(std::move(text), number);
            return;
        }
        generation->in_flight = true;
    }
    // The job holds what it needs, not the whole state.
    send_note_text(EmbedJob{state->ai, state->store, std::move(note_id), std::move(generation)},
                   std::move(text), number);
}

namespace {

struct Backfill {
    std::shared_ptr<AppState> state;
    std::string model;
    std::uint64_t listed_at = 0;
    std::vector<MissingEmbedding> notes;
    std::size_t next = 0;
    std::function<void()> done;

    void finish() {
        log::info(kAppTarget, "embedding backfill done");
        if (done) done();
    }
};

// Embeds the backfill's next note; its answer, on the runtime, stores the vector and goes on.
void backfill_next(std::shared_ptr<Backfill> run) {
    if (run->next >= run->notes.size()) {
        run->finish();
        return;
    }
    const MissingEmbedding& note = run->notes[run->next];
    AiState& ai = *run->state->ai;
    start_ollama_embed(
        ai, run->model, note_embedding_text(note.title, note.body),
        host::continue_on<StoreResult<std::vector<float>>>(
            host::shared_runtime(), [run](StoreResult<std::vector<float>> vector) {
                const MissingEmbedding& note = run->notes[run->next++];
                if (!vector) {
                    log::debug(kAppTarget, "backfill embed skipped",
                               {{"note", note.id}, {"err", vector.error().display()}});
                    if (server_unreachable(vector.error())) {
                        run->finish();
                        return;
                    }
                } else {
                    const auto generation = generations().entry(note.id);
                    std::lock_guard lock(generation->write);
                    // A failure (the note was deleted meanwhile, ...) leaves the note for the
                    // next start; a note saved again since the list was read has its own task.
                    if (generation->current.load() <= run->listed_at) {
                        (void)upsert_embedding(*run->state->store, note.id, run->model, *vector);
                    }
                }
                backfill_next(run);
            }));
}

}  // namespace

void run_embedding_backfill(std::shared_ptr<AppState> state, std::function<void()> done) {
    auto run = std::make_shared<Backfill>();
    run->state = std::move(state);
    run->model = embed_model_from_env();
    run->done = std::move(done);
    // A save scheduled after this point may carry a newer text than the one read below; its own
    // task stores that note's vector.
    run->listed_at = generations().sequence();
    auto missing = notes_missing_embeddings(*run->state->store, embed_backfill_cap);
    if (!missing) {
        log::warn(kAppTarget, "embed backfill query", {{"err", missing.error().display()}});
        if (run->done) run->done();
        return;
    }
    if (missing->empty()) {
        if (run->done) run->done();
        return;
    }
    log::info(
        kAppTarget, "embedding backfill starting",
        {{"total", std::to_string(missing->size())}, {"cap", std::to_string(embed_backfill_cap)}});
    run->notes = std::move(*missing);
    backfill_next(std::move(run));
}

namespace {

// Steps 3 on of a search: the query's embedding ranked against the stored vectors.
StoreResult<std::vector<SemanticHit>> rank_stored(AppState& state, const SemanticSearchArgs& args,
                                                  StoreResult<std::vector<float>> vector) {
    if (!vector) {
        log::debug(kIpcTarget, "semantic search: embed unavailable",
                   {{"err", vector.error().display()}});
        return std::vector<SemanticHit>{};
    }
    if (vector->empty() || sum_of_squares(*vector) == 0.0f) return std::vector<SemanticHit>{};
    auto rows = load_embeddings_shared(*state.store, vector->size());
    if (!rows) return fail(std::move(rows).error());
    // A negative limit, read as an unsigned count, keeps every hit.
    const auto limit = static_cast<std::size_t>(args.limit.value_or(default_semantic_limit));
    return rank_embeddings(*vector, **rows, limit);
}

}  // namespace

StoreResult<std::vector<SemanticHit>> semantic_search(AppState& state,
                                                      const SemanticSearchArgs& args) {
    const std::string_view query = trim_white_space(args.query);
    if (query.empty()) return std::vector<SemanticHit>{};
    return rank_stored(state, args, ollama_embed(*state.ai, embed_model_from_env(), query));
}

void add_semantic_search_command(ipc::Dispatcher& dispatcher) {
    // The query's embedding is asked for on the client's transfer thread; no worker waits for
    // it, and the ranking goes on on the runtime once it is in.
    dispatcher.add_answering(
        "note_semantic_search",
        [](ipc::Resolver resolver, std::shared_ptr<AppState> state, SemanticSearchArgs args) {
            const std::string query(trim_white_space(args.query));
            if (query.empty()) {
                ipc::answer(resolver,
                            StoreResult<std::vector<SemanticHit>>(std::vector<SemanticHit>{}));
                return;
            }
            auto answer = std::make_shared<ipc::Resolver>(std::move(resolver));
            AiState& ai = *state->ai;
            start_ollama_embed(
                ai, embed_model_from_env(), query,
                host::continue_on<StoreResult<std::vector<float>>>(
                    host::shared_runtime(),
                    [answer, state = std::move(state),
                     args = std::move(args)](StoreResult<std::vector<float>> vector) {
                        ipc::answer(*answer, rank_stored(*state, args, std::move(vector)));
                    }));
        },
        ipc::StateKey{}, ipc::args_key<SemanticSearchArgs>());
}

}  // namespace orvix
