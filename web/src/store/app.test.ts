import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakeHost, type FakeHost } from '../host/fake';
import { useTransport } from '../host';
import type { Task, Timer, Workspace } from '../api';
import { useAppStore } from './app';

let fake: FakeHost;

const ws = (id: string): Workspace => ({ id, name: id, color: '#7c9cff', created_ms: 1 });
const task = (id: string, title = id): Task => ({
  id,
  workspace_id: 'w1',
  title,
  status: 'todo',
  created_ms: 1,
  completed_ms: null,
  priority: 'med',
  due_ms: null,
});
const timer = (id: string): Timer => ({
  id,
  name: id,
  color: '#e8b86d',
  duration_ms: 1500000,
  status: 'running',
  started_at_ms: 1,
  paused_total_ms: 0,
  paused_at_ms: null,
  workspace_id: 'w1',
  parent_id: null,
  group_id: null,
  task_id: null,
  remaining_ms: 1000,
});
const audio = { volume: 0.55, ambient_volume: 0.3, sound: 'classic', ambient: null, muted: false, available: true };
const focus = { dnd: false, supported: true };

// Every start-up command answering.
const answers: Record<string, unknown> = {
  workspace_list: [ws('w1'), ws('w2')],
  workspace_active: ws('w1'),
  timer_list: [timer('t1')],
  note_list: [{ id: 'n1', workspace_id: 'w1', title: 'N', updated_ms: 2 }],
  task_list: [task('a'), task('b')],
  momentum_snapshot: [{ date: '2026-12-16', start_ms: 0 }],
  audio_state: audio,
  focus_state: focus,
};

function answerAll(overrides: Record<string, unknown> = {}) {
  for (const [cmd, value] of Object.entries({ ...answers, ...overrides })) fake.answer(cmd, { value });
}

const store = () => useAppStore.getState();

beforeEach(() => {
  fake = createFakeHost();
  fake.page('main');
  useAppStore.setState(useAppStore.getInitialState(), true);
});

afterEach(() => {
  useTransport(null);
  vi.restoreAllMocks();
});

describe('bootstrap', () => {
  it('fills every slice in one update and asks each command once', async () => {
    answerAll();
    const updates: unknown[] = [];
    const stop = useAppStore.subscribe((s) => updates.push(s));
    await store().bootstrap();
    stop();

    expect(updates).toHaveLength(1);
    const s = store();
    expect(s.ready).toBe(true);
    expect(s.bootstrapErrors).toEqual([]);
    expect(s.workspaces).toEqual(answers.workspace_list);
    expect(s.active).toEqual(answers.workspace_active);
    expect(s.timers).toEqual(answers.timer_list);
    expect(s.notes).toEqual(answers.note_list);
    expect(s.tasks).toEqual(answers.task_list);
    expect(s.momentum).toEqual(answers.momentum_snapshot);
    expect(s.audio).toEqual(audio);
    expect(s.focus).toEqual(focus);
    expect(fake.commands().map((r) => [r.name, r.args])).toEqual([
      ['workspace_list', {}],
      ['workspace_active', {}],
      ['timer_list', {}],
      ['note_list', {}],
      ['task_list', {}],
      ['momentum_snapshot', { days: 7 }],
      ['audio_state', {}],
      ['focus_state', {}],
    ]);
  });

  it('names a failed slice, logs its native text and fills the rest', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    answerAll({ workspace_active: null });
    fake.fail('momentum_snapshot', 'store: disk I/O error');
    await store().bootstrap();

    const s = store();
    expect(s.ready).toBe(true);
    expect(s.bootstrapErrors).toEqual(['momentum']);
    expect(s.momentum).toEqual([]);
    // A null answer takes the fallback and is no error.
    expect(s.active).toBeNull();
    expect(s.tasks).toEqual(answers.task_list);
    expect(s.focus).toEqual(focus);
    expect(error.mock.calls).toEqual([['[bootstrap] slice "momentum" failed:', 'store: disk I/O error']]);
  });

  it('turns ready even when everything fails, and a later run clears the errors', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    for (const cmd of Object.keys(answers)) fake.fail(cmd, `${cmd} broke`);
    await store().bootstrap();
    expect(store()).toMatchObject({
      ready: true,
      bootstrapErrors: ['workspaces', 'active', 'timers', 'notes', 'tasks', 'momentum', 'audio', 'focus'],
      workspaces: [],
      active: null,
      timers: [],
      audio: null,
      focus: null,
    });

    answerAll();
    await store().bootstrap();
    expect(store().bootstrapErrors).toEqual([]);
    expect(store().workspaces).toHaveLength(2);
  });
});

