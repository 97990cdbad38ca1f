import { useCallback, useRef, useState, type FormEvent } from 'react';
import { api, logRejection, type Priority, type Task } from '../../api';
import { SendFailure, useSendFailure } from '../../lib/sendFailure';
import { nextPriority } from '../../lib/tasks';
import { widgetDueLabel, widgetDueTone } from './due';
import { useReload } from './useReload';
import { WidgetFrame } from './WidgetFrame';
import { Glyph } from '../../lib/icons';

const DOT: Record<Priority, string> = {
  high: 'bg-danger',
  med: 'bg-focus',
  low: 'bg-ink-500',
};

export function WidgetPriorityDot({ priority }: { priority: Priority }) {
  return (
    <span
      role="img"
      aria-label={`priority ${priority}`}
      className={`inline-block h-2 w-2 rounded-full ${DOT[priority] ?? 'bg-ink-500'}`}
    />
  );
}

// The open tasks of the active workspace and those of no workspace, in the native order.
export function widgetTasks(tasks: readonly Task[], activeId: string | null): Task[] {
  return tasks.filter(
    (t) => t.status === 'todo' && (t.workspace_id === null || t.workspace_id === activeId),
  );
}

const logFailure = logRejection('[TasksWidget]');

export function TasksWidget() {
  const [tasks, setTasks] = useState<Task[]>([]);
  const [text, setText] = useState('');
  const addFailure = useSendFailure();
  const [completing, setCompleting] = useState<string | null>(null);
  const completingRef = useRef<string | null>(null);
  const activeId = useRef<string | null>(null);
  const textRef = useRef(text);
  textRef.current = text;
  // Loads overlap; an answer older than the one already shown is dropped.
  const asked = useRef(0);
  const shown = useRef(0);

  const load = useCallback(async () => {
    const ticket = ++asked.current;
    try {
      const [list, active] = await Promise.all([api.taskList(), api.workspaceActive()]);
      if (ticket < shown.current) return;
      shown.current = ticket;
      activeId.current = active?.id ?? null;
      setTasks(widgetTasks(list, activeId.current));
    } catch {
      // The list stays as it was.
    }
  }, []);

  useReload(() => void load(), ['task:changed', 'workspace:activated']);

  const add = async (event?: FormEvent) => {
    event?.preventDefault();
    const title = text.trim();
    if (!title) return;
    setText('');
    addFailure.clear();
    const workspace = activeId.current;
    try {
      await api.taskCreate(workspace ? { title, workspace_id: workspace } : { title });
    } catch (e) {
      // The title comes back unless something new was typed meanwhile, and the field says why.
      if (textRef.current === '') setText(title);
      addFailure.fail(e);
      logFailure(e);
      return;
    }
    await load();
  };

  const complete = async (task: Task) => {
    if (completingRef.current !== null) return;
    completingRef.current = task.id;
    setCompleting(task.id);
    try {
      await api.taskToggle(task.id);
      await load();
    } catch (e) {
      logFailure(e);
    } finally {
      completingRef.current = null;
      setCompleting(null);
    }
  };

  const cyclePriority = async (task: Task) => {
    try {
      await api.taskSetPriority({ id: task.id, priority: nextPriority(task.priority) });
      await load();
    } catch (e) {
      logFailure(e);
    }
  };

  const now = Date.now();
  return (
    <WidgetFrame title="Tasks">
      <form onSubmit={(e) => void add(e)} className="flex shrink-0 items-center gap-1.5 border-b border-ink-800 p-2">
        <input
          value={text}
          onChange={(e) => {
            setText(e.target.value);
            addFailure.clear();
          }}
          placeholder="+ task"
          aria-label="New task"
          className="min-w-0 flex-1 rounded-md border border-ink-700 bg-ink-900 px-2 py-1.5 text-[13px] text-ink-100 outline-none transition-colors placeholder:text-ink-500 focus:border-accent/60"
        />
        <button
          type="submit"
          disabled={text.trim() === ''}
          className="rounded-md bg-accent/20 px-2.5 py-1.5 text-[11px] font-semibold text-accent transition-colors hover:bg-accent/30 disabled:cursor-default disabled:bg-ink-800 disabled:text-ink-500"
        >
          add
        </button>
      </form>
      <SendFailure what="Task not added" failure={addFailure.failure} className="shrink-0 border-b border-ink-800 px-2 py-1" />
      <div className="min-h-0 flex-1 overflow-y-auto">
        {tasks.length === 0 ? (
          <p className="px-4 py-6 text-center text-xs leading-relaxed text-ink-500">
            Nothing open. Type above to add a task.
          </p>
        ) : (
          <ul className="py-1">
            {tasks.map((task) => (
              <li
                key={task.id}
                className="group flex items-center gap-2 px-2 py-1.5 transition-colors hover:bg-ink-900"
              >
                <button
                  type="button"
                  title={`Priority: ${task.priority} (click to cycle)`}
                  onClick={() => void cyclePriority(task)}
                  className="inline-flex h-5 w-5 shrink-0 items-center justify-center rounded hover:bg-ink-800"
                >
                  <WidgetPriorityDot priority={task.priority} />
                </button>
                <button
                  type="button"
                  title="Complete"
                  disabled={completing === task.id}
                  onClick={() => void complete(task)}
                  className="inline-flex h-5 w-5 shrink-0 items-center justify-center rounded border border-ink-600 text-[11px] leading-none text-transparent transition-colors hover:border-rest hover:text-rest disabled:opacity-50"
                >
                  <Glyph glyph="✓" />
                </button>
                <div className="min-w-0 flex-1">
                  <div className="truncate text-[13px] text-ink-100">{task.title}</div>
                  {task.due_ms !== null && task.due_ms !== undefined && (
                    <div className={`text-[10px] ${widgetDueTone(task.due_ms, now)}`}>
                      {widgetDueLabel(task.due_ms, now)}
                    </div>
                  )}
                </div>
              </li>
            ))}
          </ul>
        )}
      </div>
    </WidgetFrame>
  );
}
