#pragma once
// The five projections that the event log rebuilds. Every event goes to all five appliers, in the
// order the start-up replay uses: timers, notes, workspaces, tasks, habits; each acts on the kinds
// it knows.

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

    // Takes an Event, or an EventView during the replay at start.
    template <class E>
    void apply(const E& event) {
        timers.apply_timer_event(event);
        notes.apply_note_event(event);
        workspaces.apply_workspace_event(event);
        tasks.apply_task_event(event);
        habits.apply_habit_event(event);
    }
};

}  // namespace orvix