describe('refreshes', () => {
  const cases: [string, () => Promise<void>, string, keyof ReturnType<typeof store>][] = [
    ['refreshTimers', () => store().refreshTimers(), 'timer_tick', 'timers'],
    ['refreshNotes', () => store().refreshNotes(), 'note_list', 'notes'],
    ['refreshTasks', () => store().refreshTasks(), 'task_list', 'tasks'],
    ['refreshMomentum', () => store().refreshMomentum(), 'momentum_snapshot', 'momentum'],
  ];

  it.each(cases)('%s keeps the old value when its command fails', async (tag, run, cmd, field) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const before = [{ id: 'old' }];
    useAppStore.setState({ [field]: before });
    fake.fail(cmd, 'database is locked');
    await expect(run()).resolves.toBeUndefined();
    expect(store()[field]).toBe(before);
    expect(warn).toHaveBeenCalledWith(`[${tag}] failed:`, 'database is locked');
  });

  it('takes the timers of a tick and the days of a week', async () => {
    fake.answer('timer_tick', { value: { completed: ['t0'], timers: [timer('t1')] } });
    fake.answer('momentum_snapshot', { value: [] });
    await store().refreshTimers();
    await store().refreshMomentum();
    expect(store().timers).toEqual([timer('t1')]);
    expect(fake.commands('momentum_snapshot')[0].args).toEqual({ days: 7 });
  });
});

describe('a task list answered again', () => {
  // What the program answers, as new objects every time.
  const answered = (...tasks: Task[]) => tasks.map((t) => ({ ...t }));

  it('keeps the list itself when nothing changed, and each unchanged task where only some did', async () => {
    const [a, b, c] = [task('a'), task('b'), task('c')];
    useAppStore.setState({ tasks: [a, b, c] });
    const before = store().tasks;
    fake.answer('task_list', { value: answered(a, b, c) });
    await store().refreshTasks();
    expect(store().tasks).toBe(before);

    fake.answer('task_list', { value: answered(a, { ...b, title: 'renamed' }, c, task('d')) });
    await store().refreshTasks();
    const [a2, b2, c2, d2] = store().tasks;
    expect([a2, c2]).toEqual([a, c]);
    expect(a2).toBe(a);
    expect(c2).toBe(c);
    expect(b2).toEqual({ ...b, title: 'renamed' });
    expect(d2.id).toBe('d');
  });

  it('a reorder answered with the order already shown draws nothing again', async () => {
    const [a, b, c] = [task('a'), task('b'), task('c')];
    useAppStore.setState({ tasks: [a, b, c] });
    fake.answer('task_reorder', { value: answered(c, a, b) });
    const seen: Task[][] = [];
    const unsubscribe = useAppStore.subscribe((s) => seen.push(s.tasks));
    await store().reorderTasks(['c', 'a', 'b']);
    unsubscribe();
    expect(seen).toHaveLength(1);
    expect(store().tasks).toEqual([c, a, b]);
    expect(store().tasks[0]).toBe(c);
  });
});

