/*
 * Carries out the workspace, note and task commands: each change becomes an event in the log, and
 * a projection in memory takes that event in. Checks on the arguments come before the append, a
 * failed append leaves the projection as it was, and the reply is read back from the projection or
 * built from what was written. Notes go further, since their text lives in the store: saving and
 * deleting run in a transaction, and opening a note or searching reads the store, not the
 * projection. Lists are answered from the projections under their locks. The registration at the
 * end ties each command name to its body and to the keys its parameters are read from.
 */
#include "ipc/workspace_note_task_commands.hpp"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "ipc/args.hpp"
#include "ipc/command_support.hpp"
#include "ipc/note_embeddings.hpp"
#include "store/events.hpp"
#include "store/queries.hpp"

namespace orvix::ipc {

namespace {

using StatePtr = std::shared_ptr<AppState>;

// Settings already stored carry this prefix, so changing it would cut each workspace off from the
// last note recorded for it.
constexpr std::string_view kLastNotePrefix = "last_note:";

// Saving a note, deleting one and the last_note_for_workspace command all build the key here, so
// they agree on it: workspace "w1" gives "last_note:w1".
std::string last_note_key(std::string_view workspace_id) {
    std::string key(kLastNotePrefix);
    key += workspace_id;
    return key;
}

// No text becomes an explicit null, so the key stays present in the payload instead of being left
// out.
Json optional_text_json(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

// The payload of both page events: the id exactly as the command received it.
std::string id_payload(const std::string& id) {
    Json payload = Json::object();
    payload["id"] = id;
    return to_json_text(payload);
}

// The first `limit` Unicode scalar values of `text`. A byte that does not start a valid
// character counts as one.
std::string first_chars(std::string_view text, std::size_t limit) {
    // `pos` counts bytes while `n` counts characters. For "aéb" and a limit of 2 it goes 0, 1, 3,
    // and the result is the three bytes of "aé", never half a character.
    std::size_t pos = 0;
    for (std::size_t n = 0; n < limit && pos < text.size(); ++n) {
        const auto c = decode_utf8(text, pos);
        pos += c ? c->length : 1;
    }
    return std::string(text.substr(0, pos));
}

// Hands back a copy, so the caller can go on using the task after the projection's lock is
// released.
std::optional<Task> find_task(const TaskProjection& tasks, std::string_view id) {
    const auto it = tasks.tasks().find(id);
    if (it == tasks.tasks().end()) return std::nullopt;
    return it->second;
}

// Appends a task event and applies the stored event; then the task `id` as the projection holds
// it, or NotFound naming the id.
StoreResult<Task> record_task_change(AppState& state, std::string_view kind, Json payload,
                                     const std::string& id) {
    auto event = append_event(*state.store, kind, std::move(payload));
    if (!event) return fail(std::move(event).error());
    // Applying the event and reading the task share one hold of the lock, so no other change can
    // slip in between and the reply shows the task right after this event.
    auto task = state.tasks->with([&](TaskProjection& tasks) {
        tasks.apply_task_event(*event);
        return find_task(tasks, id);
    });
    if (!task) return fail(StoreError::not_found(id));
    return std::move(*task);
}

// ---- workspaces ---------------------------------------------------------------------------

StoreResult<Workspace> workspace_create(const StatePtr& state, const CreateWorkspaceArgs& args) {
    // The id is chosen before the append because it is needed twice: in the payload, and to find
    // the new workspace in the projection afterwards.
    const std::string id = new_uuid_v4();
    const std::string_view trimmed = trim_white_space(args.name);
    Json payload = Json::object();
    payload["id"] = id;
    // The name is cut after trimming, so leading white space does not use up any of the 80
    // characters. A blank name is replaced, not refused.
    payload["name"] =
        trimmed.empty() ? std::string("Workspace") : first_chars(trimmed, kWorkspaceNameLimit);
    payload["color"] = args.color.value_or(kDefaultColor);

    auto event = append_event(*state->store, "workspace.created", std::move(payload));
    if (!event) return fail(std::move(event).error());
    // Returns a copy of the workspace, or none when the projection does not hold the id after
    // taking the event; the check after the lock turns none into an error.
    auto created = state->workspaces->with([&](WorkspaceProjection& w) -> std::optional<Workspace> {
        w.apply_workspace_event(*event);
        const auto it = w.workspaces().find(id);
        if (it == w.workspaces().end()) return std::nullopt;
        return it->second;
    });
    if (!created) return fail(StoreError::invalid("workspace create failed"));
    return std::move(*created);
}

StoreResult<void> workspace_activate(host::Host& host, const StatePtr& state,
                                     const std::string& id) {
    if (is_blank(id)) return fail(StoreError::invalid("workspace id required"));
    Json payload = Json::object();
    payload["id"] = id;
    auto event = append_event(*state->store, "workspace.activated", std::move(payload));
    if (!event) return fail(std::move(event).error());
    state->workspaces->with([&](WorkspaceProjection& w) { w.apply_workspace_event(*event); });
    // The page is told last, once the event is stored and the projection has changed, so a handler
    // that asks for the active workspace in response does not see the earlier state.
    host.emit("workspace:activated", id_payload(id));
    return {};
}

// ---- notes --------------------------------------------------------------------------------

StoreResult<std::optional<Note>> note_get(const StatePtr& state, const std::string& id) {
    // Three outcomes are kept apart: a failed read is an error, a missing note is a success
    // holding none, and a found one is moved out of the row, with the id taken from the argument.
    auto row = get_note(*state->store, id);
    if (!row) return fail(std::move(row).error());
    if (!*row) return std::optional<Note>{};
    NoteRow& stored = **row;
    return std::optional<Note>(Note{id, std::move(stored.workspace_id), std::move(stored.title),
                                    std::move(stored.body), stored.updated_ms});
}

StoreResult<Note> note_save(const StatePtr& state, const SaveNoteArgs& args) {
    // The limit counts bytes, not characters, and is inclusive: a body of exactly 2097152 bytes is
    // accepted. The check comes first, so an oversized body leaves no trace in the store.
    if (args.body.size() > kNoteBodyLimit) {
        return fail(StoreError::invalid(
            fmt::format("note body too large: {} bytes (limit {} bytes ~= 2 MB). Split into "
                        "separate notes or attach as a file.",
                        args.body.size(), kNoteBodyLimit)));
    }
    const std::string_view trimmed = trim_white_space(args.title);
    const std::string title =
        trimmed.empty() ? untitled_note_title(now_ms()) : std::string(trimmed);
    // A blank id is no usable key: the note gets a new one, as when none is given.
    const std::string id = args.id && !is_blank(*args.id) ? *args.id : new_uuid_v4();
    // Settled once, before the transaction, so that the row, the setting, the event and the
    // returned note all name the same workspace even if another one is activated meanwhile.
    const std::optional<std::string> workspace = workspace_or_active(*state, args.workspace_id);

    // The transaction yields a single value, but two are needed after it: the event for the
    // projection and the row's update time for the reply.
    struct Saved {
        Event event;
        std::int64_t updated_ms = 0;
    };
    auto saved = in_transaction<Saved>(*state->store, [&](Connection& conn) -> StoreResult<Saved> {
        Saved out;
        ORVIX_TRY_ASSIGN(out.updated_ms, upsert_note(conn, id, workspace, title, args.body));
        if (workspace) ORVIX_TRY(meta_set(conn, last_note_key(*workspace), id));
        Json payload = Json::object();
        payload["id"] = id;
        payload["title"] = title;
        payload["workspace_id"] = optional_text_json(workspace);
        // The event records the size of the body in bytes, not the body itself, which is written
        // to the notes table. The log alone therefore cannot bring back a note's text.
        payload["len"] = static_cast<std::uint64_t>(args.body.size());
        ORVIX_TRY_ASSIGN(out.event, append_event(conn, "note.saved", std::move(payload)));
        return out;
    });
    if (!saved) return fail(std::move(saved).error());

    state->notes->with([&](NoteProjection& notes) { notes.apply_note_event(saved->event); });
    // Reached only when the transaction succeeded, so a failed save schedules no embedding for
    // text that was not stored.
    schedule_note_embedding(state, id, title, args.body);
    return Note{id, workspace.value_or(""), title, args.body, saved->updated_ms};
}

StoreResult<void> note_delete(host::Host& host, const StatePtr& state, const std::string& id) {
    if (is_blank(id)) return fail(StoreError::invalid("note id required"));
    auto event = in_transaction<Event>(*state->store, [&](Connection& conn) -> StoreResult<Event> {
        std::optional<NoteRow> row;
        // The row must be read before it is deleted: it is what tells which workspace the note
        // belonged to, and so which setting to check.
        ORVIX_TRY_ASSIGN(row, get_note(conn, id));
        ORVIX_TRY(delete_note(conn, id));
        // The workspace forgets its last note only when it is this one.
        if (row && !row->workspace_id.empty()) {
            const std::string key = last_note_key(row->workspace_id);
            std::optional<std::string> last;
            ORVIX_TRY_ASSIGN(last, meta_get(conn, key));
            // If the setting names "n2" and "n1" is being deleted, it stays as it is. A setting
            // that was never stored compares unequal to any id and is left alone too.
            if (last == id) ORVIX_TRY(meta_set(conn, key, ""));
        }
        Json payload = Json::object();
        payload["id"] = id;
        return append_event(conn, "note.deleted", std::move(payload));
    });
    if (!event) return fail(std::move(event).error());
    state->notes->with([&](NoteProjection& notes) { notes.apply_note_event(*event); });
    host.emit("note:deleted", id_payload(id));
    return {};
}

StoreResult<std::vector<SearchHit>> note_search(const StatePtr& state, const std::string& query,
                                                std::optional<std::int64_t> limit) {
    // A blank query gives an empty expression and is answered with no hits, without running a
    // search.
    const std::string expression = note_search_expression(query);
    if (expression.empty()) return std::vector<SearchHit>{};
    // Not clamped: 0 finds nothing and a negative limit every match, as SQLite's LIMIT does.
    return search_notes(*state->store, expression, limit.value_or(kDefaultSearchLimit));
}

// ---- tasks --------------------------------------------------------------------------------

StoreResult<Task> task_create(const StatePtr& state, const CreateTaskArgs& args) {
    // The event stores the trimmed title. Unlike a workspace name, a blank title is refused and a
    // long one is not shortened.
    const std::string_view title = trim_white_space(args.title);
    if (title.empty()) return fail(StoreError::invalid("task title required"));
    const std::string id = new_uuid_v4();
    Json payload = Json::object();
    payload["id"] = id;
    payload["title"] = std::string(title);
    payload["workspace_id"] = optional_text_json(workspace_or_active(*state, args.workspace_id));
    auto event = append_event(*state->store, "task.created", std::move(payload));
    if (!event) return fail(std::move(event).error());
    auto task = state->tasks->with([&](TaskProjection& tasks) {
        tasks.apply_task_event(*event);
        return find_task(tasks, id);
    });
    if (!task) return fail(StoreError::invalid("task create failed"));
    return std::move(*task);
}

StoreResult<Task> task_toggle(const StatePtr& state, const std::string& id) {
    // The status is needed to choose the event, so the task is looked up first; an unknown id
    // fails here, before anything is appended.
    const auto current =
        state->tasks->with([&](const TaskProjection& tasks) { return find_task(tasks, id); });
    if (!current) return fail(StoreError::not_found(id));
    // The event says which way the change went instead of just "toggled", so the log can be read
    // without knowing the earlier status. Any status other than Done leads to completion.
    const std::string_view kind =
        current->status == TaskStatus::Done ? "task.uncompleted" : "task.completed";
    Json payload = Json::object();
    payload["id"] = id;
    return record_task_change(*state, kind, std::move(payload), id);
}

// The blank check comes before the append, so a refused title leaves the log unchanged.
StoreResult<Task> task_rename(const StatePtr& state, const RenameTaskArgs& args) {
    const std::string_view title = trim_white_space(args.title);
    if (title.empty()) return fail(StoreError::invalid("task title required"));
    Json payload = Json::object();
    payload["id"] = args.id;
    payload["title"] = std::string(title);
    return record_task_change(*state, "task.renamed", std::move(payload), args.id);
}

// The task is not looked up, so the call fails only when the event cannot be appended.
StoreResult<void> task_delete(const StatePtr& state, const std::string& id) {
    Json payload = Json::object();
    payload["id"] = id;
    auto event = append_event(*state->store, "task.deleted", std::move(payload));
    if (!event) return fail(std::move(event).error());
    state->tasks->with([&](TaskProjection& tasks) { tasks.apply_task_event(*event); });
    return {};
}

StoreResult<std::vector<Task>> task_reorder(const StatePtr& state, const ReorderTasksArgs& args) {
    Json payload = Json::object();
    payload["workspace_id"] = optional_text_json(workspace_or_active(*state, args.workspace_id));
    // The whole order goes into one event, so a reordering is recorded completely or not at all.
    payload["ordered_ids"] = args.ordered_ids;
    auto event = append_event(*state->store, "task.reordered", std::move(payload));
    if (!event) return fail(std::move(event).error());
    // The list is taken under the same lock as the change, so it reflects this order. list_tasks
    // is given no workspace, so the reply is not narrowed to the one in the arguments.
    return state->tasks->with([&](TaskProjection& tasks) {
        tasks.apply_task_event(*event);
        return tasks.list_tasks();
    });
}

StoreResult<Task> task_set_due(const StatePtr& state, const SetTaskDueArgs& args) {
    Json payload = Json::object();
    payload["id"] = args.id;
    // A missing due time is recorded as null, so each task.due_set event has the key, whether it
    // carries a time or none.
    payload["due_ms"] = args.due_ms ? Json(*args.due_ms) : Json(nullptr);
    return record_task_change(*state, "task.due_set", std::move(payload), args.id);
}

StoreResult<Task> task_set_priority(const StatePtr& state, const SetTaskPriorityArgs& args) {
    Json payload = Json::object();
    payload["id"] = args.id;
    // The log holds the priority's name, so renaming one would affect how events already stored
    // are read.
    payload["priority"] = name_of(args.priority);
    return record_task_change(*state, "task.priority_set", std::move(payload), args.id);
}

}  // namespace

// Works in one pass over the trimmed text, each outer round adding one token. The query foo
// "bar"baz becomes "foo"* "barbaz"*: without its own quotes a token cannot end the phrase it is
// wrapped in, and the other characters are matched as text, not as search operators.
std::string note_search_expression(std::string_view query) {
    const std::string_view text = trim_white_space(query);
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Skip a run of white space, then take the token up to the next one.
        std::string token;
        bool in_token = false;
        while (pos < text.size()) {
            const auto c = decode_utf8(text, pos);
            // An undecodable byte counts as one byte of the token, never as white space, so the
            // scan moves on over malformed text and keeps its bytes.
            const std::size_t length = c ? c->length : 1;
            const bool space = c && is_unicode_white_space(c->code_point);
            // Leaves `pos` on the white space that ended the token; the next outer round skips it
            // before looking for another token.
            if (space && in_token) break;
            if (!space) {
                in_token = true;
                for (const char byte : text.substr(pos, length)) {
                    if (byte != '"') token += byte;
                }
            }
            pos += length;
        }
        // The text ended before another token began, so no empty phrase is added.
        if (!in_token) break;
        if (!out.empty()) out += ' ';
        out += '"';
        out += token;
        out += "\"*";
    }
    return out;
}

std::string untitled_note_title(std::int64_t ms) {
    using namespace std::chrono;
    // A time before the epoch is treated as the epoch itself, giving "Untitled 1970-01-01 00:00".
    const sys_time<milliseconds> time{milliseconds{ms < 0 ? 0 : ms}};
    // Splits the time into a calendar day and the rest of that day, whose seconds are dropped
    // rather than rounded. For 90061000 ms, one day plus 1 h 1 min 1 s, the result is "Untitled
    // 1970-01-02 01:01".
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{floor<minutes>(time - day)};
    return fmt::format("Untitled {:04}-{:02}-{:02} {:02}:{:02}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       clock.hours().count(), clock.minutes().count());
}

void add_workspace_note_task_commands(Dispatcher& dispatcher) {
    const StateKey state;
    const AppKey app;
    const TextKey id{"id"};

    // The keys after the callable stand in the order of its parameters and supply their values, so
    // changing a body's parameters means changing its keys here as well.
    dispatcher.add("workspace_create", &workspace_create, state, args_key<CreateWorkspaceArgs>());
    dispatcher.add(
        "workspace_list",
        [](const StatePtr& s) {
            // The inner lambda returns by value, so no reference to the guarded projection leaves
            // the lock.
            return s->workspaces->with(
                [](const WorkspaceProjection& w) { return w.list_workspaces(); });
        },
        state);
    dispatcher.add(
        "workspace_active",
        [](const StatePtr& s) {
            return s->workspaces->with(
                [](const WorkspaceProjection& w) { return w.active_workspace(); });
        },
        state);
    // The app key supplies the host in a reference wrapper, while the body takes a plain
    // reference; the lambda exists to unwrap it. The same holds for note_delete.
    dispatcher.add(
        "workspace_activate",
        [](std::reference_wrapper<host::Host> host, const StatePtr& s, const std::string& ws) {
            return workspace_activate(host.get(), s, ws);
        },
        app, state, id);
    // Reads the setting straight from the store. Its argument is named "workspaceId", not "id" as
    // in workspace_activate.
    dispatcher.add(
        "last_note_for_workspace",
        [](const StatePtr& s, const std::string& workspace_id) {
            return meta_get(*s->store, last_note_key(workspace_id));
        },
        state, TextKey{"workspaceId"});

    dispatcher.add("note_get", &note_get, state, id);
    dispatcher.add("note_save", &note_save, state, args_key<SaveNoteArgs>());
    dispatcher.add(
        "note_delete",
        [](std::reference_wrapper<host::Host> host, const StatePtr& s, const std::string& note) {
            return note_delete(host.get(), s, note);
        },
        app, state, id);
    dispatcher.add(
        "note_list",
        [](const StatePtr& s) {
            return s->notes->with([](const NoteProjection& n) { return n.note_list(); });
        },
        state);
    // The limit is optional here; when the page leaves it out, note_search falls back to its
    // default of 20.
    dispatcher.add("note_search", &note_search, state, TextKey{"query"}, OptionalIntKey{"limit"});

    dispatcher.add("task_create", &task_create, state, args_key<CreateTaskArgs>());
    dispatcher.add("task_toggle", &task_toggle, state, id);
    dispatcher.add("task_rename", &task_rename, state, args_key<RenameTaskArgs>());
    dispatcher.add("task_delete", &task_delete, state, id);
    dispatcher.add("task_reorder", &task_reorder, state, args_key<ReorderTasksArgs>());
    dispatcher.add("task_set_due", &task_set_due, state, args_key<SetTaskDueArgs>());
    dispatcher.add(
        "task_list",
        [](const StatePtr& s) {
            return s->tasks->with([](const TaskProjection& t) { return t.list_tasks(); });
        },
        state);
    dispatcher.add("task_set_priority", &task_set_priority, state, args_key<SetTaskPriorityArgs>());
}

}  // namespace orvix::ipc
