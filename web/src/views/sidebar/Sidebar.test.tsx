import { act, cleanup, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { api, type DayStat } from '../../api';
import { useTransport } from '../../host';
import { createFakeHost, type FakeHost } from '../../host/fake';
import { todayIso } from '../../lib/days';
import { useAppStore } from '../../store/app';
import { useHabitsPaneStore } from '../../store/overlays';
import { fakeProgram, habit, task, workspace, type FakeProgram } from '../../test/fakeProgram';
import { useTimeZone } from '../../test/zone';
import { Sidebar } from './Sidebar';

const setZone = useTimeZone();
// Clicking and typing through whole views is slow on a busy machine.
vi.setConfig({ testTimeout: 20_000 });

let fake: FakeHost;
let program: FakeProgram;

beforeEach(() => {
  useAppStore.setState(useAppStore.getInitialState(), true);
  useHabitsPaneStore.setState(useHabitsPaneStore.getInitialState(), true);
  fake = createFakeHost();
  fake.page('main');
  program = fakeProgram(fake, { workspaces: [workspace('w1', 'Default'), workspace('w2', 'Thesis')] });
});

afterEach(() => {
  cleanup();
  useTransport(null);
  vi.useRealTimers();
});

async function show() {
  await act(() => useAppStore.getState().bootstrap());
  const view = render(<Sidebar />);
  await waitFor(() => expect(fake.commands('habit_list').length).toBeGreaterThan(0));
  await act(async () => {});
  return { ...view, user: userEvent.setup({ delay: null }) };
}

const sent = (cmd: string) => fake.commands(cmd).map((r) => r.args);
const habitRow = (name: string) => screen.getByRole('button', { name }).closest('li') as HTMLElement;

describe('workspaces', () => {
  it('creates a workspace without activating it; a blank name does nothing', async () => {
    const { user } = await show();
    await user.click(screen.getByRole('button', { name: 'New workspace' }));
    const field = screen.getByPlaceholderText('Name…');
    expect(document.activeElement).toBe(field);
    await user.type(field, '   {Enter}');
    expect(sent('workspace_create')).toEqual([]);
    expect(screen.getByPlaceholderText('Name…')).toBeTruthy();

    const boots = fake.commands('workspace_list').length;
    await user.type(field, ' Garden {Enter}');
    await screen.findByRole('button', { name: 'Garden' });
    expect(sent('workspace_create')).toEqual([{ args: { name: 'Garden' } }]);
    expect(fake.commands('workspace_list').length).toBe(boots + 1);
    expect(screen.queryByPlaceholderText('Name…')).toBeNull();
    expect(screen.getByRole('button', { name: 'Default' }).getAttribute('aria-current')).toBe('true');
    expect(screen.getByRole('button', { name: 'Garden' }).getAttribute('aria-current')).toBeNull();
    expect(sent('workspace_activate')).toEqual([]);
  });

  it('keeps the form open with its text when the creation fails', async () => {
    const { user } = await show();
    fake.fail('workspace_create', 'storage: disk full');
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await user.click(screen.getByRole('button', { name: 'New workspace' }));
    await user.type(screen.getByPlaceholderText('Name…'), 'Garden{Enter}');
    await waitFor(() => expect(warn).toHaveBeenCalledWith('[workspaces] create failed:', 'storage: disk full'));
    expect(screen.getByPlaceholderText('Name…')).toHaveProperty('value', 'Garden');
    expect(screen.getByRole('alert').textContent).toBe('Workspace not added: storage: disk full');
  });

  it('switches workspaces, with the tasks following', async () => {
    program.tasks = [
      task('a', { title: 'Default task', workspace_id: 'w1' }),
      task('b', { title: 'Thesis task', workspace_id: 'w2' }),
      task('c', { title: 'Anywhere', workspace_id: null }),
    ];
    const { user } = await show();
    expect(screen.getByText('Default task')).toBeTruthy();
    expect(screen.queryByText('Thesis task')).toBeNull();
    await user.click(screen.getByRole('button', { name: 'Thesis' }));
    await screen.findByText('Thesis task');
    expect(screen.queryByText('Default task')).toBeNull();
    expect(screen.getByText('Anywhere')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Thesis' }).getAttribute('aria-current')).toBe('true');
    expect(sent('workspace_activate')).toEqual([{ id: 'w2' }]);
    expect(fake.commands('note_list').length).toBe(2);
  });
});

describe('habits', () => {
  it('walks a yes/no habit through its four states', async () => {
    program.habits = [habit('h1', { name: 'Stretch' })];
    const { user } = await show();
    const states = ['done', 'skipped', 'missed', 'empty'];
    let state = 'empty';
    for (const next of states) {
      await user.click(within(habitRow('Stretch')).getByRole('button', { name: `Habit state: ${state}` }));
      await within(habitRow('Stretch')).findByRole('button', { name: `Habit state: ${next}` });
      state = next;
    }
    const day = (sent('habit_log')[0] as { args: { day: string } }).args.day;
    expect(fake.requests.filter((r) => r.name === 'habit_log' || r.name === 'habit_clear').map((r) => r.args)).toEqual([
      { args: { habit_id: 'h1', day, value: 1, skipped: false } },
      { args: { habit_id: 'h1', day, value: 0, skipped: true } },
      { args: { habit_id: 'h1', day, value: 0, skipped: false } },
      { args: { habit_id: 'h1', day } },
    ]);
  });

  it('steps count and amount habits, adding to the total another window logged', async () => {
    program.habits = [
      habit('water', { name: 'Water', kind: 'amount', target: 10, unit: 'dl' }),
      habit('pushups', { name: 'Push-ups', kind: 'count', target: null }),
    ];
    const { user } = await show();
    const water = () => within(habitRow('Water')).getByTitle('Quick +1');
    expect(water().textContent).toBe('0/10');
    await user.click(water());
    await waitFor(() => expect(water().textContent).toBe('3/10'));
    await user.click(water());
    await waitFor(() => expect(water().textContent).toBe('6/10'));

    // Another window logs 4 more; this one has not heard of it yet.
    const day = program.entries[0].day;
    program.entries[0].value = 10;
    await user.click(water());
    await waitFor(() => expect(water().textContent).toBe('13/10'));
    expect(water().className).toContain('text-accent-glow');

    const pushups = () => within(habitRow('Push-ups')).getByTitle('Quick +1');
    expect(pushups().textContent).toBe('0');
    await user.click(pushups());
    await waitFor(() => expect(pushups().textContent).toBe('1'));
    expect(sent('habit_log')).toEqual([
      { args: { habit_id: 'water', day, value: 3 } },
      { args: { habit_id: 'water', day, value: 6 } },
      { args: { habit_id: 'water', day, value: 13 } },
      { args: { habit_id: 'pushups', day, value: 1 } },
    ]);
  });

  it('counts a skipped day as nothing before the step', async () => {
    program.habits = [habit('water', { name: 'Water', kind: 'amount', target: 2 })];
    const { user } = await show();
    const day = (sent('habit_entries')[0] as { args: { from_day: string } }).args.from_day;
    program.entries = [{ habit_id: 'water', day, value: 5, skipped: true, updated_ms: 1 }];
    await user.click(within(habitRow('Water')).getByTitle('Quick +1'));
    await waitFor(() => expect(sent('habit_log')).toEqual([{ args: { habit_id: 'water', day, value: 1 } }]));
  });

  it('shows six habits and a button for the rest; archived ones are left out', async () => {
    program.habits = [
      ...['A', 'B', 'C'].map((n) => habit(n, { name: n })),
      habit('X', { name: 'Archived', archived: true }),
      ...['D', 'E', 'F', 'G'].map((n) => habit(n, { name: n })),
    ];
    const { user } = await show();
    expect(screen.getByRole('button', { name: 'F' })).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'G' })).toBeNull();
    expect(screen.queryByText('Archived')).toBeNull();
    expect(fake.commands('habit_entries').map((r) => (r.args.args as { habit_id: string }).habit_id)).toEqual(
      ['A', 'B', 'C', 'D', 'E', 'F', 'G'],
    );
    await user.click(screen.getByRole('button', { name: '+1 more…' }));
    expect(useHabitsPaneStore.getState().open).toBe(true);
  });

  it('offers the first habit when there is none, and follows habits changed elsewhere', async () => {
    const { user } = await show();
    await user.click(screen.getByRole('button', { name: '+ add your first habit' }));
    expect(useHabitsPaneStore.getState().open).toBe(true);
    program.habits = [habit('h1', { name: 'Read' })];
    act(() => fake.emit('habit:changed', {}));
    await screen.findByRole('button', { name: 'Read' });
  });

  describe.each(['America/Los_Angeles', 'Asia/Tokyo'])('across midnight in %s', (zone) => {
    it('logs the click after midnight on the new day, as the new day shows it', async () => {
      setZone(zone);
      vi.useFakeTimers({ toFake: ['Date'] });
      vi.setSystemTime(new Date(2026, 11, 16, 23, 59, 30));
      program.habits = [habit('h1', { name: 'Stretch' })];
      program.entries = [{ habit_id: 'h1', day: '2026-12-16', value: 1, skipped: false, updated_ms: 1 }];
      const { user } = await show();
      expect(within(habitRow('Stretch')).getByRole('button', { name: 'Habit state: done' })).toBeTruthy();

      vi.setSystemTime(new Date(2026, 11, 17, 0, 0, 30));
      await user.click(within(habitRow('Stretch')).getByRole('button', { name: /^Habit state/ }));
      await within(habitRow('Stretch')).findByRole('button', { name: 'Habit state: done' });
      expect(sent('habit_log')).toEqual([{ args: { habit_id: 'h1', day: '2026-12-17', value: 1, skipped: false } }]);
      expect(program.entries.map((e) => e.day).sort()).toEqual(['2026-12-16', '2026-12-17']);
    });
  });
});

