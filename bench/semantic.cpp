// note_semantic_search over 10,000 notes with 768-float vectors, against the bare work it cannot
// avoid: the same cosine over the same vectors already in memory, top ten kept. The embedding of
// the query comes from a loopback stand-in of the model server that answers at once. Prints the
// best of several runs of each and their ratio.
//
//     semantic [notes] [runs]

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "audio/output.hpp"
#include "core/log.hpp"
#include "intelligence/ollama.hpp"
#include "ipc/note_embeddings.hpp"
#include "store/queries.hpp"
#include "support/fake_host.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_dir.hpp"

using namespace orvix;
using Clock = std::chrono::steady_clock;

namespace {

// Every vector in the benchmark has this length: the query, the stored notes, the reload and the
// byte count of the bare scan, where one row comes to 768 * 4 = 3072 bytes.
constexpr std::size_t kDimension = 768;

// Draws from the caller's generator and moves it on, so the order of the calls decides which
// vector the query and each note get.
std::vector<float> random_vector(std::mt19937& rng) {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> v(kDimension);
    for (auto& x : v)
        x = normal(rng);
    return v;
}

// Goes through a floating-point duration so fractions survive: 1,234,567 ns becomes 1.234567 ms,
// where a whole-number cast would give 1.
double millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The cosine of every vector against the query, in the search's own arithmetic, top ten kept.
std::vector<std::pair<float, std::size_t>> brute_force(
    const std::vector<float>& q, const std::vector<std::vector<float>>& rows) {
    // The query's norm is the same for every row, so it is computed once; each row's norm is
    // summed in the same pass as its dot product. That pass runs to the row's length and indexes
    // the query with it, so no row may be longer than the query.
    float sq = 0.0f;
    for (const float x : q)
        sq += x * x;
    const float qn = std::sqrt(sq);
    std::vector<std::pair<float, std::size_t>> scored;
    scored.reserve(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto& v = rows[r];
        float sv = 0.0f;
        float dot = 0.0f;
        for (std::size_t i = 0; i < v.size(); ++i) {
            sv += v[i] * v[i];
            dot += q[i] * v[i];
        }
        scored.emplace_back(dot / (std::sqrt(sv) * qn), r);
    }
    // With fewer than ten rows the sort's middle iterator would pass the end without this clamp; 3
    // rows keep 3. Only the kept front is put in order, the rest is cut off by the resize.
    const std::size_t keep = std::min<std::size_t>(10, scored.size());
    std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep),
                      scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    scored.resize(keep);
    return scored;
}

}  // namespace

