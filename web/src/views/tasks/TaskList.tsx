import {
  closestCenter,
  DndContext,
  KeyboardSensor,
  PointerSensor,
  useSensor,
  useSensors,
  type DragEndEvent,
  type DragStartEvent,
  type Modifier,
} from '@dnd-kit/core';
import { SortableContext, sortableKeyboardCoordinates, useSortable, verticalListSortingStrategy } from '@dnd-kit/sortable';
import { CSS } from '@dnd-kit/utilities';
import {
  memo,
  useCallback,
  useEffect,
  useMemo,
  useReducer,
  useRef,
  useState,
  type FocusEvent,
  type HTMLAttributes,
  type UIEvent,
} from 'react';
import { useShallow } from 'zustand/react/shallow';
import { api, logRejection, type Task } from '../../api';
import { coalesced, useHostEvent } from '../../lib/hostEvents';
import { SendFailure, useSendFailure } from '../../lib/sendFailure';
import { nextPriority } from '../../lib/tasks';
import { useAppStore } from '../../store/app';
import { droppedOrder, nextDueChange, rowTops, rowWindow, sameDueLook, visibleTasks } from './order';
import { ROW_PX, rowHeight, TaskRow, type TaskRowActions } from './TaskRow';

// The longest wait a browser timer takes (about 24.8 days).
const MAX_TIMEOUT_MS = 2 ** 31 - 1;

// The time the deadline chips are drawn for. Every render reads the clock, and keeps the time it
// drew for last while each deadline shown reads the same at both (label and tone), so rows whose
// task did not change are not drawn again. The clock is also read at the next moment a chip
// changes (a browser timer), when the window comes into view or gains the focus, and at every
// change of the store, which the timer refresh makes four times a second: browser timers stand
// still while the machine sleeps and take no notice of a clock put forward, so after a night
// asleep a chip is right within a fraction of a second.
function useDueClock(dues: readonly number[]): number {
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const drawnFor = useRef<number | null>(null);
  const shown = useRef(dues);
  const wall = Date.now();
  const last = drawnFor.current;
  const now = last !== null && sameDueLook(dues, last, wall) ? last : wall;
  useEffect(() => {
    drawnFor.current = now;
    shown.current = dues;
  });

  useEffect(() => {
    const next = nextDueChange(dues, now);
    if (next === null) return;
    const id = window.setTimeout(redraw, Math.min(Math.max(0, next - Date.now()), MAX_TIMEOUT_MS));
    return () => window.clearTimeout(id);
  }, [dues, now]);

  useEffect(() => {
    const check = () => {
      const drawn = drawnFor.current;
      if (drawn !== null && !sameDueLook(shown.current, drawn, Date.now())) redraw();
    };
    const onVisibility = () => {
      if (document.visibilityState === 'visible') check();
    };
    window.addEventListener('focus', check);
    document.addEventListener('visibilitychange', onVisibility);
    const unsubscribe = useAppStore.subscribe(check);
    return () => {
      window.removeEventListener('focus', check);
      document.removeEventListener('visibilitychange', onVisibility);
      unsubscribe();
    };
  }, []);
  return now;
}

// A carried row moves up and down only, and no further than the list's first and last places:
// beyond them it would widen or lengthen the scrolling area under it, which then scrolls on by
// itself and takes the other rows out of view.
// (Measures that do not have the row inside the list leave it free.)
const withinList: Modifier = ({ transform, draggingNodeRect, containerNodeRect }) => {
  if (!draggingNodeRect || !containerNodeRect) return { ...transform, x: 0 };
  const up = containerNodeRect.top - draggingNodeRect.top;
  const down = containerNodeRect.bottom - draggingNodeRect.bottom;
  if (up > 0 || down < 0) return { ...transform, x: 0 };
  return { ...transform, x: 0, y: Math.min(Math.max(transform.y, up), down) };
};
const MODIFIERS = [withinList];

// The row area is at most this high; rows are drawn for that much of the list.
const AREA_PX = 280;
// Rows drawn beyond each edge of the area: focus moved by Tab, or a row carried from the keyboard,
// reaches them before the area scrolls on to the rows after them.
const OVERSCAN_ROWS = 8;

interface SortableTaskRowProps {
  task: Task;
  index: number;
  count: number;
  top: number;
  now: number;
  actions: TaskRowActions;
}

// An open row at its place in the list (`top`, in px from the list's top): the list draws only the
// rows near the visible part of the area, each placed where it lies in the whole list.
const SortableTaskRow = memo(function SortableTaskRow({ task, index, count, top, now, actions }: SortableTaskRowProps) {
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
        // Moved only, never scaled: the drag would draw the carried row at the size of the row it
        // is over (a one-line row stretched over a row with a deadline, or squashed the other way).
        transform: CSS.Translate.toString(transform) ?? undefined,
        transition,
        dragging: isDragging,
        top,
        position: index + 1,
        count,
      }}
    />
  );
});

