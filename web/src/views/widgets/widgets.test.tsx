import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Habit, HabitEntry, Task, Timer } from '../../api';
import { useTransport } from '../../host';
import { createFakeHost, type FakeHost } from '../../host/fake';
import { timer as baseTimer } from '../../test/fakeProgram';
import { useTimeZone } from '../../test/zone';
import { widgetDueLabel, widgetDueTone } from './due';
import { HabitsWidget } from './HabitsWidget';
import { hideOwnWindow } from './ownWindow';
import { TasksWidget } from './TasksWidget';
import { pickWidgetTimer, TimerWidget } from './TimerWidget';
// The widgets read their window (its label, its pin state) through the lazily loaded window
// module. Loaded here once, so that a test's settle never waits on loading it.
import '../../host/window';
import { shownText } from '../../test/icons';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let fake: FakeHost;

afterEach(() => {
  cleanup();
  useTransport(null);
  vi.useRealTimers();
});

// Lets the promises started so far settle.
const settle = () => act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));

const timer = (id: string, status: Timer['status'], extra: Partial<Timer> = {}): Timer =>
  baseTimer(id, { name: `T ${id}`, color: '#e8b86d', status, remaining_ms: 61_000, ...extra });

describe('pickWidgetTimer', () => {
  it.each([
    [[], null],
    [[timer('a', 'idle'), timer('b', 'completed')], 'a'],
    [[timer('a', 'idle'), timer('b', 'paused'), timer('c', 'paused')], 'b'],
    [[timer('a', 'paused'), timer('b', 'running'), timer('c', 'running')], 'b'],
  ])('%# picks the first running, else paused, else first', (list, id) => {
    expect(pickWidgetTimer(list as Timer[])?.id ?? null).toBe(id);
  });
});

describe('widgetDueLabel', () => {
  const zone = useTimeZone();
  const hour = 3_600_000;
  it.each(['America/Los_Angeles', 'Asia/Tokyo'])('in %s: the next 24 and 48 hours, then dates', (tz) => {
    zone(tz);
    const now = Date.UTC(2026, 11, 16, 12, 0);
    const time = (ms: number) =>
      new Date(ms).toLocaleTimeString('en-US', { hour: '2-digit', minute: '2-digit' });
    const date = (ms: number) => new Date(ms).toLocaleDateString('en-US', { month: 'short', day: 'numeric' });
    const cases: [number, string, string][] = [
      [now - 3 * 24 * hour, `${date(now - 3 * 24 * hour)} · overdue`, 'text-danger'],
      [now - 3 * hour, 'overdue', 'text-danger'],
      [now + 3 * hour, `today ${time(now + 3 * hour)}`, 'text-focus'],
      [now + 30 * hour, `tomorrow ${time(now + 30 * hour)}`, 'text-ink-400'],
      [now + 72 * hour, date(now + 72 * hour), 'text-ink-400'],
    ];
    for (const [due, label, tone] of cases) {
      expect(widgetDueLabel(due, now, 'en-US')).toBe(label);
      expect(widgetDueTone(due, now)).toBe(tone);
    }
  });
});

