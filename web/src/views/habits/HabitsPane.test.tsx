import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { MotionGlobalConfig } from 'framer-motion';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Habit, HabitEntry, HabitStats } from '../../api/types';
import { useTransport } from '../../host';
import { createFakeHost, type FakeHost } from '../../host/fake';
import { todayIso } from '../../lib/days';
import { useHabitsPaneStore } from '../../store/overlays';
import { HabitsPane } from './HabitsPane';
import { answerDialog } from '../../test/dialogs';

MotionGlobalConfig.skipAnimations = true;

// The program's habits as the commands see them: a small model of the native projection.
class Habits {
  habits: Habit[] = [];
  entries = new Map<string, HabitEntry>();
  private next = 1;

  add(fields: Partial<Habit> = {}): Habit {
    const habit: Habit = {
      id: `h${this.next++}`,
      workspace_id: null,
      name: 'Read',
      kind: 'bool',
      target: null,
      unit: null,
      color: '#7c9cff',
      created_ms: Date.now(),
      archived: false,
      ...fields,
    };
    this.habits.push(habit);
    return habit;
  }

  log(habit_id: string, day: string, value: number, skipped = false): HabitEntry {
    const entry = { habit_id, day, value, skipped, updated_ms: Date.now() };
    this.entries.set(`${habit_id}/${day}`, entry);
    return entry;
  }

  stats(habit_id: string, today: string): HabitStats {
    const e = this.entries.get(`${habit_id}/${today}`);
    const done = e && !e.skipped && e.value >= 1 ? 1 : 0;
    return {
      habit_id,
      current_streak: done,
      best_streak: done,
      completion_30d: done / 3,
      completion_all: done,
      total_completions: done,
      weekday_rate: Array(7).fill(0),
      sparkline_30d: Array(30).fill(0),
    };
  }

  serve(fake: FakeHost) {
    type Args = Record<string, any>;
    fake.answer('habit_list', () => this.habits.map((h) => ({ ...h })));
    fake.answer('habit_create', ({ args }: Args) => this.add({ ...args }));
    fake.answer('habit_delete', ({ id }: Args) => {
      this.habits = this.habits.filter((h) => h.id !== id);
      return null;
    });
    fake.answer('habit_log', ({ args }: Args) => this.log(args.habit_id, args.day, args.value, args.skipped ?? false));
    fake.answer('habit_clear', ({ args }: Args) => {
      this.entries.delete(`${args.habit_id}/${args.day}`);
      return null;
    });
    fake.answer('habit_entries', ({ args }: Args) =>
      [...this.entries.values()]
        .filter((e) => e.habit_id === args.habit_id && e.day >= args.from_day && e.day <= args.to_day)
        .sort((a, b) => (a.day < b.day ? -1 : 1)),
    );
    fake.answer('habit_stats', ({ args }: Args) => {
      if (!this.habits.some((h) => h.id === args.habit_id)) throw `not found: ${args.habit_id}`;
      return this.stats(args.habit_id, args.today);
    });
    fake.answer('open_habits_widget', { value: null });
  }
}

// Rendering the charts in the test DOM is slow on a busy machine.
vi.setConfig({ testTimeout: 20_000 });

let fake: FakeHost;
let model: Habits;
const today = () => todayIso();

beforeEach(() => {
  useHabitsPaneStore.setState(useHabitsPaneStore.getInitialState(), true);
  fake = createFakeHost();
  fake.page('main');
  model = new Habits();
  model.serve(fake);
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  useTransport(null);
});

async function openPane() {
  const view = render(<HabitsPane />);
  await act(async () => useHabitsPaneStore.getState().show());
  return view;
}

const pane = () => screen.getByRole('dialog', { name: 'Habits' });
// Cards are looked up by their label directly: role queries are slow over the charts' many cells.
const findCard = (name: string) => document.querySelector<HTMLElement>(`section[aria-label="${name}"]`);
const card = (name: string) => {
  const found = findCard(name);
  if (!found) throw new Error(`no card ${name}`);
  return found;
};
const head = (name: string) => card(name).querySelector<HTMLButtonElement>('button[aria-expanded]')!;
const logged = (name: string) => fake.commands(name).map((r) => r.args.args);

// Waits until a card's first refresh has answered (its controls are enabled).
async function ready(name: string, control = 'Skip') {
  await waitFor(() => expect((within(card(name)).getByRole('button', { name: control }) as HTMLButtonElement).disabled).toBe(false));
}

