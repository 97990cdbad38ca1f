import {
  closestCenter,
  DndContext,
  KeyboardSensor,
  PointerSensor,
  useSensor,
  useSensors,
  type DragEndEvent,
} from '@dnd-kit/core';
import { SortableContext, sortableKeyboardCoordinates, useSortable, verticalListSortingStrategy } from '@dnd-kit/sortable';
import { CSS } from '@dnd-kit/utilities';
import { useEffect, useMemo, useState, type HTMLAttributes } from 'react';
import { useShallow } from 'zustand/react/shallow';
import { api, logRejection, type Task } from '../../api';
import { coalesced, useHostEvent } from '../../lib/hostEvents';
import { nextPriority } from '../../lib/tasks';
import { useAppStore } from '../../store/app';
import { droppedOrder, nextDueChange, visibleTasks } from './order';
import { TaskRow, type TaskRowActions } from './TaskRow';

// The longest wait a browser timer takes (about 24.8 days).
const MAX_TIMEOUT_MS = 2 ** 31 - 1;

// The time the deadline chips are drawn for: read again when the tasks change and when a chip's
// label or tone next changes (the wait is taken again after every render, for the deadlines
// shown then).
function useDueClock(dues: readonly number[], tasks: readonly Task[]): number {
  const [tick, setTick] = useState(0);
  const now = useMemo(() => Date.now(), [tasks, tick]);
  useEffect(() => {
    const now = Date.now();
    const next = nextDueChange(dues, now);
    if (next === null) return;
    const id = window.setTimeout(() => setTick((n) => n + 1), Math.min(next - now, MAX_TIMEOUT_MS));
    return () => window.clearTimeout(id);
  });
  return now;
}

function SortableTaskRow({ task, now, actions }: { task: Task; now: number; actions: TaskRowActions }) {
  const { attributes, listeners, setNodeRef, setActivatorNodeRef, transform, transition, isDragging } =
    useSortable({ id: task.id });
  return (
    <TaskRow
      task={task}
      now={now}
      actions={actions}
      drag={{
        rowRef: setNodeRef,
        handleRef: setActivatorNodeRef,
        attributes: attributes as HTMLAttributes<HTMLButtonElement>,
        listeners: listeners as HTMLAttributes<HTMLButtonElement> | undefined,
        transform: CSS.Transform.toString(transform) ?? undefined,
        transition,
        dragging: isDragging,
      }}
    />
  );
}

