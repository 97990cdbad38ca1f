// Keyword search through the command against the bare full-text query.
//
// Fills a database with notes of realistic text (titles of a few words, bodies from a sentence
// to a couple of pages, over a vocabulary with a long tail), then times a mix of typed queries:
//   - through note_search as a page calls it: the dispatcher takes the keys, the body builds the
//     expression, checks out a pooled connection, runs the query and the hits are written as
//     JSON for the page;
//   - the same FTS5 MATCH (same expression, columns, snippet, ranking and limit) run through
//     SQLite directly on a connection of its own, preparing the statement per query as the
//     command does and reading every column of every row.
// Prints the best of several runs of each, per query, and their ratio.
//
// Usage: search [notes] [runs]   (default 10000 notes, 7 runs)

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/workspace_note_task_commands.hpp"
#include "store/queries.hpp"
#include "store/store.hpp"
#include "support/fake_host.hpp"

using namespace orvix;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kSearchSql =
    "SELECT id, coalesce(workspace_id, ''), title,"
    " snippet(notes_fts, 3, '<mark>', '</mark>', '\xE2\x80\xA6', 12),"
    " bm25(notes_fts) AS score"
    " FROM notes_fts WHERE notes_fts MATCH ?1 ORDER BY score ASC LIMIT ?2";

// Common words most of the time, now and then one of a long tail of rarer ones, as in notes.
class Text {
  public:
    explicit Text(std::uint64_t seed) : rng_(seed) {
        const char* rare[] = {"kubernetes", "invoice",   "dentist",  "refactor",   "quarterly",
                              "onboarding", "migration", "latency",  "roadmap",    "postmortem",
                              "hiring",     "vacation",  "garden",   "recipe",     "marathon",
                              "mortgage",   "taxes",     "birthday", "conference", "postgres"};
        for (const char* w : rare) {
            for (int i = 0; i < 8; ++i)
                tail_.push_back(std::string(w) + (i == 0 ? "" : std::to_string(i)));
        }
    }

    std::string words(std::size_t min_len, std::size_t max_len) {
        static const char* common[] = {
            "the",     "and",    "focus",  "write",  "review", "plan",    "draft",  "call",
            "email",   "design", "notes",  "sprint", "read",   "chapter", "fix",    "bug",
            "meeting", "weekly", "report", "budget", "ideas",  "team",    "client", "project",
            "today",   "next",   "week",   "follow", "up",     "with",    "about",  "for"};
        std::uniform_int_distribution<std::size_t> len(min_len, max_len);
        std::uniform_int_distribution<std::size_t> pick(0, std::size(common) - 1);
        std::uniform_int_distribution<std::size_t> pick_tail(0, tail_.size() - 1);
        const std::size_t target = len(rng_);
        std::string out;
        while (out.size() < target) {
            if (!out.empty()) out += (rng_() % 12 == 0) ? ".\n" : " ";
            out += rng_() % 10 == 0 ? tail_[pick_tail(rng_)] : common[pick(rng_)];
        }
        return out;
    }

  private:
    std::mt19937_64 rng_;
    std::vector<std::string> tail_;
};

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int notes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10'000;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;

    char dir_template[] = "/tmp/orvix-bench-search-XXXXXX";
    if (!mkdtemp(dir_template)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path dir = dir_template;
    const std::string path = (dir / kDatabaseFileName).string();
    int status = 0;
    {
        auto store = open_store(path);
        if (!store || !migrate(**store)) {
            std::fprintf(stderr, "cannot open the store\n");
            return 1;
        }

        // The notes, in one transaction.
        Text text(7);
        const auto filled = in_transaction<int>(**store, [&](Connection& conn) -> StoreResult<int> {
            for (int i = 0; i < notes; ++i) {
                const std::string id = "note-" + std::to_string(i);
                const std::string workspace = "ws-" + std::to_string(i % 5);
                ORVIX_TRY(
                    upsert_note(conn, id, workspace, text.words(10, 50), text.words(80, 4000)));
            }
            return notes;
        });
        if (!filled) {
            std::fprintf(stderr, "filling failed: %s\n", filled.error().display().c_str());
            return 1;
        }

        auto state = std::make_shared<AppState>();
        state->store = *store;
        host::FakeHost host;
        ipc::Dispatcher dispatcher(host);
        ipc::add_workspace_note_task_commands(dispatcher);
        dispatcher.register_state(state);
        dispatcher.open();

        sqlite3* raw = nullptr;
        if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "cannot open the database directly\n");
            return 1;
        }

        const std::vector<std::string> queries = {
            "meeting",       "budget rev", "plan sprint", "fix bug report", "kubernetes",
            "invoice3 team", "dentist",    "weekly",      "follow up with", "roadm"};
        std::printf("%d notes, %zu queries, best of %d runs (limit %lld)\n", notes, queries.size(),
                    runs, static_cast<long long>(ipc::kDefaultSearchLimit));
        std::printf("%-16s %12s %12s %7s %6s\n", "query", "command us", "sqlite us", "ratio",
                    "hits");

        double total_command = 0.0;
        double total_direct = 0.0;
        std::size_t answered_bytes = 0;
        for (const auto& query : queries) {
            const std::string expression = ipc::note_search_expression(query);
            double best_command = 1e300;
            double best_direct = 1e300;
            std::size_t hits = 0;
            for (int run = 0; run < runs; ++run) {
                // Through the command.
                std::string answer;
                bool ok = false;
                const auto t0 = Clock::now();
                dispatcher.invoke(
                    ipc::Invocation{"note_search", Json{{"query", query}}, false, "main",
                                    ipc::Resolver("note_search", [&](bool good, std::string json) {
                                        ok = good;
                                        answer = std::move(json);
                                    })});
                const auto t1 = Clock::now();
                if (!ok) {
                    std::fprintf(stderr, "note_search failed: %s\n", answer.c_str());
                    status = 1;
                    break;
                }
                answered_bytes += answer.size();
                best_command = std::min(best_command, micros(t1 - t0));

                // Directly.
                const auto t2 = Clock::now();
                sqlite3_stmt* stmt = nullptr;
                std::size_t rows = 0;
                std::size_t read = 0;
                if (sqlite3_prepare_v2(raw, kSearchSql, -1, &stmt, nullptr) == SQLITE_OK) {
                    sqlite3_bind_text(stmt, 1, expression.data(),
                                      static_cast<int>(expression.size()), SQLITE_TRANSIENT);
                    sqlite3_bind_int64(stmt, 2, ipc::kDefaultSearchLimit);
                    while (sqlite3_step(stmt) == SQLITE_ROW) {
                        for (int col = 0; col < 4; ++col)
                            read += static_cast<std::size_t>(sqlite3_column_bytes(stmt, col));
                        read += sqlite3_column_double(stmt, 4) < 0.0 ? 1 : 0;
                        ++rows;
                    }
                }
                sqlite3_finalize(stmt);
                const auto t3 = Clock::now();
                answered_bytes += read;
                best_direct = std::min(best_direct, micros(t3 - t2));
                hits = rows;
            }
            if (status != 0) break;
            total_command += best_command;
            total_direct += best_direct;
            std::printf("%-16s %12.1f %12.1f %7.3f %6zu\n", query.c_str(), best_command,
                        best_direct, best_command / best_direct, hits);
        }
        sqlite3_close(raw);
        if (status == 0) {
            std::printf("%-16s %12.1f %12.1f %7.3f   (goal <= 1.3)\n", "all", total_command,
                        total_direct, total_command / total_direct);
        }
        // Keeps the work above from being optimised away.
        if (answered_bytes == 0) std::printf("nothing read\n");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return status;
}