describe('momentum', () => {
  const HOUR = 3_600_000;
  // Seven UTC days ending on Wednesday 16 December 2026.
  const week = (focus: number[], tasks: number[] = []): DayStat[] =>
    focus.map((focus_ms, i) => {
      const start_ms = Date.UTC(2026, 11, 10 + i);
      return {
        date: new Date(start_ms).toISOString().slice(0, 10),
        start_ms,
        completed_timers: focus_ms > 0 ? 1 : 0,
        completed_tasks: tasks[i] ?? 0,
        focus_ms,
      };
    });
  const panel = () => within(screen.getByRole('region', { name: 'Momentum' }));
  const bars = () => [...screen.getByRole('img', { name: 'Focus per day' }).children] as HTMLElement[];

  it('waits for signals while there are no rows', async () => {
    program.momentum = [];
    await show();
    expect(panel().getByText('Gathering signals…')).toBeTruthy();
  });

  it.each([
    ['a week without focus', [0, 0, 0, 0, 0, 0, 0], '0.0h', 'peak 0.0h'],
    ['exactly ten hours', [0, 2 * HOUR, 0, 0, 0, 8 * HOUR, 0], '10.0h', 'peak 8.0h'],
    ['just over ten hours', [0, 0, 0, 0, 0, 0, 10 * HOUR + 1], '10h', 'peak 10.0h'],
  ])('%s reads %s with %s', async (_, focus, total, peak) => {
    program.momentum = week(focus, [1, 0, 2, 0, 0, 0, 3]);
    await show();
    expect(panel().getByText(total)).toBeTruthy();
    expect(panel().getByText(peak)).toBeTruthy();
    expect(panel().getByText('6 tasks done')).toBeTruthy();
    const peakMs = Math.max(1, ...focus);
    expect(bars().map((b) => (b.firstElementChild as HTMLElement).style.height)).toEqual(
      focus.map((f) => `${Math.max(2, (f / peakMs) * 100)}%`),
    );
  });

  it.each(['America/Los_Angeles', 'Asia/Tokyo'])('names each bar by its UTC day in %s', async (zone) => {
    setZone(zone);
    program.momentum = week([0, 0, 0, 0, 0, 0, 1.5 * HOUR], [0, 0, 0, 0, 0, 0, 2]);
    await show();
    // The names come once the panel has been painted.
    await waitFor(() => expect(bars()[0].title).not.toBe(''));
    expect(bars().map((b) => b.title.split(' · ')[0])).toEqual(['Thu', 'Fri', 'Sat', 'Sun', 'Mon', 'Tue', 'Wed']);
    expect(bars()[6].title).toBe('Wed · 1.50h · 1 timers · 2 tasks');
  });

  it('refreshes when a task changes in another window', async () => {
    await show();
    program.momentum = week([0, 0, 0, 0, 0, 0, HOUR]);
    act(() => fake.emit('task:changed', {}));
    await waitFor(() => expect(panel().getByText('1.0h')).toBeTruthy());
  });
});