// The Tasks section of the sidebar: the open tasks of the active workspace in their stored order
// (reordered by dragging a row's handle, or from the keyboard), optionally the done ones, and the
// add field.
export function TaskList() {
  const { tasks, active } = useAppStore(useShallow((s) => ({ tasks: s.tasks, active: s.active })));
  const [text, setText] = useState('');
  const addFailure = useSendFailure();
  const [showDone, setShowDone] = useState(false);
  const { open, done } = useMemo(() => visibleTasks(tasks, active), [tasks, active]);
  const openIds = useMemo(() => open.map((t) => t.id), [open]);
  const dues = useMemo(() => {
    const found: number[] = [];
    for (const t of open) if (t.due_ms !== null) found.push(t.due_ms);
    return found;
  }, [open]);
  const now = useDueClock(dues);
  // Where each open row starts: a row with a deadline is two lines high (see rowHeight).
  const tops = useMemo(() => rowTops(open.map(rowHeight)), [open]);

  // A change made in another window (the tasks widget, the palette of another page) shows here.
  // This window's own changes are store actions, which reload the list themselves.
  const reload = useMemo(() => coalesced(() => useAppStore.getState().refreshTasks()), []);
  useHostEvent('task:changed', (e) => {
    if (!e.fromThisPage) reload();
  });

  // Which rows are drawn: those within the scrolled-to part of the area and a few beyond, and
  // always the row being dragged and the row holding the focus, wherever they are.
  const [scrollTop, setScrollTop] = useState(0);
  const [draggedId, setDraggedId] = useState<string | null>(null);
  const [focusedId, setFocusedId] = useState<string | null>(null);
  // Only a scroll that moves the drawn rows draws again (by less than the shortest row, a move the
  // rows drawn beyond the edges cover).
  const onScroll = useCallback(
    (e: UIEvent<HTMLDivElement>) => {
      const top = e.currentTarget.scrollTop;
      setScrollTop((before) => (Math.floor(before / ROW_PX) === Math.floor(top / ROW_PX) ? before : top));
    },
    [],
  );
  const drawn = useMemo(() => {
    const pinned = [draggedId, focusedId].map((id) => (id === null ? -1 : openIds.indexOf(id)));
    return rowWindow(tops, scrollTop, AREA_PX, OVERSCAN_ROWS, pinned);
  }, [tops, openIds, scrollTop, draggedId, focusedId]);
  const onListFocus = useCallback((e: FocusEvent<HTMLUListElement>) => {
    const row = e.target.closest('li');
    setFocusedId(row?.dataset.taskId ?? null);
  }, []);
  const onListBlur = useCallback((e: FocusEvent<HTMLUListElement>) => {
    if (!(e.relatedTarget instanceof Node && e.currentTarget.contains(e.relatedTarget))) setFocusedId(null);
  }, []);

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
    addFailure.clear();
    useAppStore
      .getState()
      .createTask(title)
      .catch((error: unknown) => {
        console.warn('[tasks] add failed:', error);
        // The title comes back unless something new was typed meanwhile, and the field says why.
        setText((current) => (current === '' ? title : current));
        addFailure.fail(error);
      });
  };

  const onDragStart = ({ active: dragged }: DragStartEvent) => setDraggedId(String(dragged.id));
  const onDragCancel = () => setDraggedId(null);
  const onDragEnd = ({ active: dragged, over }: DragEndEvent) => {
    setDraggedId(null);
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

      <div className="-mx-1 max-h-[280px] overflow-y-auto px-1" onScroll={onScroll}>
        {open.length === 0 && !showDone ? (
          <p className="px-1 py-3 text-center text-xs text-ink-500">No open tasks. Add one below ↓</p>
        ) : (
          <>
            <DndContext
              sensors={sensors}
              collisionDetection={closestCenter}
              modifiers={MODIFIERS}
              onDragStart={onDragStart}
              onDragEnd={onDragEnd}
              onDragCancel={onDragCancel}
            >
              <SortableContext items={openIds} strategy={verticalListSortingStrategy}>
                <ul
                  aria-label="Open tasks"
                  className="relative"
                  style={{ height: tops[open.length] }}
                  onFocus={onListFocus}
                  onBlur={onListBlur}
                >
                  {drawn.map((index) => (
                    <SortableTaskRow
                      key={open[index].id}
                      task={open[index]}
                      index={index}
                      count={open.length}
                      top={tops[index]}
                      now={now}
                      actions={actions}
                    />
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
          onChange={(e) => {
            setText(e.currentTarget.value);
            addFailure.clear();
          }}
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
      <SendFailure what="Task not added" failure={addFailure.failure} className="mt-1" />
    </section>
  );
}