// The Tasks section of the sidebar: the open tasks of the active workspace in their stored order
// (reordered by dragging a row's handle, or from the keyboard), optionally the done ones, and the
// add field.
export function TaskList() {
  const { tasks, active } = useAppStore(useShallow((s) => ({ tasks: s.tasks, active: s.active })));
  const [text, setText] = useState('');
  const [showDone, setShowDone] = useState(false);
  const { open, done } = useMemo(() => visibleTasks(tasks, active), [tasks, active]);
  const openIds = useMemo(() => open.map((t) => t.id), [open]);
  const dues = useMemo(() => open.flatMap((t) => (t.due_ms === null ? [] : [t.due_ms])), [open]);
  const now = useDueClock(dues, tasks);

  // A change made in another window (the tasks widget, the palette of another page) shows here.
  const reload = useMemo(() => coalesced(() => useAppStore.getState().refreshTasks()), []);
  useHostEvent('task:changed', reload);

  const sensors = useSensors(
    useSensor(PointerSensor, { activationConstraint: { distance: 4 } }),
    useSensor(KeyboardSensor, { coordinateGetter: sortableKeyboardCoordinates }),
  );

  const actions = useMemo<TaskRowActions>(() => {
    const store = () => useAppStore.getState();
    return {
      toggle: (id) => store().toggleTask(id).catch(logRejection('[tasks] toggle failed:')),
      rename: (id, title) => store().renameTask(id, title).catch(logRejection('[tasks] rename failed:')),
      remove: (id) => store().deleteTask(id).catch(logRejection('[tasks] delete failed:')),
      cyclePriority: (task) =>
        store().setTaskPriority(task.id, nextPriority(task.priority)).catch(logRejection('[tasks] priority failed:')),
      setDue: (id, dueMs) => store().setTaskDue(id, dueMs).catch(logRejection('[tasks] deadline failed:')),
    };
  }, []);

  const add = () => {
    const title = text.trim();
    if (!title) return;
    setText('');
    useAppStore
      .getState()
      .createTask(title)
      .catch((error: unknown) => {
        console.warn('[tasks] add failed:', error);
        // The title comes back unless something new was typed meanwhile.
        setText((current) => (current === '' ? title : current));
      });
  };

  const onDragEnd = ({ active: dragged, over }: DragEndEvent) => {
    const next = droppedOrder(openIds, String(dragged.id), over ? String(over.id) : null);
    if (!next) return;
    const store = useAppStore.getState();
    store.reorderTasks(next).catch((error: unknown) => {
      console.warn('[tasks] reorder failed:', error);
      // The order on screen was only a hope: show the stored one again.
      void useAppStore.getState().refreshTasks();
    });
  };

  return (
    <section aria-label="Tasks" className="flex flex-col">
      <div className="mb-1.5 flex items-center justify-between">
        <h3 className="text-[10px] font-semibold uppercase tracking-wider text-ink-400">
          Tasks {open.length > 0 && <span className="font-normal text-ink-500">· {open.length}</span>}
        </h3>
        <div className="flex items-center gap-2 text-[10px] text-ink-400">
          <button
            type="button"
            title="Pop up as floating widget"
            onClick={() => api.openTasksWidget().catch(logRejection('[tasks] pop up failed:'))}
            className="rounded px-1 hover:bg-ink-800 hover:text-ink-100"
          >
            pop up ↗
          </button>
          <button
            type="button"
            title="Toggle completed"
            onClick={() => setShowDone((v) => !v)}
            className="tnum rounded px-1 hover:bg-ink-800 hover:text-ink-100"
          >
            {showDone ? 'hide done' : `${done.length} done`}
          </button>
        </div>
      </div>

      <div className="-mx-1 max-h-[280px] overflow-y-auto px-1">
        {open.length === 0 && !showDone ? (
          <p className="px-1 py-3 text-center text-xs text-ink-500">No open tasks. Add one below ↓</p>
        ) : (
          <>
            <DndContext sensors={sensors} collisionDetection={closestCenter} onDragEnd={onDragEnd}>
              <SortableContext items={openIds} strategy={verticalListSortingStrategy}>
                <ul aria-label="Open tasks" className="flex flex-col">
                  {open.map((task) => (
                    <SortableTaskRow key={task.id} task={task} now={now} actions={actions} />
                  ))}
                </ul>
              </SortableContext>
            </DndContext>
            {showDone && done.length > 0 && (
              <ul aria-label="Done tasks" className="mt-1 flex flex-col border-t border-ink-700/50 pt-1">
                {done.map((task) => (
                  <TaskRow key={task.id} task={task} now={now} actions={actions} />
                ))}
              </ul>
            )}
          </>
        )}
      </div>

      <div className="mt-2 flex items-center gap-1.5 border-t border-ink-700/50 pt-2">
        <input
          value={text}
          placeholder="Add a task…"
          aria-label="New task"
          onChange={(e) => setText(e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              add();
            }
          }}
          className="min-w-0 flex-1 rounded-lg border border-ink-700 bg-ink-900/70 px-2 py-1 text-[13px] text-ink-100 placeholder:text-ink-500 focus:border-accent/60 focus:outline-none"
        />
        <button
          type="button"
          onClick={add}
          disabled={text.trim() === ''}
          className="rounded-lg bg-accent/20 px-2.5 py-1 text-xs font-medium text-accent-glow hover:bg-accent/30 disabled:cursor-default disabled:opacity-40 disabled:hover:bg-accent/20"
        >
          Add
        </button>
      </div>
    </section>
  );
}
