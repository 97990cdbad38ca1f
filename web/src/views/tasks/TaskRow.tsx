import { memo, useEffect, useRef, useState, type CSSProperties, type HTMLAttributes, type Ref } from 'react';
import type { Priority, Task } from '../../api';
import { DeadlinePicker } from './DeadlinePicker';

const PRIORITY_DOT: Record<Priority, string> = {
  high: 'bg-danger',
  med: 'bg-focus',
  low: 'bg-ink-500',
};

export interface TaskRowActions {
  toggle(id: string): void;
  rename(id: string, title: string): void;
  remove(id: string): void;
  cyclePriority(task: Task): void;
  setDue(id: string, dueMs: number | null): void;
}

// What a sortable row hands to its row: where the row and the handle are, how far the row is
// moved (as CSS texts), and the handle's drag attributes and listeners.
export interface RowDrag {
  rowRef: Ref<HTMLLIElement>;
  handleRef: Ref<HTMLButtonElement>;
  attributes: HTMLAttributes<HTMLButtonElement>;
  listeners: HTMLAttributes<HTMLButtonElement> | undefined;
  transform: string | undefined;
  transition: string | undefined;
  dragging: boolean;
  // Where the row lies in a list that draws only some of its rows: px from the list's top, and its
  // place (from 1) among all `count` rows.
  top?: number;
  position?: number;
  count?: number;
}

export interface TaskRowProps {
  task: Task;
  now: number;
  actions: TaskRowActions;
  drag?: RowDrag;
}

// How much of the first line's end the actions cover while they show: the delete button alone,
// or "+ due" and the delete button.
const ACTIONS_PX = { delete: 18, 'due-and-delete': 60 } as const;

function TaskTitle({
  task,
  fade,
  onRename,
}: {
  task: Task;
  fade: keyof typeof ACTIONS_PX;
  onRename: (title: string) => void;
}) {
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState(task.title);
  // Set by Enter and Escape, which end the edit themselves: the blur that follows is not a commit.
  const settled = useRef(false);
  const field = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (editing) field.current?.select();
  }, [editing]);

  const start = () => {
    settled.current = false;
    setDraft(task.title);
    setEditing(true);
  };
  const commit = () => {
    const title = draft.trim();
    setEditing(false);
    if (title && title !== task.title) onRename(title);
    else setDraft(task.title);
  };
  const cancel = () => {
    setDraft(task.title);
    setEditing(false);
  };

  if (editing) {
    return (
      <input
        ref={field}
        autoFocus
        aria-label="Task title"
        value={draft}
        onChange={(e) => setDraft(e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            settled.current = true;
            commit();
          } else if (e.key === 'Escape') {
            e.preventDefault();
            e.stopPropagation();
            settled.current = true;
            cancel();
          }
        }}
        onBlur={() => {
          if (settled.current) settled.current = false;
          else commit();
        }}
        // The row's actions show while the field has the focus: the text stops short of them.
        style={{ paddingRight: ACTIONS_PX[fade] }}
        className="min-w-0 flex-1 rounded-md bg-ink-900 px-1 py-px text-[13px] text-ink-100 outline-none ring-1 ring-accent/50"
      />
    );
  }
  const done = task.status === 'done';
  return (
    <span
      title={`${task.title} — double-click to rename`}
      onDoubleClick={start}
      style={{ '--actions-px': `${ACTIONS_PX[fade]}px` } as CSSProperties}
      className={`fade-under-actions min-w-0 flex-1 cursor-default select-none truncate ${done ? 'text-ink-500 line-through decoration-ink-500' : 'text-ink-100'}`}
    >
      {task.title}
    </span>
  );
}

// The height of an open row (`ROW_PX`), and of one with a deadline, whose chip has a line of its
// own under the title (`DUE_ROW_PX`): the list places its rows by these.
export const ROW_PX = 26;
export const DUE_ROW_PX = 44;

export function rowHeight(task: Pick<Task, 'status' | 'due_ms'>): number {
  return task.status !== 'done' && task.due_ms !== null ? DUE_ROW_PX : ROW_PX;
}

// The row's buttons take their focus ring inside the row, which the scrolling area would clip.
const RING = 'focus-visible:outline-offset-0';

