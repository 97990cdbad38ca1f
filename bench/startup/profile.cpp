#include "profile.hpp"

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "core/uuid.hpp"
#include "store/events.hpp"
#include "store/queries.hpp"
#include "store/store.hpp"

namespace startup {

using namespace orvix;

namespace {

std::string words(std::mt19937_64& rng, std::size_t length) {
    static const char* vocab[] = {"focus", "write",   "review", "plan",   "the",    "draft",
                                  "call",  "email",   "design", "notes",  "sprint", "read",
                                  "fix",   "meeting", "weekly", "report", "budget", "ideas"};
    std::uniform_int_distribution<std::size_t> pick(0, std::size(vocab) - 1);
    std::string out;
    while (out.size() < length) {
        if (!out.empty()) out += ' ';
        out += vocab[pick(rng)];
    }
    return out;
}

// A Markdown body of about `length` bytes: a heading, paragraphs and a list.
std::string body(std::mt19937_64& rng, std::size_t length) {
    std::string out = "# " + words(rng, 30) + "\n\n";
    while (out.size() < length) {
        out += words(rng, 300) + ".\n\n- " + words(rng, 40) + "\n- " + words(rng, 40) + "\n\n";
    }
    return out;
}

// The calendar day `back` days before today, as "YYYY-MM-DD".
std::string day_before_today(int back) {
    using namespace std::chrono;
    const year_month_day d{floor<days>(system_clock::now()) - days(back)};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(d.year()),
                  static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
    return text;
}

}  // namespace

std::string write_profile(const std::filesystem::path& database, const ProfileSize& size) {
    std::error_code error;
    std::filesystem::remove(database, error);
    auto store = open_store(database.string());
    if (!store) return store.error().display();
    if (auto migrated = migrate(**store); !migrated) return migrated.error().display();

    std::mt19937_64 rng(7);
    auto written = in_transaction<int>(**store, [&](Connection& conn) -> StoreResult<int> {
        const auto add = [&](std::string_view kind, Json payload) -> StoreResult<void> {
            auto event = append_event(conn, kind, std::move(payload));
            if (!event) return fail(std::move(event).error());
            return {};
        };
        std::vector<std::string> workspaces;
        for (int i = 0; i < size.workspaces; ++i) {
            workspaces.push_back(new_uuid_v4());
            ORVIX_TRY(add(
                "workspace.created",
                Json{{"id", workspaces.back()}, {"name", words(rng, 12)}, {"color", "#7c9cff"}}));
        }
        ORVIX_TRY(add("workspace.activated", Json{{"id", workspaces.front()}}));
        const auto workspace = [&](int i) { return workspaces[i % workspaces.size()]; };

        for (int i = 0; i < size.notes; ++i) {
            const std::string id = new_uuid_v4();
            const std::string title = words(rng, 25);
            const std::string text = body(rng, 600 + (rng() % 3000));
            auto saved =
                upsert_note(conn, id, std::optional<std::string>(workspace(i)), title, text);
            if (!saved) return fail(std::move(saved).error());
            ORVIX_TRY(add("note.saved", Json{{"id", id},
                                             {"title", title},
                                             {"workspace_id", workspace(i)},
                                             {"len", text.size()}}));
        }
        for (int i = 0; i < size.tasks; ++i) {
            const std::string id = new_uuid_v4();
            ORVIX_TRY(
                add("task.created",
                    Json{{"id", id}, {"title", words(rng, 40)}, {"workspace_id", workspace(i)}}));
            // A third of each workspace's tasks done (tasks go round the workspaces in turn).
            if (i / size.workspaces % 3 == 0) ORVIX_TRY(add("task.completed", Json{{"id", id}}));
            if (i % 7 == 0)
                ORVIX_TRY(add("task.priority_set", Json{{"id", id}, {"priority", "high"}}));
        }
        for (int i = 0; i < size.habits; ++i) {
            const std::string id = new_uuid_v4();
            ORVIX_TRY(add("habit.created", Json{{"id", id},
                                                {"name", words(rng, 12)},
                                                {"kind", i % 2 ? "count" : "bool"},
                                                {"target", 3.0},
                                                {"unit", "times"},
                                                {"color", "#7c9cff"},
                                                {"workspace_id", workspace(i)}}));
            for (int back = size.habit_days - 1; back >= 0; --back) {
                ORVIX_TRY(add("habit.logged", Json{{"habit_id", id},
                                                   {"day", day_before_today(back)},
                                                   {"value", static_cast<double>(1 + rng() % 4)},
                                                   {"skipped", false}}));
            }
        }
        for (int i = 0; i < size.timers; ++i) {
            ORVIX_TRY(add("timer.created", Json{{"id", new_uuid_v4()},
                                                {"name", words(rng, 10)},
                                                {"duration_ms", 1500000},
                                                {"color", "#7c9cff"},
                                                {"workspace_id", workspace(i)},
                                                {"task_id", nullptr}}));
        }
        return 0;
    });
    if (!written) return written.error().display();
    return {};
}

}  // namespace startup