describe('opening and closing', () => {
  it('shows the empty state, then the form from it, and keeps its state while closed', async () => {
    await openPane();
    expect(await screen.findByText('Start with one habit')).toBeTruthy();
    expect(fake.commands('habit_list')).toHaveLength(1);

    fireEvent.click(screen.getByRole('button', { name: '+ Add your first habit' }));
    expect(screen.queryByText('Start with one habit')).toBeNull();
    expect(screen.getByRole('button', { name: 'Cancel' })).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText('Habit name — e.g. Meditate, Push-ups, Water'), {
      target: { value: 'typed' },
    });

    // Escape closes; reopening loads the list again and shows the form open but empty.
    fireEvent.keyDown(window, { key: 'Escape' });
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    await act(async () => useHabitsPaneStore.getState().show());
    expect(fake.commands('habit_list')).toHaveLength(2);
    expect((screen.getByPlaceholderText('Habit name — e.g. Meditate, Push-ups, Water') as HTMLInputElement).value).toBe('');
  });

  it('closes on ×, on a press of the backdrop, but not on a press of the panel', async () => {
    await openPane();
    fireEvent.mouseDown(pane());
    expect(useHabitsPaneStore.getState().open).toBe(true);
    fireEvent.mouseDown(document.querySelector('[data-habits-backdrop]')!);
    expect(useHabitsPaneStore.getState().open).toBe(false);
    await act(async () => useHabitsPaneStore.getState().show());
    fireEvent.click(screen.getByTitle('Close'));
    expect(useHabitsPaneStore.getState().open).toBe(false);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(useHabitsPaneStore.getState().open).toBe(false);
  });

  it('lists only habits that are not archived, and no empty state for an archived-only list', async () => {
    model.add({ name: 'Old', archived: true });
    await openPane();
    await waitFor(() => expect(fake.commands('habit_list')[0]).toBeDefined());
    await act(async () => {});
    expect(document.querySelector('section')).toBeNull();
    expect(screen.queryByText('Start with one habit')).toBeNull();
    model.add({ name: 'Walk' });
    await act(async () => fake.emit('habit:changed', {}));
    await waitFor(() => expect(findCard('Walk')).not.toBeNull());
    expect(findCard('Old')).toBeNull();
  });

  it('opens the habits widget from "↗ pop up"', async () => {
    await openPane();
    fireEvent.click(screen.getByTitle('Open as floating widget'));
    expect(fake.commands('open_habits_widget')).toHaveLength(1);
  });
});

describe('the form', () => {
  const nameField = () => screen.getByPlaceholderText('Habit name — e.g. Meditate, Push-ups, Water');

  it('sends no target or unit for a yes/no habit, whatever the hidden fields held', async () => {
    await openPane();
    fireEvent.click(screen.getByRole('button', { name: '+ New habit' }));
    const add = screen.getByRole('button', { name: 'Add habit' });
    expect((add as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Amount' }));
    fireEvent.change(screen.getByPlaceholderText('Daily target (optional, e.g. 30)'), { target: { value: '12' } });
    fireEvent.change(screen.getByPlaceholderText('reps, min, ml, km…'), { target: { value: 'reps' } });
    fireEvent.click(screen.getByRole('button', { name: 'Yes / No' }));
    expect(screen.queryByPlaceholderText('reps, min, ml, km…')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'color #d27dff' }));
    fireEvent.change(nameField(), { target: { value: '  Meditate  ' } });
    fireEvent.keyDown(nameField(), { key: 'Enter' });

    await waitFor(() => expect(findCard('Meditate')).not.toBeNull());
    expect(logged('habit_create')).toEqual([
      { name: 'Meditate', kind: 'bool', target: null, unit: null, color: '#d27dff' },
    ]);
    expect(screen.queryByRole('button', { name: 'Add habit' })).toBeNull();
    expect(screen.getByText('Yes / No daily')).toBeTruthy();
  });

  it.each([
    ['30', 'min', { target: 30, unit: 'min' }, 'Target 30 min/day'],
    ['', '', { target: null, unit: null }, 'Track amount'],
  ])('creates an amount habit with target %j and unit %j', async (target, unit, sent, line) => {
    await openPane();
    fireEvent.click(screen.getByRole('button', { name: '+ New habit' }));
    fireEvent.click(screen.getByRole('button', { name: 'Amount' }));
    fireEvent.change(nameField(), { target: { value: 'Run' } });
    fireEvent.change(screen.getByPlaceholderText('Daily target (optional, e.g. 30)'), { target: { value: target } });
    fireEvent.change(screen.getByPlaceholderText('reps, min, ml, km…'), { target: { value: unit } });
    fireEvent.click(screen.getByRole('button', { name: 'Add habit' }));
    expect(await screen.findByText(line)).toBeTruthy();
    expect(logged('habit_create')).toEqual([{ name: 'Run', kind: 'amount', color: '#7c9cff', ...sent }]);
  });

  it('stays open with its texts when the program refuses the habit', async () => {
    fake.fail('habit_create', 'invalid: habit target must be a finite, non-negative number');
    await openPane();
    fireEvent.click(screen.getByRole('button', { name: '+ New habit' }));
    fireEvent.change(nameField(), { target: { value: 'Bad' } });
    fireEvent.click(screen.getByRole('button', { name: 'Add habit' }));
    await waitFor(() => expect((screen.getByRole('button', { name: 'Add habit' }) as HTMLButtonElement).disabled).toBe(false));
    expect((nameField() as HTMLInputElement).value).toBe('Bad');
    expect(screen.getByRole('alert').textContent).toBe(
      'Habit not added: invalid: habit target must be a finite, non-negative number',
    );
    expect(fake.commands('habit_list')).toHaveLength(1);
  });
});