describe('TimerWidget', () => {
  beforeEach(() => {
    fake = createFakeHost();
    fake.page('timer-widget');
  });

  it('ticks at once and every 250 ms, and shows the first running timer', async () => {
    vi.useFakeTimers();
    let timers = [timer('a', 'running', { remaining_ms: 1_500_000 }), timer('b', 'running')];
    fake.answer('timer_tick', () => ({ completed: [], timers }));
    render(<TimerWidget />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(fake.commands('timer_tick')).toHaveLength(1);
    expect(screen.getByText('25:00')).toBeTruthy();
    expect(screen.getByText('T a · running')).toBeTruthy();
    expect(shownText(screen.getByTitle('Pause'))).toBe('[pause] Pause');

    timers = [timer('a', 'paused'), timer('b', 'running', { remaining_ms: 59_001 })];
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(fake.commands('timer_tick')).toHaveLength(5);
    expect(screen.getByText('01:00')).toBeTruthy();
    expect(screen.getByText('T b · running')).toBeTruthy();
  });

  it('pauses a running timer and restarts a completed one', async () => {
    let timers = [timer('a', 'running')];
    fake.answer('timer_tick', () => ({ completed: [], timers }));
    for (const cmd of ['timer_pause', 'timer_reset', 'timer_start']) fake.answer(cmd, { value: null });
    render(<TimerWidget />);
    await settle();
    fireEvent.click(screen.getByText('T a · running'));
    await settle();
    expect(fake.commands('timer_pause').map((c) => c.args)).toEqual([{ id: 'a' }]);

    timers = [timer('a', 'completed')];
    await act(() => new Promise((r) => setTimeout(r, 300)));
    expect(screen.getByText('T a · completed — click to restart')).toBeTruthy();
    fireEvent.click(screen.getByTitle('Start / resume'));
    await settle();
    expect(fake.commands().filter((c) => c.name !== 'timer_tick').map((c) => c.name)).toEqual([
      'timer_pause',
      'timer_reset',
      'timer_start',
    ]);
  });

  it('without timers reads "No timer", cannot be pressed and has no footer', async () => {
    fake.answer('timer_tick', { value: { completed: [], timers: [] } });
    render(<TimerWidget />);
    await settle();
    const body = screen.getByText('No timer').closest('button')!;
    expect(body.disabled).toBe(true);
    expect(screen.queryByTitle('Restart this timer from the top')).toBeNull();
    expect(screen.getByTestId('timer-disc').style.backgroundColor).toBe('rgb(124, 156, 255)');
  });
});

const task = (id: string, extra: Partial<Task> = {}): Task => ({
  id,
  workspace_id: 'w1',
  title: `Task ${id}`,
  status: 'todo',
  created_ms: 0,
  completed_ms: null,
  priority: 'med',
  due_ms: null,
  ...extra,
});

describe('TasksWidget', () => {
  let tasks: Task[];
  beforeEach(() => {
    fake = createFakeHost();
    fake.page('tasks-widget');
    tasks = [
      task('a'),
      task('b', { workspace_id: 'w2' }),
      task('c', { workspace_id: null, priority: 'high' }),
      task('d', { status: 'done' }),
    ];
    fake.answer('task_list', () => tasks);
    fake.answer('workspace_active', { value: { id: 'w1', name: 'W', color: '#7c9cff', created_ms: 0 } });
  });

  it('shows the open tasks of the active workspace and of none, and reloads on a change', async () => {
    render(<TasksWidget />);
    await settle();
    expect(screen.getAllByText(/^Task /).map((e) => e.textContent)).toEqual(['Task a', 'Task c']);
    tasks = [task('e', { workspace_id: null })];
    fake.emit('task:changed', {});
    await settle();
    expect(screen.getAllByText(/^Task /).map((e) => e.textContent)).toEqual(['Task e']);
  });

  it('adds a trimmed title in the active workspace, clearing the field before the answer', async () => {
    let answer!: (t: Task) => void;
    fake.answer('task_create', () => new Promise<Task>((resolve) => (answer = resolve)));
    render(<TasksWidget />);
    await settle();
    const field = screen.getByPlaceholderText('+ task') as HTMLInputElement;
    fireEvent.change(field, { target: { value: '   ' } });
    expect((screen.getByText('add') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(field, { target: { value: '  Write it  ' } });
    fireEvent.submit(field.form!);
    expect(field.value).toBe('');
    await settle();
    expect(fake.commands('task_create').map((c) => c.args)).toEqual([
      { args: { title: 'Write it', workspace_id: 'w1' } },
    ]);
    answer(task('n'));
    await settle();
    expect(fake.commands('task_list').length).toBeGreaterThan(1);
  });

  it('puts the title back when the add fails', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    fake.fail('task_create', 'invalid: task title required');
    render(<TasksWidget />);
    await settle();
    const field = screen.getByPlaceholderText('+ task') as HTMLInputElement;
    fireEvent.change(field, { target: { value: 'Lost?' } });
    fireEvent.submit(field.form!);
    await settle();
    expect(field.value).toBe('Lost?');
    expect(screen.getByRole('alert').textContent).toBe('Task not added: invalid: task title required');
    expect(fake.ops('event.emit')).toEqual([]);
    fireEvent.change(field, { target: { value: 'Lost? No' } });
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('cycles the priority and completes one task at a time', async () => {
    fake.answer('task_set_priority', { value: null });
    let finish!: () => void;
    fake.answer('task_toggle', () => new Promise<void>((resolve) => (finish = resolve)));
    render(<TasksWidget />);
    await settle();
    fireEvent.click(screen.getByTitle('Priority: high (click to cycle)'));
    fireEvent.click(screen.getByTitle('Priority: med (click to cycle)'));
    await settle();
    expect(fake.commands('task_set_priority').map((c) => c.args)).toEqual([
      { args: { id: 'c', priority: 'med' } },
      { args: { id: 'a', priority: 'low' } },
    ]);
    const [first, second] = screen.getAllByTitle('Complete') as HTMLButtonElement[];
    fireEvent.click(first);
    fireEvent.click(second);
    await settle();
    expect(first.disabled).toBe(true);
    expect(fake.commands('task_toggle')).toHaveLength(1);
    finish();
    await settle();
    expect(first.disabled).toBe(false);
  });
});

const habit = (id: string, kind: Habit['kind'], extra: Partial<Habit> = {}): Habit => ({
  id,
  workspace_id: null,
  name: `Habit ${id}`,
  kind,
  target: null,
  unit: null,
  color: '#7dd6a8',
  created_ms: 0,
  archived: false,
  ...extra,
});

describe('HabitsWidget', () => {
  let entries: Record<string, HabitEntry | undefined>;
  beforeEach(() => {
    fake = createFakeHost();
    fake.page('habits-widget');
    entries = {};
    fake.answer('habit_list', {
      value: [habit('y', 'bool'), habit('c', 'count'), habit('a', 'amount', { target: 10 }), habit('z', 'bool', { archived: true })],
    });
    fake.answer('habit_entries', (args) => {
      const { habit_id, from_day } = args.args as { habit_id: string; from_day: string };
      const e = entries[habit_id];
      return e && e.day === from_day ? [e] : [];
    });
    fake.answer('habit_log', (args) => {
      const a = args.args as { habit_id: string; day: string; value: number; skipped?: boolean };
      entries[a.habit_id] = { habit_id: a.habit_id, day: a.day, value: a.value, skipped: a.skipped ?? false, updated_ms: 0 };
      return entries[a.habit_id];
    });
    fake.answer('habit_clear', (args) => {
      delete entries[(args.args as { habit_id: string }).habit_id];
      return null;
    });
  });

  it('walks a yes/no habit through its four states', async () => {
    render(<HabitsWidget />);
    await settle();
    expect(screen.queryByText('Habit z')).toBeNull();
    expect(fake.commands('habit_entries')).toHaveLength(3);
    const row = () => screen.getByText('Habit y').closest('li')!;
    for (let i = 0; i < 4; i++) {
      fireEvent.click(row().querySelector('button')!);
      await settle();
    }
    expect(fake.commands().filter((c) => c.name === 'habit_log' || c.name === 'habit_clear').map((c) => c.args)).toEqual([
      { args: { habit_id: 'y', day: expect.any(String), value: 1, skipped: false } },
      { args: { habit_id: 'y', day: expect.any(String), value: 0, skipped: true } },
      { args: { habit_id: 'y', day: expect.any(String), value: 0, skipped: false } },
      { args: { habit_id: 'y', day: expect.any(String) } },
    ]);
    expect(row().querySelector('button')!.getAttribute('aria-label')).toBe('Habit state: empty');
  });

  it('counts down to 0 at most and up to the target, which fills the disc', async () => {
    const day = new Date();
    const today = `${day.getFullYear()}-${String(day.getMonth() + 1).padStart(2, '0')}-${String(day.getDate()).padStart(2, '0')}`;
    entries.a = { habit_id: 'a', day: today, value: 9, skipped: false, updated_ms: 0 };
    render(<HabitsWidget />);
    await settle();
    const row = (name: string) => screen.getByText(name).closest('li')!;
    // Each step is named by what it does; its glyph and tooltip stay.
    const less = within(row('Habit c')).getByRole('button', { name: 'Subtract one from Habit c' });
    const more = within(row('Habit a')).getByRole('button', { name: 'Add one to Habit a' });
    expect([less.textContent, less.title, more.textContent, more.title]).toEqual(['−', '-1', '+', '+1']);
    fireEvent.click(less);
    await settle();
    expect(fake.commands('habit_log').at(-1)!.args).toEqual({ args: { habit_id: 'c', day: today, value: 0 } });
    expect((row('Habit a').firstElementChild as HTMLElement).style.opacity).toBe('0.55');
    fireEvent.click(more);
    await settle();
    expect(fake.commands('habit_log').at(-1)!.args).toEqual({ args: { habit_id: 'a', day: today, value: 10 } });
    expect(row('Habit a').textContent).toContain('10/10');
    expect((row('Habit a').firstElementChild as HTMLElement).style.opacity).toBe('1');
  });

  it('takes today anew at each click, also after midnight', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date(2026, 11, 16, 23, 59, 50));
    render(<HabitsWidget />);
    await settle();
    expect(fake.commands('habit_entries')[0].args).toEqual({ args: { habit_id: 'y', from_day: '2026-12-16', to_day: '2026-12-16' } });
    vi.setSystemTime(new Date(2026, 11, 17, 0, 0, 10));
    fireEvent.click(screen.getByText('Habit y').closest('li')!.querySelector('button')!);
    await settle();
    await settle();
    expect(fake.commands('habit_log').map((c) => (c.args.args as { day: string }).day)).toEqual(['2026-12-17']);
  });
});

describe('pin and close', () => {
  beforeEach(() => {
    fake = createFakeHost();
  });

  it('pins on top through the program and reverts when that fails', async () => {
    fake.page('tasks-widget');
    fake.answer('task_list', { value: [] });
    fake.answer('workspace_active', { value: null });
    fake.answer('window_set_always_on_top', { value: null });
    render(<TasksWidget />);
    await settle();
    const pin = screen.getByTitle('Pin on top (float above other apps)');
    expect(shownText(pin)).toBe('[round-pin]');
    expect(pin.getAttribute('aria-pressed')).toBe('false');
    fireEvent.click(pin);
    expect(shownText(screen.getByTitle('Unpin (let other windows cover this)'))).toBe('[pushpin]');
    await settle();
    expect(fake.commands('window_set_always_on_top').map((c) => c.args)).toEqual([{ label: 'tasks-widget', on: true }]);

    fake.fail('window_set_always_on_top', 'invalid: window not found: tasks-widget');
    fireEvent.click(screen.getByTitle('Unpin (let other windows cover this)'));
    await settle();
    expect(screen.getByTitle('Unpin (let other windows cover this)').getAttribute('aria-pressed')).toBe('true');
  });

  it('starts pinned when the host says the window is on top', async () => {
    fake.page('timer-widget').alwaysOnTop = true;
    fake.answer('timer_tick', { value: { completed: [], timers: [] } });
    render(<TimerWidget />);
    await settle();
    expect(screen.getByTitle('Unpin (let other windows cover this)')).toBeTruthy();
  });

  it('"×" hides the own window, or asks the host to close it when hiding fails', async () => {
    const w = fake.page('timer-widget');
    fake.answer('window_hide', { value: null });
    await hideOwnWindow();
    expect(fake.commands('window_hide').map((c) => c.args)).toEqual([{ label: 'timer-widget' }]);
    fake.fail('window_hide', 'invalid: window not found');
    await hideOwnWindow();
    expect(fake.ops('window.close')).toHaveLength(1);
    expect(w.state).toBe('closed');
  });

  it('a close request hides the widget instead of closing it', async () => {
    const w = fake.page('habits-widget');
    fake.answer('habit_list', { value: [] });
    fake.answer('window_hide', () => {
      w.state = 'hidden';
      return null;
    });
    render(<HabitsWidget />);
    await settle();
    expect(w.interceptClose).toBe(true);
    w.requestClose();
    await settle();
    expect(fake.commands('window_hide').map((c) => c.args)).toEqual([{ label: 'habits-widget' }]);
    expect(fake.ops('window.destroy')).toEqual([]);
    expect(w.state).toBe('hidden');
  });

  it('a press on the header, outside its buttons, drags the window', async () => {
    fake.page('timer-widget');
    fake.answer('timer_tick', { value: { completed: [], timers: [] } });
    render(<TimerWidget />);
    await settle();
    const header = screen.getByTitle('Drag to move');
    fireEvent.pointerDown(header, { button: 0 });
    fireEvent.pointerDown(header, { button: 2 });
    fireEvent.pointerDown(screen.getByTitle('Close widget'), { button: 0 });
    await settle();
    expect(fake.ops('window.start_dragging')).toHaveLength(1);
  });
});