describe('reloads after a task change', () => {
  const counts = () => ({ tasks: fake.commands('task_list').length, week: fake.commands('momentum_snapshot').length });
  const settle = async () => {
    for (let i = 0; i < 5; i++) await act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));
  };
  const row = (title: string) => screen.getByText(title).closest('li') as HTMLElement;

  // Each change is read back once: the action's own reload; this window hears its own
  // broadcast too and leaves it.
  it.each([
    ['the done box', 'Mark done', { tasks: 1, week: 1 }],
    ['the priority dot', 'priority med', { tasks: 1, week: 0 }],
    ['the delete button', 'Delete', { tasks: 1, week: 0 }],
  ])('%s of this window', async (_, button, more) => {
    program.tasks = [task('a', { title: 'Write report' })];
    const { user } = await show();
    await settle();
    const before = counts();
    await user.click(within(row('Write report')).getByRole('button', { name: button }));
    await waitFor(() => expect(fake.ops('event.emit')).toHaveLength(1));
    await settle();
    expect(counts()).toEqual({ tasks: before.tasks + more.tasks, week: before.week + more.week });
  });

  it('a habit stepped here loads the day once', async () => {
    program.habits = [habit('h1', { name: 'Stretch' })];
    const { user } = await show();
    await settle();
    const loads = fake.commands('habit_list').length;
    await user.click(within(habitRow('Stretch')).getByRole('button', { name: 'Habit state: empty' }));
    await within(habitRow('Stretch')).findByRole('button', { name: 'Habit state: done' });
    await settle();
    expect(fake.commands('habit_list').length).toBe(loads + 1);

    // The habits pane of this window changes habits too: the section follows it.
    await act(() => api.habitLog({ habit_id: 'h1', day: todayIso(), value: 0, skipped: true }));
    await within(habitRow('Stretch')).findByRole('button', { name: 'Habit state: skipped' });
  });

  it('a change in another window', async () => {
    program.tasks = [task('a', { title: 'Write report' })];
    await show();
    await settle();
    const before = counts();
    program.tasks[0].status = 'done';
    const widget = fake.window('tasks-widget');
    await act(() => widget.transport.send({ op: 'event.emit', args: { event: 'task:changed', payload: {} } }));
    await waitFor(() => expect(screen.queryByText('Write report')).toBeNull());
    await settle();
    expect(counts()).toEqual({ tasks: before.tasks + 1, week: before.week + 1 });
  });
});