describe('actions', () => {
  it('activates a workspace, then refreshes timers, notes and tasks in turn', async () => {
    answerAll();
    fake.answer('workspace_activate', { value: null });
    fake.answer('workspace_active', { value: ws('w2') });
    fake.answer('timer_tick', { value: { completed: [], timers: [] } });
    await store().activateWorkspace('w2');
    expect(store().active).toEqual(ws('w2'));
    expect(fake.commands().map((r) => r.name)).toEqual([
      'workspace_activate',
      'workspace_active',
      'timer_tick',
      'note_list',
      'task_list',
    ]);
    expect(fake.commands('workspace_activate')[0].args).toEqual({ id: 'w2' });
  });

  it('hands a failed command its native text and runs no refresh after it', async () => {
    answerAll();
    useAppStore.setState({ active: ws('w1'), audio: audio as never });
    fake.fail('workspace_activate', 'not found: workspace w9');
    await expect(store().activateWorkspace('w9')).rejects.toBe('not found: workspace w9');
    fake.fail('audio_set_volume', 'invalid: volume');
    await expect(store().setVolume(2)).rejects.toBe('invalid: volume');
    fake.fail('task_toggle', 'not found: task x');
    await expect(store().toggleTask('x')).rejects.toBe('not found: task x');

    expect(store().active).toEqual(ws('w1'));
    expect(store().audio).toBe(audio);
    expect(fake.commands().map((r) => r.name)).toEqual(['workspace_activate', 'audio_set_volume', 'task_toggle']);
  });

  it('sets audio and focus from what the setters answer', async () => {
    const muted = { ...audio, muted: true };
    fake.answer('audio_set_muted', { value: muted });
    fake.answer('ambient_set', { value: { ...muted, ambient: 'pink' } });
    fake.answer('focus_set_dnd', { value: { dnd: true, supported: true } });
    await store().setMuted(true);
    expect(store().audio).toEqual(muted);
    await store().setAmbient('pink');
    expect(store().audio?.ambient).toBe('pink');
    await store().setDnd(true);
    expect(store().focus).toEqual({ dnd: true, supported: true });
    expect(fake.commands('ambient_set')[0].args).toEqual({ args: { kind: 'pink' } });
  });

  it('trims task titles and sends nothing for a blank one', async () => {
    fake.answer('task_create', { value: task('c') });
    fake.answer('task_rename', { value: task('a', 'Plan') });
    fake.answer('task_list', { value: [task('c')] });
    await store().createTask('   ');
    await store().renameTask('a', ' \t ');
    expect(fake.commands()).toEqual([]);

    await store().createTask('  Write the  report ');
    await store().renameTask('a', ' Plan ');
    expect(fake.commands('task_create')[0].args).toEqual({ args: { title: 'Write the  report' } });
    expect(fake.commands('task_rename')[0].args).toEqual({ args: { id: 'a', title: 'Plan' } });
    expect(store().tasks).toEqual([task('c')]);
  });

  it('announces a task change to every window, and refreshes the week after a toggle', async () => {
    const widget = fake.window('tasks-widget');
    fake.answer('task_toggle', { value: task('a') });
    fake.answer('task_list', { value: [task('a')] });
    fake.answer('momentum_snapshot', { value: [{ date: 'd', start_ms: 0 }] });
    await store().toggleTask('a');
    expect(store().momentum).toEqual([{ date: 'd', start_ms: 0 }]);
    expect(widget.events).toContainEqual({ event: 'task:changed', payload: {} });
  });

  it('shows a new order at once and then takes the native list', async () => {
    useAppStore.setState({ tasks: [task('a'), task('b'), task('c'), task('d')] });
    let release!: (tasks: Task[]) => void;
    fake.answer('task_reorder', () => new Promise<Task[]>((resolve) => (release = resolve)));
    const done = store().reorderTasks(['c', 'zz', 'a']);
    expect(store().tasks.map((t) => t.id)).toEqual(['c', 'a', 'b', 'd']);
    expect(fake.commands('task_reorder')[0].args).toEqual({ args: { ordered_ids: ['c', 'zz', 'a'] } });

    release([task('c'), task('a'), task('d'), task('b')]);
    await done;
    expect(store().tasks.map((t) => t.id)).toEqual(['c', 'a', 'd', 'b']);
  });

  it('keeps the local order when the reorder fails', async () => {
    useAppStore.setState({ tasks: [task('a'), task('b')] });
    fake.fail('task_reorder', 'invalid: ordered_ids');
    await expect(store().reorderTasks(['b'])).rejects.toBe('invalid: ordered_ids');
    expect(store().tasks.map((t) => t.id)).toEqual(['b', 'a']);
  });

  it('sends priority and due date changes as their records', async () => {
    fake.answer('task_set_priority', { value: task('a') });
    fake.answer('task_set_due', { value: task('a') });
    fake.answer('task_list', { value: [] });
    await store().setTaskPriority('a', 'high');
    await store().setTaskDue('a', null);
    expect(fake.commands('task_set_priority')[0].args).toEqual({ args: { id: 'a', priority: 'high' } });
    expect(fake.commands('task_set_due')[0].args).toEqual({ args: { id: 'a', due_ms: null } });
    expect(fake.commands('task_list')).toHaveLength(2);
  });
});