// Fills a store once, then times the full search, its parts, a raw database scan and the in-memory
// pass on the same data. A failed step or a disagreement on the best note exits with 1; missing a
// goal ratio does not.
int main(int argc, char** argv) {
    const std::size_t notes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10'000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
    log::set_filter("error");

    // Declared before the host, so it is destroyed after it: the host's data directory lies
    // inside.
    test_support::TempDir dir;
    host::FakeHost host(dir.path() / "data");
    ::unsetenv("ORVIX_OLLAMA_URL");
    ::unsetenv("ORVIX_EMBED_MODEL");

    // The fixed seed gives the same query and notes on every run of one build, so timings can be
    // compared.
    std::mt19937 rng(7);
    const std::vector<float> query = random_vector(rng);
    std::vector<std::string> numbers;
    for (const float x : query) {
        char text[32];
        // Nine significant digits are enough to bring a float back exactly, so the search can
        // score with the same query values the in-memory pass uses.
        std::snprintf(text, sizeof text, "%.9g", static_cast<double>(x));
        numbers.emplace_back(text);
    }
    test_support::FakeModelServer server;
    server.on("POST", "/api/embeddings", test_support::embedding_reply(numbers));

    InitOptions options;
    auto output = std::make_shared<audio::FakeOutput>();
    // The factory holds its own share of the output, which therefore lives as long as the factory
    // does.
    options.audio.make_backend = [output] { return std::make_unique<audio::FakeBackend>(output); };
    auto made = init_state(host, options);
    if (!made) {
        std::fprintf(stderr, "start-up failed: %s\n", made.error().display().c_str());
        return 1;
    }
    const auto state = *made;
    // Has to come before the first search or embedding call, so that their requests go to the
    // loopback server.
    set_ai_endpoint(*state->ai, server.endpoint());

    std::printf("storing %zu notes with %zu-float vectors...\n", notes, kDimension);
    // Position i holds the vector of "note-i"; the final comparison turns an index back into an id
    // this way.
    std::vector<std::vector<float>> vectors;
    vectors.reserve(notes);
    for (std::size_t i = 0; i < notes; ++i) {
        const std::string id = "note-" + std::to_string(i);
        vectors.push_back(random_vector(rng));
        if (!upsert_note(*state->store, id, std::nullopt, "Note " + std::to_string(i), "body") ||
            !upsert_embedding(*state->store, id, "nomic-embed-text", vectors.back())) {
            std::fprintf(stderr, "storing note %zu failed\n", i);
            return 1;
        }
    }

    // The search and the in-memory pass must agree on the best note.
    double best_search = std::numeric_limits<double>::infinity();
    std::string top;
    for (int r = 0; r < runs; ++r) {
        const auto start = Clock::now();
        auto hits = semantic_search(*state, SemanticSearchArgs{"what did I plan", 10});
        const auto took = Clock::now() - start;
        // A store smaller than ten notes can only return what it has: with 4 notes, 4 hits are
        // expected.
        if (!hits || hits->size() != std::min<std::size_t>(10, notes)) {
            std::fprintf(stderr, "search failed\n");
            return 1;
        }
        // Kept as the reference answer for both later checks, the search after a save and the
        // in-memory pass.
        top = hits->front().id;
        // The least time is kept because other load on the machine only adds to a run; a slower
        // first run that has to read the vectors drops out too.
        best_search = std::min(best_search, millis(took));
    }

    // Where the search's time goes: the query's embedding, and reading the vectors again after a
    // save (which makes the ones read before stale), timed alone and as part of a search.
    double best_embed = std::numeric_limits<double>::infinity();
    double best_load = std::numeric_limits<double>::infinity();
    double best_first = std::numeric_limits<double>::infinity();
    for (int r = 0; r < runs; ++r) {
        auto start = Clock::now();
        if (!ollama_embed(*state->ai, "nomic-embed-text", "what did I plan")) return 1;
        best_embed = std::min(best_embed, millis(Clock::now() - start));
        // Writes the same vector back, so the loaded copy goes stale while the right answer stays
        // the same. The clock is started again afterwards, leaving the save out of the figure.
        if (!upsert_embedding(*state->store, "note-0", "nomic-embed-text", vectors[0])) return 1;
        start = Clock::now();
        if (!load_embeddings_shared(*state->store, kDimension)) return 1;
        best_load = std::min(best_load, millis(Clock::now() - start));
        // The load just timed made the vectors current again. Without this second save the next
        // search would find them ready and not show the cost of a first search.
        if (!upsert_embedding(*state->store, "note-0", "nomic-embed-text", vectors[0])) return 1;
        start = Clock::now();
        auto hits = semantic_search(*state, SemanticSearchArgs{"what did I plan", 10});
        best_first = std::min(best_first, millis(Clock::now() - start));
        if (!hits || hits->empty() || hits->front().id != top) {
            std::fprintf(stderr, "the first search after a save found another best note\n");
            return 1;
        }
    }

    // The floor of any read from the database: the same rows stepped over on a connection of
    // its own, the blob bytes touched but not decoded.
    double best_scan = std::numeric_limits<double>::infinity();
    {
        sqlite3* db = nullptr;
        const std::string path = (state->data_dir / "orvix.db").string();
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "opening %s failed\n", path.c_str());
            // SQLite usually hands back a handle even when opening fails, and it still has to be
            // closed; closing null does nothing.
            sqlite3_close(db);
            return 1;
        }
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db,
                           "SELECT e.note_id, n.title, n.workspace_id, e.dim, e.vec"
                           " FROM note_embeddings e JOIN notes n ON n.id = e.note_id",
                           -1, &stmt, nullptr);
        // If the statement could not be prepared it is null, the loop is skipped and the best scan
        // time stays infinite.
        for (int r = 0; r < runs && stmt; ++r) {
            const auto start = Clock::now();
            std::size_t bytes = 0;
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                // Columns count from zero, so 4 is the vector.
                sqlite3_column_blob(stmt, 4);
                bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, 4));
            }
            // Rewinds the statement so the next run steps over all rows again.
            sqlite3_reset(stmt);
            best_scan = std::min(best_scan, millis(Clock::now() - start));
            // For 10,000 notes this is 30,720,000 bytes. A different total is reported but does
            // not end the program.
            if (bytes != notes * kDimension * 4) std::fprintf(stderr, "short scan\n");
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
    }

    double best_bare = std::numeric_limits<double>::infinity();
    std::size_t bare_top = 0;
    for (int r = 0; r < runs; ++r) {
        const auto start = Clock::now();
        // Takes the query straight from memory, so unlike the search's time this one holds no
        // embedding request.
        const auto scored = brute_force(query, vectors);
        const auto took = Clock::now() - start;
        bare_top = scored.front().second;
        best_bare = std::min(best_bare, millis(took));
    }
    if (top != "note-" + std::to_string(bare_top)) {
        std::fprintf(stderr, "the two disagree on the best note (%s, note-%zu)\n", top.c_str(),
                     bare_top);
        return 1;
    }

    std::printf("note_semantic_search: %.2f ms (best of %d)\n", best_search, runs);
    std::printf("in-memory cosine:     %.2f ms (best of %d)\n", best_bare, runs);
    // Best against best: 6 ms over 5 ms gives 1.20, just on the goal.
    std::printf("ratio:                %.2f (goal <= 1.2)\n", best_search / best_bare);
    std::printf("of the search: query embedding %.2f ms\n", best_embed);
    std::printf("first search after a save: %.2f ms (best of %d)\n", best_first, runs);
    std::printf("  of it, reading the vectors again: %.2f ms\n", best_load);
    std::printf("bare scan of the same rows (no decoding): %.2f ms\n", best_scan);
    // Compares the reload alone, without embedding or scoring, to the scan: 9 ms over 6 ms gives
    // 1.50.
    std::printf("reload ratio:         %.2f of the scan (goal <= 1.5)\n", best_load / best_scan);
    return 0;
}
