#pragma once
// The five projections that the event log rebuilds. Each projection acts only on the kinds named
// after it ("timer.", "note.", "workspace.", "task.", "habit."), so an event goes to the one
// applier whose kinds it could be: the same as handing it to all five, in the order the start-up
// replay uses (timers, notes, workspaces, tasks, habits), without four appliers that would ignore
// it.

#include <cstddef>
#include <string_view>

#include "core/fields.hpp"
#include "habits/habit_projection.hpp"
#include "state/note_projection.hpp"
#include "state/task_projection.hpp"
#include "state/timer_projection.hpp"
#include "state/workspace_projection.hpp"

namespace orvix {

struct ProjectionSet {
    TimerProjection timers;
    NoteProjection notes;
    WorkspaceProjection workspaces;
    TaskProjection tasks;
    HabitProjection habits;

    // Whether one of the projections acts on events of this kind.
    static bool takes(std::string_view kind) {
        return kind.starts_with("timer.") || kind.starts_with("note.") ||
               kind.starts_with("workspace.") || kind.starts_with("task.") ||
               kind.starts_with("habit.");
    }

    // Starts fetching the record of a timer, note or task that the event names by its "id", so
    // that applying the event, `ahead` events later, finds it at hand (see RecordMap::prefetch);
    // the other projections are small enough to stay in the cache. Changes nothing.
    void look_ahead(const EventView& event, std::size_t ahead) const {
        const std::string_view kind = event.kind;
        const auto id = text_field(event.payload, "id");
        if (!id) return;
        if (kind.starts_with("timer.")) {
            timers.timers().prefetch(*id, ahead);
        } else if (kind.starts_with("note.")) {
            notes.notes().prefetch(*id, ahead);
        } else if (kind.starts_with("task.")) {
            tasks.tasks().prefetch(*id, ahead);
        }
    }

    // Takes an Event, or an EventView during the replay at start.
    template <class E>
    void apply(const E& event) {
        const std::string_view kind = event.kind;
        if (kind.starts_with("timer.")) {
            timers.apply_timer_event(event);
        } else if (kind.starts_with("note.")) {
            notes.apply_note_event(event);
        } else if (kind.starts_with("workspace.")) {
            workspaces.apply_workspace_event(event);
        } else if (kind.starts_with("task.")) {
            tasks.apply_task_event(event);
        } else if (kind.starts_with("habit.")) {
            habits.apply_habit_event(event);
        }
    }
};

}  // namespace orvix
