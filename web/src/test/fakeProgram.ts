// A small stand-in for the program's workspaces, tasks and habits behind the fake host, so view
// tests can click through whole actions: each command changes these records the way the native
// side does, and the list commands answer from them. The record builders below serve any view test.
import type { AudioState, DayStat, Habit, HabitEntry, Task, Timer, Workspace } from '../api';
import type { FakeHost } from '../host/fake';

const PRIORITY_RANK = { high: 0, med: 1, low: 2 } as const;

export interface FakeProgram {
  workspaces: Workspace[];
  activeId: string | null;
  tasks: Task[];
  // Stored manual order per workspace id ('' for tasks without one).
  order: Map<string, string[]>;
  habits: Habit[];
  entries: HabitEntry[];
  momentum: DayStat[];
  clock: () => number;
}

export function workspace(id: string, name = id): Workspace {
  return { id, name, color: '#7c9cff', created_ms: 1 };
}

export function task(id: string, fields: Partial<Task> = {}): Task {
  return {
    id,
    workspace_id: 'w1',
    title: id,
    status: 'todo',
    created_ms: 1,
    completed_ms: null,
    priority: 'med',
    due_ms: null,
    ...fields,
  };
}

export function habit(id: string, fields: Partial<Habit> = {}): Habit {
  return {
    id,
    workspace_id: 'w1',
    name: id,
    kind: 'bool',
    target: null,
    unit: null,
    color: '#7c9cff',
    created_ms: 1,
    archived: false,
    ...fields,
  };
}

// An idle one-minute timer.
export function timer(id: string, fields: Partial<Timer> = {}): Timer {
  return {
    id,
    name: id,
    color: '#7c9cff',
    duration_ms: 60_000,
    status: 'idle',
    started_at_ms: null,
    paused_total_ms: 0,
    paused_at_ms: null,
    workspace_id: null,
    parent_id: null,
    group_id: null,
    task_id: null,
    remaining_ms: 60_000,
    ...fields,
  };
}

// Audio at the program's first-run levels, on a working output device.
export function audioState(fields: Partial<AudioState> = {}): AudioState {
  return {
    volume: 0.55,
    ambient_volume: 0.25,
    sound: 'classic',
    ambient: null,
    muted: false,
    available: true,
    ...fields,
  };
}

function sortTasks(p: FakeProgram): Task[] {
  const place = (t: Task) => {
    const order = p.order.get(t.workspace_id ?? '') ?? [];
    const i = order.indexOf(t.id);
    return i < 0 ? Number.MAX_SAFE_INTEGER : i;
  };
  const open = p.tasks
    .filter((t) => t.status === 'todo')
    .sort(
      (a, b) =>
        PRIORITY_RANK[a.priority] - PRIORITY_RANK[b.priority] || place(a) - place(b) || b.created_ms - a.created_ms,
    );
  const done = p.tasks
    .filter((t) => t.status === 'done')
    .sort((a, b) => (b.completed_ms ?? 0) - (a.completed_ms ?? 0));
  return [...open, ...done].map((t) => ({ ...t }));
}

// Installs the commands on `fake`; the returned records may be changed by the test at any time.
export function fakeProgram(fake: FakeHost, seed: Partial<FakeProgram> = {}): FakeProgram {
  const p: FakeProgram = {
    workspaces: [workspace('w1', 'Default')],
    activeId: 'w1',
    tasks: [],
    order: new Map(),
    habits: [],
    entries: [],
    momentum: [],
    clock: () => Date.now(),
    ...seed,
  };
  let made = 0;
  const find = (id: unknown) => {
    const t = p.tasks.find((x) => x.id === id);
    if (!t) throw `not found: ${String(id)}`;
    return t;
  };
  const args = (a: Record<string, unknown>) => a.args as Record<string, unknown>;

  fake.answer('workspace_list', () => p.workspaces.map((w) => ({ ...w })));
  fake.answer('workspace_active', () => p.workspaces.find((w) => w.id === p.activeId) ?? null);
  fake.answer('workspace_create', (a) => {
    const name = String(args(a).name).trim() || 'Workspace';
    const w = workspace(`w-new-${++made}`, name);
    p.workspaces.push(w);
    return w;
  });
  fake.answer('workspace_activate', (a) => {
    p.activeId = String(a.id);
    return null;
  });
  for (const [cmd, value] of Object.entries({
    timer_list: [],
    timer_tick: { completed: [], timers: [] },
    note_list: [],
    audio_state: null,
    focus_state: null,
  })) {
    fake.answer(cmd, { value });
  }
  fake.answer('momentum_snapshot', () => p.momentum);

  fake.answer('task_list', () => sortTasks(p));
  fake.answer('task_create', (a) => {
    const title = String(args(a).title).trim();
    if (!title) throw 'invalid: task title required';
    const t = task(`t-new-${++made}`, { title, workspace_id: p.activeId, created_ms: p.clock() + made });
    p.tasks.push(t);
    return { ...t };
  });
  fake.answer('task_toggle', (a) => {
    const t = find(a.id);
    t.status = t.status === 'done' ? 'todo' : 'done';
    t.completed_ms = t.status === 'done' ? p.clock() : null;
    return { ...t };
  });
  fake.answer('task_rename', (a) => {
    const t = find(args(a).id);
    t.title = String(args(a).title).trim();
    return { ...t };
  });
  fake.answer('task_delete', (a) => {
    p.tasks = p.tasks.filter((t) => t.id !== a.id);
    return null;
  });
  fake.answer('task_reorder', (a) => {
    p.order.set(p.activeId ?? '', [...(args(a).ordered_ids as string[])]);
    return sortTasks(p);
  });
  fake.answer('task_set_priority', (a) => {
    const t = find(args(a).id);
    t.priority = args(a).priority as Task['priority'];
    return { ...t };
  });
  fake.answer('task_set_due', (a) => {
    const t = find(args(a).id);
    t.due_ms = args(a).due_ms as number | null;
    return { ...t };
  });

  fake.answer('habit_list', () => p.habits.map((h) => ({ ...h })));
  fake.answer('habit_entries', (a) => {
    const { habit_id, from_day, to_day } = args(a) as Record<string, string>;
    return p.entries
      .filter((e) => e.habit_id === habit_id && e.day >= from_day && e.day <= to_day)
      .sort((x, y) => (x.day < y.day ? -1 : 1))
      .map((e) => ({ ...e }));
  });
  fake.answer('habit_log', (a) => {
    const { habit_id, day, value, skipped } = args(a) as {
      habit_id: string;
      day: string;
      value: number;
      skipped?: boolean;
    };
    if (day.length !== 10) throw 'invalid: day must be ISO YYYY-MM-DD';
    p.entries = p.entries.filter((e) => !(e.habit_id === habit_id && e.day === day));
    const entry = { habit_id, day, value, skipped: skipped ?? false, updated_ms: p.clock() };
    p.entries.push(entry);
    return { ...entry };
  });
  fake.answer('habit_clear', (a) => {
    const { habit_id, day } = args(a) as Record<string, string>;
    p.entries = p.entries.filter((e) => !(e.habit_id === habit_id && e.day === day));
    return null;
  });
  return p;
}