// One task: drag handle (open rows), priority, done box and the title on the first line, which the
// title has to itself; the deadline chip on a second line (open rows with a deadline). The actions
// that show while the row is hovered or holds the focus ("+ due", delete) lie over the end of the
// first line: they are always laid out and take the keyboard focus in every engine, and only their
// opacity changes, so nothing moves when they show and the title never gives up its width.
function Row({ task, now, actions, drag }: TaskRowProps) {
  const done = task.status === 'done';
  const placed = drag?.top !== undefined;
  const withDue = !done && task.due_ms !== null;
  return (
    <li
      ref={drag?.rowRef}
      data-task-id={drag ? task.id : undefined}
      aria-posinset={drag?.position}
      aria-setsize={drag?.count}
      style={
        drag
          ? {
              top: drag.top,
              height: placed ? rowHeight(task) : undefined,
              transform: drag.transform,
              transition: drag.transition,
            }
          : undefined
      }
      className={`group flex flex-col rounded-lg px-1 py-[3px] text-[13px] ${placed ? 'absolute inset-x-0' : 'relative'} ${
        drag?.dragging ? 'z-10 bg-ink-800 opacity-60 ring-1 ring-accent/50' : 'hover:bg-ink-800/70'
      }`}
    >
      <div className="flex h-5 items-center gap-1">
        {drag ? (
          <button
            ref={drag.handleRef}
            type="button"
            {...drag.attributes}
            {...drag.listeners}
            aria-label="Drag handle"
            title="Drag to reorder"
            className={`flex h-5 w-3 shrink-0 cursor-grab touch-none select-none items-center justify-center rounded text-[10px] leading-none tracking-[-0.25em] text-ink-500 hover:text-ink-300 active:cursor-grabbing ${RING}`}
          >
            ⋮⋮
          </button>
        ) : (
          <span aria-hidden className="w-3 shrink-0" />
        )}
        <button
          type="button"
          aria-label={`priority ${task.priority}`}
          title={`Priority: ${task.priority} · click to cycle`}
          onClick={() => actions.cyclePriority(task)}
          className={`flex h-4 w-4 shrink-0 items-center justify-center rounded-full hover:bg-ink-700 ${RING}`}
        >
          <span className={`block h-2 w-2 rounded-full ${PRIORITY_DOT[task.priority] ?? 'bg-ink-500'}`} />
        </button>
        <button
          type="button"
          aria-label={done ? 'Mark as todo' : 'Mark done'}
          title={done ? 'Mark as todo' : 'Mark done'}
          onClick={() => actions.toggle(task.id)}
          className={`flex h-3.5 w-3.5 shrink-0 items-center justify-center rounded-[4px] border transition-colors ${RING} ${
            done ? 'border-accent bg-accent text-ink-950' : 'border-ink-500 hover:border-accent'
          }`}
        >
          {done && (
            <svg viewBox="0 0 12 12" className="h-2.5 w-2.5" aria-hidden>
              <path d="M2.5 6.2 5 8.6l4.5-5" fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" strokeLinejoin="round" />
            </svg>
          )}
        </button>
        <TaskTitle
          task={task}
          fade={withDue || done ? 'delete' : 'due-and-delete'}
          onRename={(title) => actions.rename(task.id, title)}
        />
      </div>
      {!done && (
        <DeadlinePicker due={task.due_ms} now={now} onChange={(ms) => actions.setDue(task.id, ms)} />
      )}
      <span className="pointer-events-none absolute right-1 top-[3px] flex h-5 items-center">
        <button
          type="button"
          aria-label="Delete"
          title="Delete"
          onClick={() => actions.remove(task.id)}
          className={`pointer-events-auto rounded px-1 text-[13px] leading-none text-ink-500 opacity-0 hover:text-danger group-focus-within:opacity-100 group-hover:opacity-100 ${RING}`}
        >
          ×
        </button>
      </span>
    </li>
  );
}

const sameTask = (a: Task, b: Task) =>
  a === b ||
  (a.id === b.id &&
    a.title === b.title &&
    a.status === b.status &&
    a.priority === b.priority &&
    a.due_ms === b.due_ms);

const sameDrag = (a: RowDrag | undefined, b: RowDrag | undefined) =>
  a === b ||
  (a !== undefined &&
    b !== undefined &&
    a.rowRef === b.rowRef &&
    a.handleRef === b.handleRef &&
    a.attributes === b.attributes &&
    a.listeners === b.listeners &&
    a.transform === b.transform &&
    a.transition === b.transition &&
    a.dragging === b.dragging &&
    a.top === b.top &&
    a.position === b.position &&
    a.count === b.count);

// A row draws again only when what it shows changes: a drag over a long list, or the list coming
// back from the program as new records, leaves the other rows as they are.
export const TaskRow = memo(
  Row,
  (a, b) => a.now === b.now && a.actions === b.actions && sameTask(a.task, b.task) && sameDrag(a.drag, b.drag),
);
