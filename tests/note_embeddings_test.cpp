/*
 * Checks how notes get embedding vectors and how a search ranks them, by running the real
 * application state against a scripted model server. Text leaves for that server along three paths
 * (a save, a backfill run, a search), and the tests read back the requests it recorded, the rows
 * in the store, the captured log lines and the hits. EmbeddingScript picks the reply by prompt,
 * and Gate holds chosen replies back so that a test can act while a request is under way. The
 * request list grows over a whole test, so counts are taken as a difference from an earlier size
 * or as the total so far. Background work has to be waited for, with wait_idle or the backfill's
 * callback, before its results are read. Two ranking tests call rank_embeddings directly and
 * recompute the scores by hand.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/output.hpp"
#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "host/runtime.hpp"
#include "ipc/note_embeddings.hpp"
#include "store/queries.hpp"
#include "support/dispatch.hpp"
#include "support/fake_host.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_dir.hpp"

using namespace orvix;
using namespace orvix::test_support;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

// Sets or unsets one environment variable for a scope and puts the old value back afterwards.
class ScopedEnv {
  public:
    // The name pointer is kept, not copied, so it has to stay valid until the destructor has run;
    // the string literals used here do.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied into a string at once, because a later setenv or unsetenv may
        // invalidate the pointer getenv returned. An unset variable leaves old_ empty, which makes
        // the destructor unset it again.
        if (const char* old = std::getenv(name)) old_ = old;
        apply(value);
    }
    ~ScopedEnv() { apply(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    // Unset and set-to-empty are different states here: nullopt removes the variable, while an
    // empty string leaves it present with no characters. The model test relies on that difference.
    void apply(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    const char* name_;
    std::optional<std::string> old_;
};

// Escapes with the application's own JSON writer, so expected bodies follow the same escaping
// rules as that writer.
std::string json_string(std::string_view text) {
    std::string out;
    append_json_string(out, text);
    return out;
}

// Builds the exact body a request must have: model first, then prompt, no spaces. The tests
// compare it as text, so a changed key order or added whitespace counts as a difference.
std::string embed_request(std::string_view model, std::string_view prompt) {
    return R"({"model":)" + json_string(model) + R"(,"prompt":)" + json_string(prompt) + "}";
}

// The prompt of an embedding request.
std::string prompt_of(const ReceivedRequest& request) {
    const auto body = parse_json(request.body);
    // A body that is not an object with a prompt yields the empty string; the script then finds no
    // entry, unless one was set for the empty prompt, and uses its default reply.
    if (!body || !body->is_object() || !body->contains("prompt")) return {};
    return (*body)["prompt"].get<std::string>();
}

// Replies per prompt: a handler of its own for some prompts, a default for the others. Handlers
// run on the server's threads, so the script outlives the server.
class EmbeddingScript {
  public:
    void set(std::string prompt, Handler handler) {
        std::lock_guard lock(mutex_);
        by_prompt_[std::move(prompt)] = std::move(handler);
    }
    void set_default(Handler handler) {
        std::lock_guard lock(mutex_);
        fallback_ = std::move(handler);
    }
    // The returned handler looks the prompt up when a request arrives, so replies set after it was
    // registered with the server still take effect. It captures this, which is why the script must
    // not be moved or destroyed while the server may call it.
    Handler handler() {
        return [this](const ReceivedRequest& request, ReplyWriter& w) {
            // The chosen handler is copied under the lock and called after the lock is released. A
            // stalled reply run under the lock would block other requests and also any set() call
            // from the test thread.
            Handler h;
            {
                std::lock_guard lock(mutex_);
                const auto found = by_prompt_.find(prompt_of(request));
                h = found != by_prompt_.end() ? found->second : fallback_;
            }
            h(request, w);
        };
    }

  private:
    std::mutex mutex_;
    std::map<std::string, Handler> by_prompt_;
    // Three components is the length most tests store and count, and it points along the first
    // axis, so a stored vector's score against it is its first component divided by its length.
    Handler fallback_ = embedding_reply({"1", "0", "0"});
};

// A real application state against a fake host, a fake audio device and the fake model server.
class EmbeddingTest : public ::testing::Test {
  protected:
    // The variables are cleared before init_state runs, so settings from the developer's shell
    // cannot change the endpoint or model under test. The command is added and the state
    // registered before the dispatcher opens.
    EmbeddingTest() : data(dir.path() / "data"), host(data), dispatcher(host) {
        ::unsetenv("ORVIX_OLLAMA_URL");
        ::unsetenv("ORVIX_OLLAMA_MODEL");
        ::unsetenv("ORVIX_EMBED_MODEL");
        server.on("POST", "/api/embeddings", script.handler());
        state = start();
        ipc::add_semantic_search_command(dispatcher);
        dispatcher.register_state(state);
        dispatcher.open();
    }
    // The gate opens first: a reply still stalled on it would otherwise keep its request, and so
    // the wait for idle, from finishing. Both happen in the destructor body, while the members
    // that background work uses still exist.
    ~EmbeddingTest() override {
        gate.open();
        host.wait_idle();
    }

    // Builds a further state over the same host, and so over the same data directory. A test calls
    // it again to get shorter time-outs while keeping the notes already added. Returns null after
    // recording a failure if initialisation fails.
    std::shared_ptr<AppState> start(HttpTimeouts http = {10s, 2s, std::nullopt}) {
        InitOptions o;
        auto out = output;
        // The factory holds its own shared pointer to the fake output rather than capturing the
        // fixture.
        o.audio.make_backend = [out] { return std::make_unique<audio::FakeBackend>(out); };
        o.http = http;
        auto s = init_state(host, o);
        EXPECT_TRUE(s) << s.error().display();
        if (!s) return nullptr;
        set_ai_endpoint(*(*s)->ai, server.endpoint());
        return *s;
    }

    std::string add_note(const std::string& id, const std::string& title, const std::string& body,
                         std::optional<std::string> workspace = std::nullopt) {
        // EXPECT rather than ASSERT, since gtest's fatal assertions can only be used in functions
        // returning void.
        EXPECT_TRUE(upsert_note(*state->store, id, workspace, title, body));
        return id;
    }
    // Writes a vector straight to the store without a request, so request counts stay untouched. A
    // failed ASSERT leaves only this helper, not the calling test.
    void store_vector(const std::string& id, const std::vector<float>& v,
                      std::string_view model = "nomic-embed-text") {
        ASSERT_TRUE(upsert_embedding(*state->store, id, model, v));
    }
    // The note's stored vector of that length, if any.
    std::optional<std::vector<float>> vector_of(const std::string& id, std::size_t dim) {
        auto rows = load_embeddings(*state->store, dim);
        EXPECT_TRUE(rows);
        for (auto& r : *rows) {
            if (r.note_id == id) return r.vector;
        }
        return std::nullopt;
    }
    std::size_t row_count(std::size_t dim) { return load_embeddings(*state->store, dim)->size(); }

    // Waits (at most a generous bound) until the note's vector has that value.
    bool wait_for_vector(const std::string& id, const std::vector<float>& expected) {
        // 1000 tries with 10 ms between them make at least 10 s before it gives up. Comparing an
        // optional with a vector is false while no row exists, so a missing vector simply means
        // another try.
        for (int i = 0; i < 1000; ++i) {
            if (vector_of(id, expected.size()) == expected) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // One backfill run, waited for to its end.
    void backfill(const std::shared_ptr<AppState>& s) {
        std::promise<void> over;
        // The callback fulfils the promise when the run ends, and the 60 s bound turns a stuck run
        // into a failed test instead of a hang.
        run_embedding_backfill(s, [&over] { over.set_value(); });
        ASSERT_EQ(over.get_future().wait_for(60s), std::future_status::ready);
    }

    // Calls the search function directly, past the dispatcher and JSON, which gives access to the
    // float scores. command() below covers the route through the dispatcher.
    std::vector<SemanticHit> search(const std::string& query,
                                    std::optional<std::int64_t> limit = std::nullopt) {
        auto hits = semantic_search(*state, SemanticSearchArgs{query, limit});
        EXPECT_TRUE(hits) << hits.error().display();
        return hits ? *hits : std::vector<SemanticHit>{};
    }
    std::vector<std::string> ids(const std::vector<SemanticHit>& hits) {
        std::vector<std::string> out;
        for (const auto& h : hits)
            out.push_back(h.id);
        return out;
    }
    Answer command(Json args) {
        // The command's parameters are nested under one "args" key, so callers pass only the inner
        // object.
        auto a = call(dispatcher, "note_semantic_search", Json{{"args", std::move(args)}});
        EXPECT_TRUE(a);
        return a ? *a : Answer{};
    }

    // The order of these members matters. They are built from top to bottom, so dir comes before
    // data, data before host and host before dispatcher. They are destroyed in reverse, so the
    // server goes before the script and the gate that its handlers use.
    TempDir dir;
    std::filesystem::path data;
    host::FakeHost host;
    std::shared_ptr<audio::FakeOutput> output = std::make_shared<audio::FakeOutput>();
    Gate gate;
    EmbeddingScript script;
    FakeModelServer server;
    ipc::Dispatcher dispatcher;
    std::shared_ptr<AppState> state;
};

// ---- The requests --------------------------------------------------------------------------

TEST_F(EmbeddingTest, EachPathSendsItsTextUnderTheModelOfTheEnvironment) {
    // The quotes, line break and tab make the escaping of the body visible in the comparisons
    // below.
    add_note("n1", "Plan", "line one \"q\"\n\tend");
    // Gives n1 its vector before the cases start. Otherwise the first backfill in the loop would
    // send n1 as well if its save had failed, and the count of three requests would depend on
    // that.
    backfill(state);
    struct Case {
        std::optional<std::string> env;
        std::string model;
    };
    // Unset falls back to the default model, a plain name is used as it stands, an empty value is
    // sent as an empty name, and a value that is not valid UTF-8 falls back to the default.
    const Case cases[] = {
        {std::nullopt, "nomic-embed-text"},
        {"mxbai-embed-large", "mxbai-embed-large"},
        {"", ""},
        {"bad\xff", "nomic-embed-text"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        ScopedEnv env("ORVIX_EMBED_MODEL", c.env);
        const std::size_t before = server.requests().size();

        // The title and body as note_save hands them over.
        schedule_note_embedding(state, "n1", "Plan", "line one \"q\"\n\tend");
        // Waiting here fixes the order of the recorded requests: save, search, backfill. The
        // checks below address them by position.
        host.wait_idle();
        search("  caf\xc3\xa9 \n");
        // The backfill reads them from the notes table: one new note without a vector.
        add_note("b" + std::to_string(++n), "Stored", " body ");
        backfill(state);

        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), before + 3);
        for (std::size_t i = before; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].method, "POST");
            EXPECT_EQ(requests[i].target, "/api/embeddings");
            EXPECT_EQ(requests[i].header("Content-Type"), "application/json");
        }
        EXPECT_EQ(requests[before].body, embed_request(c.model, "Plan\n\nline one \"q\"\n\tend"));
        // The query is trimmed before it is sent, whereas the note body " body " in the next check
        // keeps its spaces.
        EXPECT_EQ(requests[before + 1].body, embed_request(c.model, "caf\xc3\xa9"));
        EXPECT_EQ(requests[before + 2].body, embed_request(c.model, "Stored\n\n body "));
    }
}

// ---- Scores and order ------------------------------------------------------------------------

TEST_F(EmbeddingTest, NotesAreRankedByCosineWithTiesInRowOrder) {
    const std::string ws =
        state->workspaces->with([](auto& w) { return w.active_workspace()->id; });
    // A unit query along the first axis makes the expected scores easy to derive: {2,0,0} gives
    // 2/(2*1) = 1, {1,1,0} gives 1/sqrt(2), and {0,3,0} gives 0.
    script.set("query", embedding_reply({"1", "0", "0"}));
    struct Case {
        std::string id;
        std::vector<float> vector;
        std::optional<std::string> workspace;
        std::string model;
    };
    // Workspace and model vary on purpose: neither filters the results, so notes from another
    // workspace, from none, or with a vector from another model are ranked with the rest.
    const Case rows[] = {
        {"opposite", {-1, 0, 0}, ws, "nomic-embed-text"},
        {"same", {2, 0, 0}, std::nullopt, "nomic-embed-text"},
        {"diagonal", {1, 1, 0}, ws, "nomic-embed-text"},
        {"orthogonal", {0, 3, 0}, "other-ws", "nomic-embed-text"},
        {"same-other-model", {5, 0, 0}, ws, "older-model"},
        {"short", {1, 0}, ws, "nomic-embed-text"},
        {"zero", {0, 0, 0}, ws, "nomic-embed-text"},
        {"infinite", {std::numeric_limits<float>::infinity(), 0, 0}, ws, "nomic-embed-text"},
    };
    for (const auto& r : rows) {
        add_note(r.id, "T " + r.id, "b", r.workspace);
        store_vector(r.id, r.vector, r.model);
    }

    const auto hits = search("query", -1);
    // The two notes pointing the query's way tie at 1 and keep the order their rows came in.
    std::vector<std::string> tie;
    // The expected tie order is read from the store instead of being assumed from the insertion
    // order, because the ranking promises only to keep the order in which rows are loaded.
    for (const auto& row : *load_embeddings(*state->store, 3)) {
        if (row.note_id == "same" || row.note_id == "same-other-model") tie.push_back(row.note_id);
    }
    ASSERT_EQ(tie.size(), 2u);
    // "short" has another length and "zero" no direction; the NaN score of "infinite" goes last.
    EXPECT_THAT(ids(hits),
                ElementsAre(tie[0], tie[1], "diagonal", "orthogonal", "opposite", "infinite"));
    // Stops the test before the indexing below if the list is shorter, since the check on the ids
    // above does not end it.
    ASSERT_EQ(hits.size(), 6u);
    EXPECT_FLOAT_EQ(hits[0].score, 1.0f);
    EXPECT_FLOAT_EQ(hits[1].score, 1.0f);
    EXPECT_FLOAT_EQ(hits[2].score, 1.0f / std::sqrt(2.0f));
    EXPECT_EQ(hits[3].score, 0.0f);
    EXPECT_FLOAT_EQ(hits[4].score, -1.0f);
    EXPECT_TRUE(std::isnan(hits[5].score));
    EXPECT_EQ(hits[4].title, "T opposite");
    EXPECT_EQ(hits[4].workspace_id, ws);
    EXPECT_EQ(hits[3].workspace_id, "other-ws");
    const auto same =
        std::find_if(hits.begin(), hits.end(), [](auto& h) { return h.id == "same"; });
    EXPECT_EQ(same->workspace_id, std::nullopt);

    // A query of the other length scores only the row of that length.
    script.set("short query", embedding_reply({"0", "-4"}));
    // {0,-4} against {1,0} has a dot product of 0, so "short" is a hit with score 0: a low score
    // does not remove a row, only a differing length or a missing direction does.
    const auto short_hits = search("short query");
    EXPECT_THAT(ids(short_hits), ElementsAre("short"));
    EXPECT_EQ(short_hits[0].score, 0.0f);
}

TEST_F(EmbeddingTest, TheScoreIsTheSinglePrecisionCosineOverTheSharedLength) {
    struct Case {
        std::vector<float> query;
        std::vector<float> row;
    };
    // Worked values: {3,4} and {4,3} give 24/(5*5) = 0.96. For 1e20 the square exceeds the float
    // range and becomes infinity, so the score is a finite number over infinity, which is 0. In
    // the last case the dot product covers two components, but the row's length still uses all
    // three.
    const Case cases[] = {
        {{3, 4}, {4, 3}},
        {{0.1f, 0.2f, 0.3f}, {-0.3f, 0.2f, 0.1f}},
        {{1e-20f, 1e-20f}, {1e-20f, 0}},  // squares below the smallest float: no direction
        {{1e20f, 0}, {1, 1}},             // a query whose squared sum overflows
        {{1, 2}, {0, 0, 3}},              // lengths differ: compared over the first two
    };
    for (const auto& c : cases) {
        StoredEmbedding row{"n", "t", std::nullopt, c.row};
        const auto hits = rank_embeddings(c.query, {row}, 10);
        // The sums stay in float and run in index order. Doubles or another order would round
        // differently, and the comparison below is for exact equality.
        float sq = 0, sv = 0, dot = 0;
        for (float x : c.query)
            sq += x * x;
        for (float x : c.row)
            sv += x * x;
        for (std::size_t i = 0; i < std::min(c.query.size(), c.row.size()); ++i)
            dot += c.query[i] * c.row[i];
        if (sq == 0 || sv == 0) {
            EXPECT_THAT(hits, IsEmpty());
            continue;
        }
        ASSERT_EQ(hits.size(), 1u);
        const float expected = dot / (std::sqrt(sv) * std::sqrt(sq));
        // NaN compares unequal even to itself, so it needs a check of its own.
        if (std::isnan(expected)) {
            EXPECT_TRUE(std::isnan(hits[0].score));
        } else {
            EXPECT_EQ(hits[0].score, expected);
        }
    }
    // An empty vector has a squared sum of 0 on either side, so it counts as having no direction
    // and gives no hit.
    EXPECT_THAT(rank_embeddings({}, {StoredEmbedding{"n", "t", std::nullopt, {1}}}, 10), IsEmpty());
    EXPECT_THAT(rank_embeddings({1}, {StoredEmbedding{"n", "t", std::nullopt, {}}}, 10), IsEmpty());
}

// The table a search ranks (vectors side by side, four rows summed at a time, the best hits kept
// by a partial sort) must give what a plain pass gives: each row's cosine summed in index order,
// then a stable sort of all the scores, NaN last. Rows repeat so that scores tie within and
// across the groups of four, and the row count leaves a group short.
TEST(EmbeddingTableRanking, MatchesAPlainPassAndAStableSortForEveryLimit) {
    // 37 is not a multiple of four, and the 23 rows make five full groups of four with three left
    // over, so the remainders are exercised too.
    const std::size_t dim = 37;
    // A fixed seed gives the same rows on each run with a given standard library, so a failure can
    // be repeated.
    std::mt19937 rng(11);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> query(dim);
    for (auto& x : query)
        x = normal(rng);
    std::vector<std::vector<float>> rows;
    for (std::size_t r = 0; r < 23; ++r) {
        std::vector<float> v(dim);
        // Rows 3, 8, 13 and 18 copy rows 1, 4, 6 and 9. Row 3 ties with row 1 inside the first
        // group of four, and row 18 ties with row 9 across groups. None of the copied rows is one
        // of the special ones below.
        if (r % 5 == 3) {
            v = rows[r / 2];  // the same vector again: a tie
        } else if (r == 7) {
            v.assign(dim, 0.0f);  // no direction: left out
        } else if (r == 14) {
            // The other components stay 0 from the constructor, so the row's length is infinite
            // and the dot product is plus or minus infinity; their quotient is NaN.
            v[0] = std::numeric_limits<float>::infinity();  // a NaN score
        } else if (r == 17) {
            for (std::size_t i = 0; i < dim; ++i)
                v[i] = -query[i];  // scores -1 or close to it
        } else {
            for (auto& x : v)
                x = normal(rng);
        }
        rows.push_back(v);
    }

    EmbeddingTable table(dim);
    std::vector<StoredEmbedding> stored;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        // The table takes raw bytes, four per float with the lowest first. 1.0f has the bits
        // 0x3F800000 and becomes 00 00 80 3F. Shifting the bits out gives this order whatever the
        // byte order of the machine.
        std::vector<std::uint8_t> bytes(dim * 4);
        for (std::size_t i = 0; i < dim; ++i) {
            const auto u = std::bit_cast<std::uint32_t>(rows[r][i]);
            for (int b = 0; b < 4; ++b)
                bytes[4 * i + b] = static_cast<std::uint8_t>(u >> (8 * b));
        }
        const std::string id = "n" + std::to_string(r);
        const auto ws = r % 3 == 0 ? std::optional<std::string>("ws") : std::nullopt;
        // The byte buffer lives for one iteration only, so add has to take what it needs before it
        // returns. The same row goes into stored as plain floats, to feed the other overload.
        table.add(id, "T" + id, ws, bytes.data());
        stored.push_back(StoredEmbedding{id, "T" + id, ws, rows[r]});
    }
    // Comes after the last add and before the first ranking.
    table.finish();

    // The plain pass.
    float qq = 0.0f;
    for (const float x : query)
        qq += x * x;
    std::vector<std::pair<float, std::size_t>> expected;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        // Both sums run from the first component to the last. Float addition is not associative,
        // so another order could change the last bits, which the final comparison would notice.
        float vv = 0.0f, dot = 0.0f;
        for (std::size_t i = 0; i < dim; ++i) {
            vv += rows[r][i] * rows[r][i];
            dot += query[i] * rows[r][i];
        }
        // Row 7 drops out here, which leaves 22 expected hits of the 23 rows.
        if (vv != 0.0f) expected.emplace_back(dot / (std::sqrt(vv) * std::sqrt(qq)), r);
    }
    // A plain greater-than would not be a valid ordering with NaN present. Here NaN never comes
    // before anything and each number comes before NaN; two NaNs count as equal, so the stable
    // sort keeps their row order.
    std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
        if (std::isnan(a.first)) return false;
        return std::isnan(b.first) || a.first > b.first;
    });
    // Makes sure the NaN case is really in the data, so its place at the end is tested.
    ASSERT_TRUE(std::isnan(expected.back().first));

    // Runs from 0 to 24, which covers an empty result, each cut through the tied scores, the exact
    // number of hits (22) and limits beyond it.
    for (std::size_t limit = 0; limit <= rows.size() + 1; ++limit) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        const auto from_table = rank_embeddings(query, table, limit);
        const auto from_rows = rank_embeddings(query, stored, limit);
        ASSERT_EQ(from_table.size(), std::min(limit, expected.size()));
        ASSERT_EQ(from_rows.size(), from_table.size());
        for (std::size_t k = 0; k < from_table.size(); ++k) {
            const auto& [score, r] = expected[k];
            const std::string id = "n" + std::to_string(r);
            // Both overloads, table and plain rows, are held to the same expected entry.
            for (const auto* hit : {&from_table[k], &from_rows[k]}) {
                EXPECT_EQ(hit->id, id);
                EXPECT_EQ(hit->title, "T" + id);
                EXPECT_EQ(hit->workspace_id, stored[r].workspace_id);
                // Bit for bit, NaN included.
                EXPECT_EQ(std::bit_cast<std::uint32_t>(hit->score),
                          std::bit_cast<std::uint32_t>(score));
            }
        }
    }
}

TEST_F(EmbeddingTest, AQueryWithoutDirectionFindsNothing) {
    add_note("a", "A", "b");
    store_vector("a", {0, 0, 0});
    add_note("b", "B", "b");
    store_vector("b", {1, 2, 3});
    script.set("zero", embedding_reply({"0", "0", "0"}));
    // 1e-30 is not zero itself, but its square, 1e-60, is far below what a float can hold and
    // becomes 0, so this query has no direction either.
    script.set("tiny", embedding_reply({"1e-30", "0", "0"}));
    EXPECT_THAT(search("zero"), IsEmpty());
    EXPECT_THAT(search("tiny"), IsEmpty());
    // "other" gets the default reply, which does have a direction; "a" is still left out because
    // its own vector is zero.
    EXPECT_THAT(ids(search("other")), ElementsAre("b"));
}

// ---- Limits and the command ------------------------------------------------------------------

TEST_F(EmbeddingTest, TheLimitCountsHitsAndANegativeOneKeepsThemAll) {
    // Against the default query {1,0,0}, note i scores 1/sqrt(1 + i*i): 1 for n0, about 0.71 for
    // n1, 0.45 for n2. The scores fall strictly, so no ties blur which hits a limit keeps.
    for (int i = 0; i < 12; ++i) {
        const std::string id = "n" + std::to_string(i);
        add_note(id, id, "b");
        store_vector(id, {1, static_cast<float>(i), 0});
    }
    struct Case {
        std::optional<std::int64_t> limit;
        std::size_t count;
    };
    // An absent limit means 10, while 0 really means none. Negative values, down to the smallest
    // 64-bit integer, lift the limit, and 13 is simply more than there are.
    const Case cases[] = {
        {std::nullopt, 10}, {0, 0},   {1, 1},   {3, 3},
        {12, 12},           {13, 12}, {-1, 12}, {std::numeric_limits<std::int64_t>::min(), 12}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : "absent");
        Json args{{"query", "q"}};
        // The key is left out, not set to null, when the case has no limit.
        if (c.limit) args["limit"] = *c.limit;
        const auto answer = command(args);
        ASSERT_TRUE(answer.ok) << answer.json;
        const auto list = parse_json(answer.json);
        ASSERT_TRUE(list && list->is_array());
        ASSERT_EQ(list->size(), c.count);
        // The first hits are always the closest ones.
        if (c.count > 0) {
            EXPECT_EQ((*list)[0]["id"], "n0");
        }
    }
    const auto all = search("q", -1);
    ASSERT_EQ(all.size(), 12u);
    const auto all_ids = ids(all);
    // The default limit must return a prefix of the full ranking, not some other ten notes.
    EXPECT_EQ(ids(search("q")), std::vector<std::string>(all_ids.begin(), all_ids.begin() + 10));
}

TEST_F(EmbeddingTest, TheCommandAnswersHitsInTheirJsonForm) {
    add_note("a", "Alpha \"one\"", "b", "ws-1");
    store_vector("a", {2, 0, 0});
    add_note("b", "Beta", "b");
    store_vector("b", {-1, 0, 0});
    const auto answer = command(Json{{"query", "  q  "}, {"limit", 5}});
    ASSERT_TRUE(answer.ok) << answer.json;
    // Compared as text, so the key order, the explicit null for a missing workspace and the
    // decimal point in whole scores are all part of the answer's form.
    EXPECT_EQ(answer.json,
              R"([{"id":"a","title":"Alpha \"one\"","workspace_id":"ws-1","score":1.0},)"
              R"({"id":"b","title":"Beta","workspace_id":null,"score":-1.0}])");
    EXPECT_EQ(server.requests().back().body, embed_request("nomic-embed-text", "q"));

    // The query is a required field: without it the command fails, unlike a blank query, which
    // succeeds with an empty list.
    const auto bad = command(Json{{"limit", 5}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(answer.count, 1);
}

TEST_F(EmbeddingTest, ABlankQueryOrAnUnavailableServerGivesNoHitsAndNoError) {
    add_note("a", "A", "b");
    store_vector("a", {1, 0, 0});
    {
        const std::size_t before = server.requests().size();
        // The last string is the UTF-8 form of the ideographic space U+3000, so blank covers
        // Unicode white space and not just ASCII.
        for (const char* blank : {"", "   ", "\n\t", "\xe3\x80\x80"}) {
            const auto answer = command(Json{{"query", blank}});
            ASSERT_TRUE(answer.ok);
            EXPECT_EQ(answer.json, "[]");
        }
        EXPECT_EQ(server.requests().size(), before);  // the model server is not called
    }

    struct Case {
        const char* name;
        Handler reply;
    };
    const Case cases[] = {
        {"failure status", error_reply(500, "model not found")},
        {"unreadable", json_reply(200, "not json")},
        {"empty", embedding_reply({})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so that the count of one log line below belongs to this
        // case alone.
        log::ScopedLogCapture capture;
        script.set("q", c.reply);
        const auto answer = command(Json{{"query", "q"}});
        ASSERT_TRUE(answer.ok) << answer.json;
        EXPECT_EQ(answer.json, "[]");
        // The user sees only an empty list; the reason is left in a debug line, whose err field
        // must not be empty.
        const auto logged = capture.with_message("semantic search: embed unavailable");
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].level, log::Level::Debug);
        EXPECT_EQ(logged[0].target, "orvix_lib::ipc");
        EXPECT_FALSE(logged[0].field("err").empty());
    }

    // Declared in the test's own scope so that it stays in place until the command has been
    // answered.
    RefusedPort down;
    set_ai_endpoint(*state->ai, down.endpoint());
    log::ScopedLogCapture capture;
    const auto answer = command(Json{{"query", "q"}});
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, "[]");
    const auto logged = capture.with_message("semantic search: embed unavailable");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].field("err"),
              "invalid: ollama embed: " + std::string(ollama_connect_failure_text));
}

// ---- The backfill ----------------------------------------------------------------------------

TEST_F(EmbeddingTest, TheBackfillStoresAtMostTwoHundredNotesPerRun) {
    for (int i = 0; i < 250; ++i)
        add_note("n" + std::to_string(i), "T" + std::to_string(i), "b");
    // Covers all three runs, so the check after the loop can expect this model in each recorded
    // request.
    ScopedEnv env("ORVIX_EMBED_MODEL", "run-model");

    struct Run {
        std::size_t requests;
        std::size_t rows;
        std::optional<std::string> total;  // none: no "starting" line
    };
    // 250 notes start without a vector. The first run takes 200, the second the remaining 50 for
    // 250 rows in total, and the third finds nothing to do and logs neither a start nor an end.
    const Run runs[] = {{200, 200, "200"}, {50, 250, "50"}, {0, 250, std::nullopt}};
    for (const auto& run : runs) {
        log::ScopedLogCapture capture;
        const std::size_t before = server.requests().size();
        backfill(state);
        EXPECT_EQ(server.requests().size() - before, run.requests);
        EXPECT_EQ(row_count(3), run.rows);
        const auto starting = capture.with_message("embedding backfill starting");
        if (run.total) {
            ASSERT_EQ(starting.size(), 1u);
            EXPECT_EQ(starting[0].target, "orvix_lib");
            EXPECT_EQ(starting[0].field("total"), *run.total);
            EXPECT_EQ(starting[0].field("cap"), "200");
            EXPECT_EQ(capture.with_message("embedding backfill done").size(), 1u);
        } else {
            EXPECT_THAT(starting, IsEmpty());
            EXPECT_THAT(capture.with_message("embedding backfill done"), IsEmpty());
        }
    }
    for (const auto& r : server.requests())
        EXPECT_TRUE(r.body.starts_with(R"({"model":"run-model",)")) << r.body;
}

TEST_F(EmbeddingTest, TheListOfNotesWithoutVectorsReadsOnlyAsManyAsAsked) {
    for (const char* n : {"a", "b", "c", "d"})
        add_note(n, n, "body");
    store_vector("b", {1, 0, 0});
    // Four notes exist and b has a vector, so three are missing one. A limit of 4 therefore still
    // gives 3, 0 gives none, and a negative limit gives them all.
    const std::pair<std::int64_t, std::size_t> cases[] = {{0, 0}, {2, 2}, {3, 3}, {4, 3}, {-1, 3}};
    for (const auto& [limit, count] : cases) {
        SCOPED_TRACE(limit);
        const auto listed = notes_missing_embeddings(*state->store, limit);
        ASSERT_TRUE(listed);
        EXPECT_EQ(listed->size(), count);
        for (const auto& m : *listed) {
            EXPECT_NE(m.id, "b");
            EXPECT_EQ(m.title, m.id);
            EXPECT_EQ(m.body, "body");
        }
    }
    // Without a limit argument the list is complete.
    EXPECT_EQ(notes_missing_embeddings(*state->store)->size(), 3u);
}

TEST_F(EmbeddingTest, TheBackfillSkipsARefusedNoteAndGoesOn) {
    struct Case {
        const char* name;
        Handler reply;
    };
    // In these cases the server was reached but gave no usable vector, even where the connection
    // broke off in the middle of the body. Such a failure concerns one note, so the run goes on to
    // the next.
    const Case cases[] = {
        {"failure status", error_reply(500, "boom")},
        {"not found", error_reply(404, "model not found")},
        {"unreadable", json_reply(200, R"({"embedding":"no"})")},
        {"empty", embedding_reply({})},
        {"cut short", reset_mid_body(200, R"({"embedding":[1,)", 40)},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New ids in each round. The notes of earlier rounds have their vectors by then, so each
        // run finds exactly the three added here.
        const std::string prefix = "r" + std::to_string(++round) + "-";
        for (const char* n : {"a", "b", "c"})
            add_note(prefix + n, prefix + n, "body");
        // The prompt is the title, a blank line and the body, so this failure hits only note b of
        // the round.
        script.set(prefix + "b\n\nbody", c.reply);

        log::ScopedLogCapture capture;
        const std::size_t before = server.requests().size();
        backfill(state);
        EXPECT_EQ(server.requests().size() - before, 3u);
        EXPECT_TRUE(vector_of(prefix + "a", 3));
        // The note after b has a vector while b has none, which shows that the failure neither
        // ended the run nor stored anything.
        EXPECT_FALSE(vector_of(prefix + "b", 3));
        EXPECT_TRUE(vector_of(prefix + "c", 3));
        const auto skipped = capture.with_message("backfill embed skipped");
        ASSERT_EQ(skipped.size(), 1u);
        EXPECT_EQ(skipped[0].level, log::Level::Debug);
        EXPECT_EQ(skipped[0].field("note"), prefix + "b");
        EXPECT_EQ(capture.with_message("embedding backfill done").size(), 1u);
        // The skipped note would be tried again by the next run; keep it out of the next case.
        store_vector(prefix + "b", {1, 0, 0});
    }
}

TEST_F(EmbeddingTest, AnUnreachableServerEndsTheBackfillAtTheFirstNote) {
    for (const char* n : {"a", "b", "c"})
        add_note(n, n, "body");

    {
        // This endpoint is given to the first state only. The second state below gets the fake
        // server's endpoint from start().
        RefusedPort down;
        set_ai_endpoint(*state->ai, down.endpoint());
        log::ScopedLogCapture capture;
        backfill(state);
        EXPECT_EQ(row_count(3), 0u);
        const auto skipped = capture.with_message("backfill embed skipped");
        // Three notes are waiting but just one is reported as skipped: the run gave up after the
        // first failure instead of repeating it for each note. It still logs its end.
        ASSERT_EQ(skipped.size(), 1u);
        EXPECT_EQ(skipped[0].field("err"),
                  "invalid: ollama embed: " + std::string(ollama_connect_failure_text));
        EXPECT_EQ(capture.with_message("embedding backfill done").size(), 1u);
    }

    // A time-out ends the run too: one request, nothing stored.
    auto impatient = start(HttpTimeouts{1s, 500ms, std::nullopt});
    ASSERT_TRUE(impatient);
    // The gate stays shut until the fixture is destroyed, so no reply can arrive in time and the
    // short time-outs have to expire.
    script.set_default(stalled_reply(gate, embedding_reply({"1", "0", "0"})));
    log::ScopedLogCapture capture;
    backfill(impatient);
    // The total for the whole test, since the attempts in the first half went to a refused port
    // and never reached this server.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(row_count(3), 0u);
    const auto skipped = capture.with_message("backfill embed skipped");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].field("err"),
              "invalid: ollama embed: " + std::string(ollama_timeout_text));
}

// ---- Per-save embeddings ---------------------------------------------------------------------

TEST_F(EmbeddingTest, AFailedSaveKeepsThePreviousVector) {
    add_note("n", "N", "old");
    // Differs from the default reply {1,0,0}, so a vector overwritten by mistake would show.
    store_vector("n", {0, 1, 0});
    script.set("N\n\nnew", error_reply(500, "boom"));
    log::ScopedLogCapture capture;
    schedule_note_embedding(state, "n", "N", "new");
    host.wait_idle();
    EXPECT_EQ(vector_of("n", 3), (std::vector<float>{0, 1, 0}));
    const auto skipped = capture.with_message("embedding skipped");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].target, "orvix_lib::ipc");
    EXPECT_EQ(skipped[0].field("note"), "n");
    EXPECT_EQ(skipped[0].field("err"), "invalid: ollama embed HTTP 500 Internal Server Error");

    // A note deleted before its vector arrives cannot keep one.
    schedule_note_embedding(state, "gone", "G", "b");
    host.wait_idle();
    // Note "gone" was never added. Its request succeeds with the default reply, but the store
    // refuses a vector without a note, and that is logged as a warning under a different message
    // from a failed request.
    const auto persist = capture.with_message("embedding persist failed");
    ASSERT_EQ(persist.size(), 1u);
    EXPECT_EQ(persist[0].level, log::Level::Warn);
    EXPECT_EQ(persist[0].field("note"), "gone");
    EXPECT_FALSE(persist[0].field("err").empty());
}

// Autosave while typing: a save every few hundred milliseconds, each with the whole text.
TEST_F(EmbeddingTest, QuickSavesOfANoteSendOneRequestAtATimeAndTheNewestTextWins) {
    // The table already holds the newest text, as it would after the last of the saves below.
    add_note("n", "N", "t10");
    script.set("N\n\nt1", stalled_reply(gate, embedding_reply({"1", "0", "0"})));
    script.set("N\n\nt10", embedding_reply({"0", "1", "0"}));

    log::ScopedLogCapture capture;
    schedule_note_embedding(state, "n", "N", "t1");
    // The first request must be under way before the other saves are scheduled. Otherwise t1 could
    // be replaced before it was sent, and the counts below would differ.
    ASSERT_TRUE(server.wait_for_requests(1, 10s));
    // While t1 is under way, each save replaces the text waiting behind it, so t2 to t9 are never
    // sent.
    for (int i = 2; i <= 10; ++i)
        schedule_note_embedding(state, "n", "N", "t" + std::to_string(i));
    gate.open();
    host.wait_idle();
    // The first text, then only the newest: the vector of the first is dropped, not stored.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].body, embed_request("nomic-embed-text", "N\n\nt10"));
    EXPECT_EQ(vector_of("n", 3), (std::vector<float>{0, 1, 0}));
    // Only t1 had a request whose result was dropped; the texts that were replaced while waiting
    // leave no such line.
    EXPECT_EQ(capture.with_message("embedding superseded").size(), 1u);

    // With nothing under way, a save is sent at once, and another note never waits on this one.
    script.set("N\n\nthird", embedding_reply({"0", "0", "1"}));
    schedule_note_embedding(state, "n", "N", "third");
    add_note("m", "M", "x");
    schedule_note_embedding(state, "m", "M", "x");
    host.wait_idle();
    // Two requests from the burst above, one for the third text and one for note m.
    EXPECT_EQ(server.requests().size(), 4u);
    EXPECT_EQ(vector_of("n", 3), (std::vector<float>{0, 0, 1}));
    EXPECT_TRUE(vector_of("m", 3));
}

TEST_F(EmbeddingTest, TheBackfillDropsAVectorOfATextSavedAgainMeanwhile) {
    add_note("n", "N", "old");
    script.set("N\n\nold", stalled_reply(gate, embedding_reply({"1", "0", "0"})));
    script.set("N\n\nnew", embedding_reply({"0", "1", "0"}));

    // Started without waiting, unlike the backfill() helper, because the run has to hang on the
    // gate while the test saves the note again. The lambda's copy of the shared pointer keeps the
    // state alive for it.
    host::shared_runtime().spawn([s = state] { run_embedding_backfill(s); });
    // Once the request is in, the backfill has already read the old text, which is the situation
    // under test.
    ASSERT_TRUE(server.wait_for_requests(1, 10s));
    add_note("n", "N", "new");
    schedule_note_embedding(state, "n", "N", "new");
    // Polls for the one vector instead of waiting for idle, since the backfill is still held by
    // the gate at this point.
    ASSERT_TRUE(wait_for_vector("n", {0, 1, 0}));
    gate.open();
    host.wait_idle();
    // The reply to the old text arrives last. Stored without a check, it would have replaced this
    // vector with {1,0,0}.
    EXPECT_EQ(vector_of("n", 3), (std::vector<float>{0, 1, 0}));
}

// Searches share the decoded vectors until a write changes them: every kind of write shows in
// the very next search, as if each search read the tables afresh.
TEST_F(EmbeddingTest, EveryWriteShowsInTheNextSearch) {
    script.set("query", embedding_reply({"1", "0"}));
    add_note("a", "First", "b");
    store_vector("a", {1, 0});
    EXPECT_EQ(ids(search("query")), (std::vector<std::string>{"a"}));

    add_note("b", "Second", "b");
    // Scores 2/sqrt(4.25), about 0.97, just under the 1 of a, so b comes second.
    store_vector("b", {2, 0.5});
    EXPECT_EQ(ids(search("query")), (std::vector<std::string>{"a", "b"}));

    // The score of a drops from 1 to 0, which swaps the order. Vectors kept from the previous
    // search would still put a first.
    store_vector("a", {0, 1});  // a new vector for a
    EXPECT_EQ(ids(search("query")), (std::vector<std::string>{"b", "a"}));

    // Only the note is written, not its vector, so a change to the notes table alone must also
    // reach the next search.
    add_note("b", "Renamed", "b");  // the title comes from the note
    EXPECT_EQ(search("query")[0].title, "Renamed");

    ASSERT_TRUE(delete_note(*state->store, "b"));  // the vector goes with the note
    EXPECT_EQ(ids(search("query")), (std::vector<std::string>{"a"}));

    // A write inside a transaction counts too.
    ASSERT_TRUE(in_transaction<bool>(*state->store, [](Connection& conn) -> StoreResult<bool> {
        // Deletes through the transaction's own connection instead of the store, so the change
        // takes a different route from the delete above.
        ORVIX_TRY(delete_note(conn, "a"));
        return true;
    }));
    EXPECT_TRUE(search("query").empty());
}

}  // namespace
