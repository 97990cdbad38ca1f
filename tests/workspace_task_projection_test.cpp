/*
 * Checks two projections that build their state by applying events one at a time: one holds
 * workspaces and the active id, the other holds tasks and the ordered id lists kept per workspace.
 * Each test feeds a new projection events made from a kind, a JSON payload and often a time, then
 * reads the state back through its accessors. The first part covers workspaces, the second how
 * single task events change state, and the last how tasks, lists, priorities and times combine
 * into one listing. Most tests write their expected values by hand; the final one computes its
 * expectation with a slower sort over generated data.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/records.hpp"
#include "state/task_projection.hpp"
#include "state/workspace_projection.hpp"
#include "support/events.hpp"

namespace orvix {
namespace {

// Serves two purposes: it is the order index of a task that its list does not name, which sorts
// such tasks behind listed ones, and it is the largest due time that a payload can carry.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

using test_support::make_event;

// Payloads whose `id` does not name a record: absent, empty, not a text, or no object at all.
const std::vector<std::string_view> kBadIdPayloads = {
    R"({})",           R"({"id":""})",  R"({"id":7})", R"({"id":null})",
    R"({"id":["a"]})", R"(["id","a"])", R"("a")",      R"(not json)",
};

// Keeps the order of the tasks, so comparing the result with a list of ids checks both membership
// and sequence, and a failure prints readable ids.
std::vector<std::string> ids_of(const std::vector<Task>& tasks) {
    std::vector<std::string> ids;
    for (const auto& t : tasks) {
        ids.push_back(t.id);
    }
    return ids;
}

// ---- workspaces ----------------------------------------------------------------------------

TEST(WorkspaceProjection, EmptyProjectionHasNothingToActivate) {
    WorkspaceProjection p;
    EXPECT_TRUE(p.list_workspaces().empty());
    EXPECT_FALSE(p.active_workspace());
    // With no workspace stored, neither an unknown id nor an empty one may become active. The
    // active id has to stay unset, not turn into an empty text.
    p.set_active("anything");
    p.set_active("");
    EXPECT_FALSE(p.active_id());
    EXPECT_FALSE(p.active_workspace());
}

// A valid workspace is created and activated first, so a bad payload has something to damage.
// Afterwards there must still be one workspace, and "w1" must still be active.
TEST(WorkspaceProjection, CreatedAndActivatedNeedANonEmptyTextId) {
    for (const auto payload : kBadIdPayloads) {
        SCOPED_TRACE(payload);
        WorkspaceProjection p;
        p.apply_workspace_event(make_event("workspace.created", R"({"id":"w1"})"));
        p.apply_workspace_event(make_event("workspace.activated", R"({"id":"w1"})"));
        p.apply_workspace_event(make_event("workspace.created", payload));
        p.apply_workspace_event(make_event("workspace.activated", payload));
        EXPECT_EQ(p.workspaces().size(), 1u);
        EXPECT_EQ(p.active_id(), "w1");
    }
}

TEST(WorkspaceProjection, CreatedTakesNameAndColorOrDefaults) {
    struct Case {
        std::string_view payload;
        std::string_view name;
        std::string_view color;
    };
    // An empty text counts as a value and is kept, so the second row ends with an empty name and
    // color. Only an absent key or a value that is not a text, such as 5 or null, gives the
    // default.
    const Case cases[] = {
        {R"({"id":"w"})", "Workspace", "#7c9cff"},
        {R"({"id":"w","name":"","color":""})", "", ""},
        {R"({"id":"w","name":"Deep work","color":"#123456"})", "Deep work", "#123456"},
        {R"({"id":"w","name":5,"color":null})", "Workspace", "#7c9cff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        WorkspaceProjection p;
        // The third argument is the event's time, which becomes created_ms. Creating a workspace
        // must not make it active, which the last check of the loop confirms.
        p.apply_workspace_event(make_event("workspace.created", c.payload, 4242));
        // Stops the test here when the record is absent, because the at() call that follows would
        // throw.
        ASSERT_EQ(p.workspaces().count("w"), 1u);
        const Workspace& ws = p.workspaces().at("w");
        EXPECT_EQ(ws.id, "w");
        EXPECT_EQ(ws.name, c.name);
        EXPECT_EQ(ws.color, c.color);
        EXPECT_EQ(ws.created_ms, 4242);
        EXPECT_FALSE(p.active_id());
    }
}

TEST(WorkspaceProjection, CreatedAgainReplacesTheWholeRecord) {
    WorkspaceProjection p;
    p.apply_workspace_event(
        make_event("workspace.created", R"({"id":"w","name":"Old","color":"#000"})", 1));
    p.apply_workspace_event(make_event("workspace.activated", R"({"id":"w"})"));
    // Carries no name or color, so any trace of "Old" or "#000" would show that the records were
    // merged. The active id survives the replacement and leads to the new record.
    p.apply_workspace_event(make_event("workspace.created", R"({"id":"w"})", 2));
    ASSERT_EQ(p.workspaces().size(), 1u);
    const auto active = p.active_workspace();
    ASSERT_TRUE(active);
    EXPECT_EQ(active->name, "Workspace");
    EXPECT_EQ(active->color, "#7c9cff");
    EXPECT_EQ(active->created_ms, 2);
}

// The activated event stores its id without asking whether that workspace exists, so the two
// events may arrive in either order. Until the workspace is created, active_id() has a value while
// active_workspace() has none; callers must handle that state. set_active() differs, as it ignores
// unknown ids.
TEST(WorkspaceProjection, ActivatingAnUnknownIdWaitsForItsWorkspace) {
    WorkspaceProjection p;
    p.apply_workspace_event(make_event("workspace.activated", R"({"id":"later"})"));
    EXPECT_EQ(p.active_id(), "later");
    EXPECT_FALSE(p.active_workspace());
    p.apply_workspace_event(make_event("workspace.created", R"({"id":"later","name":"L"})", 9));
    const auto active = p.active_workspace();
    ASSERT_TRUE(active);
    EXPECT_EQ(active->id, "later");
    EXPECT_EQ(active->name, "L");
}

TEST(WorkspaceProjection, DeletingClearsActiveOnlyForTheSameId) {
    struct Case {
        std::string_view active;
        std::string_view deleted_payload;
        std::optional<std::string> active_after;
        std::size_t left;
    };
    // Two workspaces, "a" and "b", exist before each deletion. Deleting "b" while "a" is active
    // leaves one workspace and keeps "a" active; an unknown id or a payload without an id leaves
    // both and changes nothing.
    const Case cases[] = {
        {"a", R"({"id":"a"})", std::nullopt, 1},
        {"a", R"({"id":"b"})", "a", 1},
        {"a", R"({"id":"zzz"})", "a", 2},
        {"a", R"({})", "a", 2},
        // An active id that names no workspace is still cleared by its deletion.
        {"ghost", R"({"id":"ghost"})", std::nullopt, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.deleted_payload);
        WorkspaceProjection p;
        p.apply_workspace_event(make_event("workspace.created", R"({"id":"a"})"));
        p.apply_workspace_event(make_event("workspace.created", R"({"id":"b"})"));
        // The active id is pasted into the JSON text without escaping, so ids in the table must
        // not contain quotes or backslashes.
        p.apply_workspace_event(make_event(
            "workspace.activated", std::string(R"({"id":")") + std::string(c.active) + "\"}"));
        p.apply_workspace_event(make_event("workspace.deleted", c.deleted_payload));
        EXPECT_EQ(p.active_id(), c.active_after);
        EXPECT_EQ(p.workspaces().size(), c.left);
    }
}

TEST(WorkspaceProjection, SetActiveAcceptsOnlyKnownWorkspaces) {
    WorkspaceProjection p;
    p.apply_workspace_event(make_event("workspace.created", R"({"id":"a"})"));
    p.apply_workspace_event(make_event("workspace.created", R"({"id":"b"})"));
    p.set_active("a");
    EXPECT_EQ(p.active_id(), "a");
    // A rejected id keeps the previous choice: after "missing" and the empty text, "a" is still
    // active. The empty text is therefore no way to clear the active workspace.
    p.set_active("missing");
    p.set_active("");
    EXPECT_EQ(p.active_id(), "a");
    p.set_active("b");
    ASSERT_TRUE(p.active_workspace());
    EXPECT_EQ(p.active_workspace()->id, "b");
}

TEST(WorkspaceProjection, ListIsOrderedByCreationTime) {
    WorkspaceProjection p;
    // The times 50, 90 and -5 make the expected order differ both from the order of insertion and
    // from the alphabetical order of the ids, so neither can pass by chance. A negative time sorts
    // before the positive ones.
    p.apply_workspace_event(make_event("workspace.created", R"({"id":"mid"})", 50));
    p.apply_workspace_event(make_event("workspace.created", R"({"id":"last"})", 90));
    p.apply_workspace_event(make_event("workspace.created", R"({"id":"first"})", -5));
    const auto list = p.list_workspaces();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, "first");
    EXPECT_EQ(list[1].id, "mid");
    EXPECT_EQ(list[2].id, "last");
}

TEST(WorkspaceProjection, DefaultWorkspaceIsInsertedButNotActivated) {
    WorkspaceProjection p;
    const std::string id = p.create_default_workspace(777);
    // The id has the text form of a version 4 UUID: 36 characters in groups of 8, 4, 4, 4 and 12,
    // with hyphens at offsets 8, 13, 18 and 23. The size is asserted first because the checks
    // below index into the text.
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(c, '-');
        } else {
            EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
        }
    }
    // Offset 14 opens the third group, where a UUID carries its version digit.
    EXPECT_EQ(id[14], '4');
    ASSERT_EQ(p.workspaces().count(id), 1u);
    const Workspace& ws = p.workspaces().at(id);
    EXPECT_EQ(ws.name, "Default");
    EXPECT_EQ(ws.color, "#7c9cff");
    EXPECT_EQ(ws.created_ms, 777);
    // Whoever needs the default workspace to be active has to activate it with the returned id.
    EXPECT_FALSE(p.active_id());

    // Without an argument the current time is used. Reading the clock on both sides of the call
    // gives bounds for created_ms without needing an exact value; the bounds are inclusive because
    // all three readings can fall in the same millisecond.
    const std::int64_t before = now_ms();
    const std::string second = p.create_default_workspace();
    const std::int64_t after = now_ms();
    EXPECT_NE(second, id);
    const std::int64_t created = p.workspaces().at(second).created_ms;
    EXPECT_GE(created, before);
    EXPECT_LE(created, after);
}

TEST(WorkspaceProjection, KindsAreMatchedExactly) {
    WorkspaceProjection p;
    // The near misses differ by a capital letter, a cut ending and a trailing space, so trimming,
    // case folding or prefix matching would each create a workspace and fail the test. The last
    // two are kinds from other domains.
    for (const auto kind : {"Workspace.created", "workspace.create", "workspace.created ",
                            "task.created", "note.saved"}) {
        p.apply_workspace_event(make_event(kind, R"({"id":"w"})"));
    }
    p.apply_workspace_event(make_event("WORKSPACE.ACTIVATED", R"({"id":"w"})"));
    EXPECT_TRUE(p.workspaces().empty());
    EXPECT_FALSE(p.active_id());
}

// ---- tasks: apply rules --------------------------------------------------------------------

TEST(TaskProjection, EmptyProjectionListsNothing) {
    TaskProjection p;
    EXPECT_TRUE(p.list_tasks().empty());
    // The task is built by hand and was not applied to the projection. task_order_index() works
    // from the id and workspace_id of the task it is given, so the task need not be stored.
    Task t;
    t.id = "x";
    EXPECT_EQ(p.task_order_index(t), kMax);
}

TEST(TaskProjection, CreatedNeedsANonEmptyTextId) {
    for (const auto payload : kBadIdPayloads) {
        SCOPED_TRACE(payload);
        TaskProjection p;
        p.apply_task_event(make_event("task.created", payload));
        EXPECT_TRUE(p.tasks().empty());
        EXPECT_TRUE(p.list_tasks().empty());
    }
}

TEST(TaskProjection, CreatedReadsEachFieldStrictly) {
    struct Case {
        std::string_view payload;
        std::optional<std::string> workspace_id;
        std::string_view title;
        TaskPriority priority;
        std::optional<std::int64_t> due_ms;
    };
    // A field of the wrong type falls back as if it were absent and does not reject the event.
    // Priority names are case sensitive: "HIGH" and "Low" both give Med. Both ends of the 64-bit
    // range are accepted as due times, while 9223372036854775808, one past the maximum, gives no
    // due time. An empty workspace_id stays an empty text and is distinct from none.
    const Case cases[] = {
        {R"({"id":"t"})", std::nullopt, "", TaskPriority::Med, std::nullopt},
        {R"({"id":"t","workspace_id":"","title":"Write","priority":"high","due_ms":5})", "",
         "Write", TaskPriority::High, 5},
        {R"({"id":"t","workspace_id":"w","priority":"low","due_ms":-9223372036854775808})", "w", "",
         TaskPriority::Low, std::numeric_limits<std::int64_t>::min()},
        {R"({"id":"t","workspace_id":7,"title":3,"priority":"HIGH","due_ms":1.5})", std::nullopt,
         "", TaskPriority::Med, std::nullopt},
        {R"({"id":"t","workspace_id":null,"priority":"med","due_ms":"5"})", std::nullopt, "",
         TaskPriority::Med, std::nullopt},
        {R"({"id":"t","priority":1,"due_ms":9223372036854775807})", std::nullopt, "",
         TaskPriority::Med, kMax},
        {R"({"id":"t","priority":"Low","due_ms":9223372036854775808})", std::nullopt, "",
         TaskPriority::Med, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        TaskProjection p;
        p.apply_task_event(make_event("task.created", c.payload, 321));
        ASSERT_EQ(p.tasks().count("t"), 1u);
        const Task& t = p.tasks().at("t");
        EXPECT_EQ(t.id, "t");
        EXPECT_EQ(t.workspace_id, c.workspace_id);
        EXPECT_EQ(t.title, c.title);
        EXPECT_EQ(t.priority, c.priority);
        EXPECT_EQ(t.due_ms, c.due_ms);
        EXPECT_EQ(t.status, TaskStatus::Todo);
        EXPECT_FALSE(t.completed_ms);
        EXPECT_EQ(t.created_ms, 321);
        // Creating a task adds it to no order list, and not even an empty list appears for its
        // workspace. Lists come from reordered events.
        EXPECT_TRUE(p.order_by_workspace().empty());
    }
}

TEST(TaskProjection, CreatedAgainReplacesTheWholeTask) {
    TaskProjection p;
    p.apply_task_event(
        make_event("task.created", R"({"id":"t","title":"a","priority":"high"})", 1));
    p.apply_task_event(make_event("task.completed", R"({"id":"t"})", 2));
    p.apply_task_event(make_event("task.created", R"({"id":"t","title":"b"})", 3));
    ASSERT_EQ(p.tasks().size(), 1u);
    const Task& t = p.tasks().at("t");
    EXPECT_EQ(t.title, "b");
    EXPECT_EQ(t.status, TaskStatus::Todo);
    EXPECT_FALSE(t.completed_ms);
    EXPECT_EQ(t.created_ms, 3);
    EXPECT_EQ(t.priority, TaskPriority::Med);
}

// A text that is no known priority, such as "urgent" or "High", is not ignored: it sets Med. A
// value that is not a text, or an absent key, leaves the priority alone. Starting from low keeps
// the two outcomes apart, since a start at Med would look the same in both cases.
TEST(TaskProjection, RenameAndPriorityChangeOnlyForATextValue) {
    struct Case {
        std::string_view kind;
        std::string_view payload;
        std::string_view title;
        TaskPriority priority;
    };
    // The task starts as title "orig", priority low.
    const Case cases[] = {
        {"task.renamed", R"({"id":"t","title":"new"})", "new", TaskPriority::Low},
        {"task.renamed", R"({"id":"t","title":""})", "", TaskPriority::Low},
        {"task.renamed", R"({"id":"t","title":null})", "orig", TaskPriority::Low},
        {"task.renamed", R"({"id":"t"})", "orig", TaskPriority::Low},
        {"task.priority_set", R"({"id":"t","priority":"high"})", "orig", TaskPriority::High},
        {"task.priority_set", R"({"id":"t","priority":"med"})", "orig", TaskPriority::Med},
        {"task.priority_set", R"({"id":"t","priority":"urgent"})", "orig", TaskPriority::Med},
        {"task.priority_set", R"({"id":"t","priority":"High"})", "orig", TaskPriority::Med},
        {"task.priority_set", R"({"id":"t","priority":0})", "orig", TaskPriority::Low},
        {"task.priority_set", R"({"id":"t","priority":{"high":null}})", "orig", TaskPriority::Low},
        {"task.priority_set", R"({"id":"t"})", "orig", TaskPriority::Low},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        TaskProjection p;
        p.apply_task_event(
            make_event("task.created", R"({"id":"t","title":"orig","priority":"low"})"));
        p.apply_task_event(make_event(std::string(c.kind), c.payload));
        const Task& t = p.tasks().at("t");
        EXPECT_EQ(t.title, c.title);
        EXPECT_EQ(t.priority, c.priority);
    }
}

// When the due_ms key is present, a value that is not an integer in the signed 64-bit range clears
// the due time, so 2.0 and "250" both end with none. When the key is absent, the old value of 100
// stays. A sender must therefore leave the key out to keep the due time.
TEST(TaskProjection, DueSetDependsOnTheKeyNotItsType) {
    struct Case {
        std::string_view payload;
        std::optional<std::int64_t> due_ms;
    };
    // The task starts due at 100.
    const Case cases[] = {
        {R"({"id":"t","due_ms":250})", 250},
        {R"({"id":"t","due_ms":-1})", -1},
        {R"({"id":"t","due_ms":null})", std::nullopt},
        {R"({"id":"t","due_ms":1.5})", std::nullopt},
        {R"({"id":"t","due_ms":2.0})", std::nullopt},
        {R"({"id":"t","due_ms":"250"})", std::nullopt},
        {R"({"id":"t","due_ms":18446744073709551615})", std::nullopt},
        {R"({"id":"t"})", 100},
        {R"({"id":"t","due":5})", 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        TaskProjection p;
        p.apply_task_event(make_event("task.created", R"({"id":"t","due_ms":100})"));
        p.apply_task_event(make_event("task.due_set", c.payload));
        EXPECT_EQ(p.tasks().at("t").due_ms, c.due_ms);
    }
}

TEST(TaskProjection, CompletionKeepsTheLatestTimeUntilUncompleted) {
    TaskProjection p;
    p.apply_task_event(make_event("task.created", R"({"id":"t"})", 1));
    p.apply_task_event(make_event("task.completed", R"({"id":"t"})", 10));
    // Completing a task that is already done is not ignored: the time moves from 10 to 20, which
    // also affects its place among the done tasks in a listing.
    p.apply_task_event(make_event("task.completed", R"({"id":"t"})", 20));
    EXPECT_EQ(p.tasks().at("t").status, TaskStatus::Done);
    EXPECT_EQ(p.tasks().at("t").completed_ms, 20);
    p.apply_task_event(make_event("task.uncompleted", R"({"id":"t"})", 30));
    EXPECT_EQ(p.tasks().at("t").status, TaskStatus::Todo);
    EXPECT_FALSE(p.tasks().at("t").completed_ms);
}

// Runs six kinds against four payloads, 24 combinations, each on a new projection. The payloads
// carry a title, due time and priority that differ from those of the stored task, so an event
// applied to the wrong task would show up in the checks.
TEST(TaskProjection, EventsForAnUnknownOrMissingIdChangeNothing) {
    const std::string_view kinds[] = {"task.renamed",     "task.due_set",      "task.completed",
                                      "task.uncompleted", "task.priority_set", "task.deleted"};
    const std::string_view payloads[] = {
        R"({"id":"other","title":"x","due_ms":null,"priority":"high"})",
        R"({"title":"x","due_ms":null,"priority":"high"})",
        R"({"id":"","title":"x","due_ms":null,"priority":"high"})",
        R"(null)",
    };
    for (const auto kind : kinds) {
        for (const auto payload : payloads) {
            SCOPED_TRACE(std::string(kind) + " " + std::string(payload));
            TaskProjection p;
            p.apply_task_event(
                make_event("task.created", R"({"id":"t","title":"a","due_ms":5})", 1));
            // Puts the task at index 0 of the none list, so the last check can also tell whether a
            // stray deletion touched the order lists.
            p.apply_task_event(make_event("task.reordered", R"({"ordered_ids":["t"]})"));
            p.apply_task_event(make_event(std::string(kind), payload, 2));
            ASSERT_EQ(p.tasks().size(), 1u);
            const Task& t = p.tasks().at("t");
            EXPECT_EQ(t.title, "a");
            EXPECT_EQ(t.due_ms, 5);
            EXPECT_EQ(t.status, TaskStatus::Todo);
            EXPECT_EQ(t.priority, TaskPriority::Med);
            EXPECT_EQ(p.task_order_index(t), 0);
        }
    }
}

// Keys are optional texts, so none and the empty text hold separate lists. Six events produce five
// keys because the fourth event lands on the none key again. Entries that are not texts are
// dropped while duplicates stay, so ["a",1,null,"b",{},"a"] is stored as a, b, a.
TEST(TaskProjection, ReorderedStoresTheListUnderItsExactKey) {
    using Key = std::optional<std::string>;
    TaskProjection p;
    p.apply_task_event(make_event("task.reordered", R"({"ordered_ids":["n1","n2"]})"));
    p.apply_task_event(make_event("task.reordered", R"({"workspace_id":"","ordered_ids":["e1"]})"));
    p.apply_task_event(make_event("task.reordered",
                                  R"({"workspace_id":"w","ordered_ids":["a",1,null,"b",{},"a"]})"));
    // A non-text workspace_id is the none key; it replaces the first list.
    p.apply_task_event(make_event("task.reordered", R"({"workspace_id":3,"ordered_ids":["n3"]})"));
    // An ordered_ids value that is not an array still stores an empty list under its key, just
    // like the empty array in the next event.
    p.apply_task_event(make_event("task.reordered", R"({"workspace_id":"x","ordered_ids":"a,b"})"));
    p.apply_task_event(make_event("task.reordered", R"({"workspace_id":"y","ordered_ids":[]})"));

    const auto& order = p.order_by_workspace();
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ(order.at(Key{}), (std::vector<std::string>{"n3"}));
    EXPECT_EQ(order.at(Key{""}), (std::vector<std::string>{"e1"}));
    EXPECT_EQ(order.at(Key{"w"}), (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_TRUE(order.at(Key{"x"}).empty());
    EXPECT_TRUE(order.at(Key{"y"}).empty());
    // The listed ids belong to no created task: lists are stored without checking ids, and storing
    // them creates no tasks.
    EXPECT_TRUE(p.tasks().empty());
}

// A task can be named more than once in a list, and in lists of workspaces it does not belong to,
// so deletion has to search all of them. "t","u","t" shrinks to "u". A list that runs empty keeps
// its key, which is why three keys remain, and the unknown id "x" is left in place.
TEST(TaskProjection, DeletedRemovesEveryOccurrenceFromEveryList) {
    using Key = std::optional<std::string>;
    TaskProjection p;
    p.apply_task_event(make_event("task.created", R"({"id":"t","workspace_id":"w"})"));
    p.apply_task_event(make_event("task.created", R"({"id":"u","workspace_id":"w"})"));
    p.apply_task_event(
        make_event("task.reordered", R"({"workspace_id":"w","ordered_ids":["t","u","t"]})"));
    p.apply_task_event(make_event("task.reordered", R"({"workspace_id":"v","ordered_ids":["t"]})"));
    p.apply_task_event(make_event("task.reordered", R"({"ordered_ids":["x","t"]})"));
    p.apply_task_event(make_event("task.deleted", R"({"id":"t"})"));

    EXPECT_EQ(p.tasks().count("t"), 0u);
    EXPECT_EQ(p.tasks().count("u"), 1u);
    const auto& order = p.order_by_workspace();
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order.at(Key{"w"}), (std::vector<std::string>{"u"}));
    EXPECT_TRUE(order.at(Key{"v"}).empty());
    EXPECT_EQ(order.at(Key{}), (std::vector<std::string>{"x"}));
}

TEST(TaskProjection, ReorderedAgainReplacesTheWholeStoredList) {
    struct Case {
        std::string_view ordered_ids;
        std::vector<std::string> stored;
    };
    // Each list replaces a stored list of three ids of equal length under the same workspace.
    const Case cases[] = {
        {R"(["a02","a01","a03"])", {"a02", "a01", "a03"}},
        {R"(["a03"])", {"a03"}},
        {R"(["a03","a02","a01","b04","longer-id"])", {"a03", "a02", "a01", "b04", "longer-id"}},
        {R"(["a01",2,null,"a04"])", {"a01", "a04"}},
        {R"([])", {}},
        {R"("a01,a02")", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ordered_ids);
        TaskProjection p;
        p.apply_task_event(make_event("task.reordered",
                                      R"({"workspace_id":"w","ordered_ids":["a01","a02","a03"]})"));
        // The table holds raw JSON for ordered_ids, which is why it is joined in without quotes;
        // the last row brings its own quotes to form a text instead of an array.
        p.apply_task_event(make_event("task.reordered", R"({"workspace_id":"w","ordered_ids":)" +
                                                            std::string(c.ordered_ids) + "}"));
        ASSERT_EQ(p.order_by_workspace().size(), 1u);
        EXPECT_EQ(p.order_by_workspace().at(std::optional<std::string>("w")), c.stored);
    }
}

TEST(TaskProjection, OrderIndexLooksOnlyAtTheTasksOwnKey) {
    struct Case {
        std::string_view name;
        std::optional<std::string> workspace_id;
        std::string id;
        std::int64_t index;
    };
    // For "d" in the list a, d, d the index is 1, the first match. The id "e" stands at 0 under
    // the empty text but at 1 under none, so mixing up the two keys would give a wrong number.
    const Case cases[] = {
        {"first occurrence of a duplicate", "w", "d", 1},
        {"listed only under another workspace", "w", "other", kMax},
        {"not listed at all", "w", "zzz", kMax},
        {"empty-text key, not the none key", "", "e", 0},
        {"none key, not the empty-text key", std::nullopt, "e", 1},
        {"workspace without a list", "q", "d", kMax},
    };
    TaskProjection p;
    p.apply_task_event(
        make_event("task.reordered", R"({"workspace_id":"w","ordered_ids":["a","d","d"]})"));
    p.apply_task_event(
        make_event("task.reordered", R"({"workspace_id":"v","ordered_ids":["other"]})"));
    p.apply_task_event(
        make_event("task.reordered", R"({"workspace_id":"","ordered_ids":["e","n"]})"));
    p.apply_task_event(make_event("task.reordered", R"({"ordered_ids":["n","e"]})"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Task t;
        t.id = c.id;
        t.workspace_id = c.workspace_id;
        EXPECT_EQ(p.task_order_index(t), c.index);
    }
}

// ---- tasks: listing ------------------------------------------------------------------------

TEST(TaskListing, ListedTasksFirstThenUnlistedNewestFirst) {
    // All three tasks have the same priority, so only the index and the creation time decide.
    // "listed" has index 0; "new" and "old" share kMax, and the later time, 3 against 1, puts
    // "new" ahead.
    TaskProjection p;
    p.apply_task_event(make_event("task.created", R"({"id":"old","workspace_id":"w"})", 1));
    p.apply_task_event(make_event("task.created", R"({"id":"listed","workspace_id":"w"})", 2));
    p.apply_task_event(make_event("task.created", R"({"id":"new","workspace_id":"w"})", 3));
    p.apply_task_event(
        make_event("task.reordered", R"({"workspace_id":"w","ordered_ids":["listed"]})"));
    EXPECT_EQ(ids_of(p.list_tasks()), (std::vector<std::string>{"listed", "new", "old"}));
}

TEST(TaskListing, PriorityOutranksTheUsersOrder) {
    TaskProjection p;
    p.apply_task_event(make_event("task.created", R"({"id":"l","priority":"low"})", 1));
    p.apply_task_event(make_event("task.created", R"({"id":"m"})", 2));
    p.apply_task_event(make_event("task.created", R"({"id":"h","priority":"high"})", 3));
    // The list puts "l" at 0 and "m" at 1, yet "m" comes first because med outranks low. "h" is in
    // no list and still leads. The user's order only counts between tasks of equal priority.
    p.apply_task_event(make_event("task.reordered", R"({"ordered_ids":["l","m"]})"));
    EXPECT_EQ(ids_of(p.list_tasks()), (std::vector<std::string>{"h", "m", "l"}));
}

TEST(TaskListing, ListOfAnotherWorkspaceNeverMovesATask) {
    TaskProjection p;
    p.apply_task_event(make_event("task.created", R"({"id":"a1","workspace_id":"a"})", 1));
    p.apply_task_event(make_event("task.created", R"({"id":"a2","workspace_id":"a"})", 2));
    p.apply_task_event(make_event("task.created", R"({"id":"n1"})", 3));
    // Lists under "b", "" and none name a1, which belongs to "a": it stays unlisted.
    p.apply_task_event(
        make_event("task.reordered", R"({"workspace_id":"b","ordered_ids":["a1"]})"));
    p.apply_task_event(make_event("task.reordered", R"({"workspace_id":"","ordered_ids":["a1"]})"));
    p.apply_task_event(make_event("task.reordered", R"({"ordered_ids":["a1","n1"]})"));
    p.apply_task_event(
        make_event("task.reordered", R"({"workspace_id":"a","ordered_ids":["a2"]})"));
    // Tasks of different workspaces are compared by the index each has in its own list: a2 has 0,
    // n1 has 1 in the none list, and a1 has kMax because the list for "a" does not name it.
    EXPECT_EQ(ids_of(p.list_tasks()), (std::vector<std::string>{"a2", "n1", "a1"}));
}

TEST(TaskListing, EmptyTextWorkspaceUsesTheEmptyTextList) {
    TaskProjection p;
    p.apply_task_event(make_event("task.created", R"({"id":"e_old","workspace_id":""})", 1));
    p.apply_task_event(make_event("task.created", R"({"id":"e_new","workspace_id":""})", 2));
    p.apply_task_event(make_event("task.reordered", R"({"ordered_ids":["e_new","e_old"]})"));
    // Only the none list names them, so they fall back to newest first ...
    EXPECT_EQ(ids_of(p.list_tasks()), (std::vector<std::string>{"e_new", "e_old"}));
    // ... until the list under the empty text orders them.
    p.apply_task_event(
        make_event("task.reordered", R"({"workspace_id":"","ordered_ids":["e_old"]})"));
    // "e_old" now has index 0 while "e_new" is unlisted and gets kMax, so the older task moves
    // ahead.
    EXPECT_EQ(ids_of(p.list_tasks()), (std::vector<std::string>{"e_old", "e_new"}));
}

// Done tasks ignore both priority and list position: d1 is high and listed first but was completed
// at 10, so it follows d2, completed at 20. The open task leads although it is low and unlisted.
TEST(TaskListing, DoneTasksFollowMostRecentlyCompletedFirst) {
    TaskProjection p;
    p.apply_task_event(make_event("task.created", R"({"id":"d1","priority":"high"})", 1));
    p.apply_task_event(make_event("task.created", R"({"id":"d2","priority":"low"})", 2));
    p.apply_task_event(make_event("task.created", R"({"id":"open","priority":"low"})", 3));
    p.apply_task_event(make_event("task.reordered", R"({"ordered_ids":["d1","d2"]})"));
    p.apply_task_event(make_event("task.completed", R"({"id":"d1"})", 10));
    p.apply_task_event(make_event("task.completed", R"({"id":"d2"})", 20));
    EXPECT_EQ(ids_of(p.list_tasks()), (std::vector<std::string>{"open", "d2", "d1"}));
}

// list_tasks ranks each task once from an index of its list; the result must equal sorting with
// task_order_index looked up per comparison. Lists hold duplicates, unknown ids and ids of other
// workspaces; distinct creation and completion times leave no ties.
TEST(TaskListing, MatchesSortingByPerComparisonLookup) {
    // A fixed seed keeps the generated data the same from run to run, so a failure can be
    // repeated.
    std::mt19937 rng(20240611);
    const std::optional<std::string> keys[] = {std::nullopt, "", "a", "b"};
    // Returns a JSON member with its trailing comma, so the caller must put another member after
    // it. For none it returns an empty text, which leaves the key out of the payload altogether.
    const auto key_json = [](const std::optional<std::string>& k) {
        return k ? R"("workspace_id":")" + *k + "\"," : std::string();
    };
    const char* priorities[] = {"high", "med", "low"};

    TaskProjection p;
    // Shared by the created and completed events and raised after each use: creations take 1 to
    // 400 and completions 401 to 460. This is what rules out ties.
    std::int64_t ts = 1;
    std::vector<std::string> ids;
    for (int i = 0; i < 400; ++i) {
        const std::string id = "t" + std::to_string(i);
        ids.push_back(id);
        p.apply_task_event(make_event("task.created",
                                      "{" + key_json(keys[rng() % 4]) + R"("id":")" + id +
                                          R"(","priority":")" + priorities[rng() % 3] + "\"}",
                                      ts++));
    }
    for (const auto& key : keys) {
        std::string list;
        for (int n = 0; n < 150; ++n) {
            if (!list.empty()) list += ',';
            // About one entry in ten is an unknown id. The others are drawn from all 400 tasks
            // whatever their workspace, and the same id can be drawn again.
            list += (rng() % 10 == 0) ? "\"unknown\"" : "\"" + ids[rng() % ids.size()] + "\"";
        }
        p.apply_task_event(
            make_event("task.reordered", "{" + key_json(key) + R"("ordered_ids":[)" + list + "]}"));
    }
    // A task may be drawn more than once; its completion time then moves to the later value. The
    // number of done tasks can therefore be below 60.
    for (int n = 0; n < 60; ++n) {
        p.apply_task_event(
            make_event("task.completed", R"({"id":")" + ids[rng() % ids.size()] + "\"}", ts++));
    }

    std::vector<Task> open;
    std::vector<Task> done;
    for (const auto& [id, t] : p.tasks()) {
        (t.status == TaskStatus::Done ? done : open).push_back(t);
    }
    // Applies the listing rules directly: priority, then index in the task's own list, then newest
    // first. Comparing priorities with < puts high first only while the enumerators are declared
    // from high to low. Each index lookup goes through the projection, so this order depends on
    // task_order_index() being right, which an earlier test checks by hand.
    std::stable_sort(open.begin(), open.end(), [&](const Task& a, const Task& b) {
        if (a.priority != b.priority) return a.priority < b.priority;
        const auto ia = p.task_order_index(a);
        const auto ib = p.task_order_index(b);
        if (ia != ib) return ia < ib;
        return a.created_ms > b.created_ms;
    });
    std::stable_sort(done.begin(), done.end(), [](const Task& a, const Task& b) {
        return a.completed_ms.value_or(0) > b.completed_ms.value_or(0);
    });
    std::vector<std::string> expected = ids_of(open);
    for (const auto& t : done) {
        expected.push_back(t.id);
    }

    // Makes sure the comparison really includes the done part; with no done tasks, that half of
    // the ordering would go unchecked.
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(ids_of(p.list_tasks()), expected);
}

}  // namespace
}  // namespace orvix