describe('logging today', () => {
  it('marks a yes/no habit done, undone, skipped and cleared', async () => {
    const habit = model.add({ name: 'Read' });
    await openPane();
    await ready('Read', 'Mark done');
    const c = within(card('Read'));
    // No entry yet: the clear button keeps its room but is out of reach.
    const clear = () => c.queryByRole('button', { name: "Clear today's entry" });
    expect(clear()).toBeNull();
    expect(c.getByTitle("Clear today's entry")).toHaveProperty('disabled', true);

    fireEvent.click(c.getByRole('button', { name: 'Mark done' }));
    await c.findByRole('button', { name: '✓ Done' });
    expect(c.getByText('done')).toBeTruthy();
    expect(c.getByText('1', { selector: 'span' })).toBeTruthy();

    // Turning the day off logs 0: the entry stays, so does the clear button, and no badge shows.
    fireEvent.click(c.getByRole('button', { name: '✓ Done' }));
    await c.findByRole('button', { name: 'Mark done' });
    expect(c.queryByText('done')).toBeNull();
    expect(clear()).toBeTruthy();

    fireEvent.click(c.getByTitle('Skip today — preserves your streak'));
    await c.findByText('skipped');

    fireEvent.click(clear()!);
    await waitFor(() => expect(clear()).toBeNull());
    expect(c.queryByText('skipped')).toBeNull();

    expect(logged('habit_log')).toEqual([
      { habit_id: habit.id, day: today(), value: 1, skipped: false },
      { habit_id: habit.id, day: today(), value: 0, skipped: false },
      { habit_id: habit.id, day: today(), value: 0, skipped: true },
    ]);
    expect(logged('habit_clear')).toEqual([{ habit_id: habit.id, day: today() }]);
    // Each change told the other windows.
    expect(fake.window('main').events.filter((e) => e.event === 'habit:changed')).toHaveLength(4);
  });

  it('steps an amount from what the program holds, also after a change made elsewhere', async () => {
    const habit = model.add({ name: 'Water', kind: 'amount', target: 8, unit: 'glasses' });
    model.log(habit.id, today(), 0, true);
    await openPane();
    await ready('Water');
    const c = within(card('Water'));
    expect(c.getByText('skipped')).toBeTruthy();
    // The stepper's buttons are named by what they do; their glyphs stay.
    expect(c.getByRole('button', { name: 'Subtract one from Water' }).textContent).toBe('−');
    expect(c.getByRole('button', { name: 'Add one to Water' }).textContent).toBe('+');
    expect((c.getByRole('button', { name: 'Subtract one from Water' }) as HTMLButtonElement).disabled).toBe(true);

    // "+" on a skipped day makes it an ordinary entry of 1.
    fireEvent.click(c.getByRole('button', { name: 'Add one to Water' }));
    await waitFor(() => expect(c.queryByText('skipped')).toBeNull());
    expect(model.entries.get(`${habit.id}/${today()}`)).toMatchObject({ value: 1, skipped: false });

    // The widget adds 3 without this window hearing of it: the next step lands on top.
    model.log(habit.id, today(), 4);
    fireEvent.click(c.getByRole('button', { name: 'Add one to Water' }));
    await waitFor(() => expect(model.entries.get(`${habit.id}/${today()}`)?.value).toBe(5));
    await waitFor(() => expect((c.getByRole('button', { name: 'Add one to Water' }) as HTMLButtonElement).disabled).toBe(false));
    expect(c.getByText(/^5/)).toBeTruthy();

    fireEvent.click(c.getByRole('button', { name: 'Subtract one from Water' }));
    await waitFor(() => expect(model.entries.get(`${habit.id}/${today()}`)?.value).toBe(4));
  });

  it('refreshes the card when another window announces a change', async () => {
    const habit = model.add({ name: 'Water', kind: 'count' });
    await openPane();
    await ready('Water');
    model.log(habit.id, today(), 6);
    await act(async () => fake.emit('habit:changed', {}));
    await waitFor(() => expect(within(card('Water')).getByText('done')).toBeTruthy());
    expect(within(card('Water')).getByText('6')).toBeTruthy();
  });

  it('keeps the controls disabled until the first refresh has answered', async () => {
    model.add({ name: 'Water', kind: 'amount' });
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    fake.answer('habit_entries', async () => {
      await gate;
      return [];
    });
    await openPane();
    await waitFor(() => expect(findCard('Water')).not.toBeNull());
    const c = within(card('Water'));
    expect((c.getByRole('button', { name: 'Add one to Water' }) as HTMLButtonElement).disabled).toBe(true);
    expect((c.getByRole('button', { name: 'Skip' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(c.getByRole('button', { name: 'Add one to Water' }));
    expect(fake.commands('habit_log')).toHaveLength(0);
    await act(async () => release());
    await waitFor(() => expect((c.getByRole('button', { name: 'Add one to Water' }) as HTMLButtonElement).disabled).toBe(false));
  });

  it('sends nothing while a log is under way and leaves the card alone when it fails', async () => {
    model.add({ name: 'Read' });
    await openPane();
    await ready('Read', 'Mark done');
    fake.fail('habit_log', 'sqlite: database is locked');
    const c = within(card('Read'));
    fireEvent.click(c.getByRole('button', { name: 'Mark done' }));
    fireEvent.click(c.getByRole('button', { name: 'Mark done' }));
    await waitFor(() => expect((c.getByRole('button', { name: 'Mark done' }) as HTMLButtonElement).disabled).toBe(false));
    expect(fake.commands('habit_log')).toHaveLength(1);
    expect(c.queryByText('done')).toBeNull();
  });
});

describe('cards', () => {
  it('deletes a habit only after the confirmation, then lists again', async () => {
    const habit = model.add({ name: 'Walk' });
    await openPane();
    await ready('Walk', 'Mark done');
    fireEvent.click(within(card('Walk')).getByTitle('Delete habit'));
    expect(await answerDialog('Cancel')).toBe('Delete habit "Walk" and all its history?');
    expect(fake.commands('habit_delete')).toHaveLength(0);
    fireEvent.click(within(card('Walk')).getByTitle('Delete habit'));
    expect(await answerDialog('Delete')).toBe('Delete habit "Walk" and all its history?');
    await waitFor(() => expect(findCard('Walk')).toBeNull());
    expect(fake.commands('habit_delete').map((r) => r.args)).toEqual([{ id: habit.id }]);
    expect(await screen.findByText('Start with one habit')).toBeTruthy();
  });

  it('expands one habit at a time, and keeps it expanded across closing', async () => {
    model.add({ name: 'Read' });
    model.add({ name: 'Walk' });
    await openPane();
    await ready('Read', 'Mark done');
    const details = (name: string) => card(name).querySelector('svg[aria-label="Last 12 weeks"]');
    fireEvent.click(head('Read'));
    await waitFor(() => expect(details('Read')).not.toBeNull());
    expect(head('Read').getAttribute('aria-expanded')).toBe('true');
    fireEvent.click(head('Walk'));
    await waitFor(() => expect(details('Walk')).not.toBeNull());
    await waitFor(() => expect(details('Read')).toBeNull());

    // Clicks on the controls do not toggle.
    fireEvent.click(within(card('Read')).getByText('Mark done'));
    expect(details('Read')).toBeNull();

    await act(async () => useHabitsPaneStore.getState().hide());
    await waitFor(() => expect(findCard('Walk')).toBeNull());
    await act(async () => useHabitsPaneStore.getState().show());
    await waitFor(() => expect(details('Walk')).not.toBeNull());
  });

  it('shows no summary and opens no details when the statistics fail', async () => {
    model.add({ name: 'Ghost' });
    fake.fail('habit_stats', 'not found: h1');
    await openPane();
    await ready('Ghost', 'Mark done');
    expect(within(card('Ghost')).queryByText('streak')).toBeNull();
    fireEvent.click(head('Ghost'));
    await act(async () => {});
    expect(within(card('Ghost')).queryByText('Last 12 weeks')).toBeNull();
    expect(head('Ghost').getAttribute('aria-expanded')).toBe('true');
  });
});
