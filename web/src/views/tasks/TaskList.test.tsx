import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useTransport } from '../../host';
import { createFakeHost, type FakeHost } from '../../host/fake';
import { overlayDepth } from '../../lib/overlayStack';
import { useAppStore } from '../../store/app';
import { fakeProgram, task, type FakeProgram } from '../../test/fakeProgram';
import { localTime, useTimeZone } from '../../test/zone';
import { TaskList } from './TaskList';

const setZone = useTimeZone();
// Clicking and typing through whole views is slow on a busy machine.
vi.setConfig({ testTimeout: 20_000 });

let fake: FakeHost;
let program: FakeProgram;

beforeEach(() => {
  useAppStore.setState(useAppStore.getInitialState(), true);
  fake = createFakeHost();
  fake.page('main');
  program = fakeProgram(fake, {
    tasks: [task('a', { title: 'Write report' }), task('b', { title: 'Call Anna' }), task('c', { title: 'Ship' })],
  });
});

afterEach(() => {
  cleanup();
  useTransport(null);
});

async function show() {
  await act(() => useAppStore.getState().bootstrap());
  const view = render(<TaskList />);
  return { ...view, user: userEvent.setup({ delay: null }) };
}

const sent = (cmd: string) => fake.commands(cmd).map((r) => r.args);
const rowOf = (title: string) => screen.getByText(title).closest('li') as HTMLElement;
const openTitles = () =>
  within(screen.getByRole('list', { name: 'Open tasks' }))
    .getAllByRole('listitem')
    .map((li) => li.querySelector('span[title]')?.textContent);

describe('adding', () => {
  it('sends the trimmed title and clears the field; blanks send nothing', async () => {
    const { user } = await show();
    const field = screen.getByPlaceholderText('Add a task…');
    const add = screen.getByRole('button', { name: 'Add' });
    await user.type(field, '   ');
    expect(add).toHaveProperty('disabled', true);
    await user.type(field, '{Enter}');
    expect(sent('task_create')).toEqual([]);

    await user.clear(field);
    await user.type(field, '  Buy milk  {Enter}');
    expect(field).toHaveProperty('value', '');
    await screen.findByText('Buy milk');
    expect(sent('task_create')).toEqual([{ args: { title: 'Buy milk' } }]);
  });

  it.each([
    ['refuses it', 'storage: disk full'],
    ['cannot be reached', 'no connection to the program'],
  ])('puts the title back and says why when the program %s', async (_, error) => {
    const { user } = await show();
    fake.fail('task_create', error);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const field = screen.getByPlaceholderText('Add a task…');
    await user.type(field, 'Buy milk{Enter}');
    await waitFor(() => expect(field).toHaveProperty('value', 'Buy milk'));
    expect(screen.getByRole('alert').textContent).toBe(`Task not added: ${error}`);
    expect(warn).toHaveBeenCalledWith('[tasks] add failed:', error);
    // Typing again clears the message.
    await user.type(field, '!');
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

describe('renaming', () => {
  it('commits once on Enter (the blur that follows sends nothing)', async () => {
    const { user } = await show();
    await user.dblClick(screen.getByText('Call Anna'));
    const field = screen.getByRole('textbox', { name: 'Task title' });
    expect(field).toHaveProperty('selectionStart', 0);
    expect(field).toHaveProperty('selectionEnd', 'Call Anna'.length);
    await user.keyboard('  Call Bea {Enter}');
    await screen.findByText('Call Bea');
    await user.click(document.body);
    expect(sent('task_rename')).toEqual([{ args: { id: 'b', title: 'Call Bea' } }]);
  });

  it('commits on leaving the field, and not at all after Escape', async () => {
    const { user } = await show();
    await user.dblClick(screen.getByText('Ship'));
    await user.keyboard('Ship it{Escape}');
    expect(screen.queryByRole('textbox', { name: 'Task title' })).toBeNull();
    expect(screen.getByText('Ship')).toBeTruthy();

    await user.dblClick(screen.getByText('Ship'));
    await user.keyboard('Ship v2');
    await user.click(screen.getByPlaceholderText('Add a task…'));
    await screen.findByText('Ship v2');
    expect(sent('task_rename')).toEqual([{ args: { id: 'c', title: 'Ship v2' } }]);
  });

  it.each([
    ['the same title', 'Ship'],
    ['blanks', '   '],
  ])('to %s sends nothing and shows the title again', async (_, typed) => {
    const { user } = await show();
    await user.dblClick(screen.getByText('Ship'));
    await user.keyboard(`{Control>}a{/Control}${typed}{Enter}`);
    expect(screen.getByText('Ship')).toBeTruthy();
    await user.dblClick(screen.getByText('Ship'));
    expect(screen.getByRole('textbox', { name: 'Task title' })).toHaveProperty('value', 'Ship');
    expect(sent('task_rename')).toEqual([]);
  });
});

describe('rows', () => {
  it('cycles the priority, completes a task and shows it under done', async () => {
    const { user } = await show();
    await user.click(within(rowOf('Ship')).getByRole('button', { name: 'priority med' }));
    await waitFor(() => expect(within(rowOf('Ship')).getByRole('button', { name: 'priority low' })).toBeTruthy());
    expect(sent('task_set_priority')).toEqual([{ args: { id: 'c', priority: 'low' } }]);

    expect(screen.getByText('Tasks').textContent).toBe('Tasks · 3');
    await user.click(within(rowOf('Call Anna')).getByRole('button', { name: 'Mark done' }));
    await waitFor(() => expect(screen.getByRole('button', { name: '1 done' })).toBeTruthy());
    expect(screen.queryByText('Call Anna')).toBeNull();
    expect(fake.commands('momentum_snapshot').at(-1)?.args).toEqual({ days: 7 });

    await user.click(screen.getByRole('button', { name: '1 done' }));
    const doneRow = within(screen.getByRole('list', { name: 'Done tasks' })).getByRole('listitem');
    expect(within(doneRow).getByRole('button', { name: 'Mark as todo' })).toBeTruthy();
    expect(within(doneRow).queryByRole('button', { name: 'Drag handle' })).toBeNull();
    expect(within(doneRow).queryByTitle('Set deadline')).toBeNull();
    expect(screen.getByRole('button', { name: 'hide done' })).toBeTruthy();
  });

  it('shows the empty message only while done rows are hidden', async () => {
    program.tasks = [task('d', { title: 'Old', status: 'done', completed_ms: 5 })];
    const { user } = await show();
    expect(screen.getByText('No open tasks. Add one below ↓')).toBeTruthy();
    expect(screen.getByText('Tasks').textContent).toBe('Tasks ');
    await user.click(screen.getByRole('button', { name: '1 done' }));
    expect(screen.queryByText('No open tasks. Add one below ↓')).toBeNull();
    expect(screen.getByText('Old')).toBeTruthy();
  });

  it('follows changes made in other windows', async () => {
    await show();
    program.tasks.find((t) => t.id === 'a')!.status = 'done';
    const before = fake.commands('task_list').length;
    act(() => fake.emit('task:changed', {}));
    await waitFor(() => expect(screen.queryByText('Write report')).toBeNull());
    expect(fake.commands('task_list').length).toBe(before + 1);
  });
});

// The name of a day's button in the deadline picker.
const dayName = (y: number, m: number, d: number) =>
  new Date(y, m - 1, d).toLocaleDateString(undefined, { weekday: 'long', year: 'numeric', month: 'long', day: 'numeric' });
const picker = () => screen.getByRole('dialog', { name: 'Deadline' });
const inPicker = () => within(picker());

// For each test of the block: the time zone `zone`, and the clock at `at` (a local time, read once
// the zone is in force); timers stay real.
function pinClock(zone: string, at: () => Date) {
  beforeEach(() => {
    setZone(zone);
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(at());
  });
  afterEach(() => {
    vi.useRealTimers();
  });
}

describe.each(['America/New_York', 'Asia/Tokyo'])('deadlines picked in %s', (tz) => {
  // Wednesday 16 December 2026, 14:20 here.
  pinClock(tz, () => new Date(2026, 11, 16, 14, 20));

  it('sets one with the mouse: a day gets a time at once, "Set" sends it, the clear button clears it', async () => {
    const { user } = await show();
    expect(screen.queryByRole('dialog')).toBeNull();
    await user.click(within(rowOf('Ship')).getByRole('button', { name: '+ due' }));
    // Opened on today, nothing chosen yet.
    expect(document.activeElement).toBe(inPicker().getByRole('button', { name: dayName(2026, 12, 16) }));
    const time = inPicker().getByLabelText('Time') as HTMLInputElement;
    expect(time.value).toBe('');
    expect(inPicker().getByRole('button', { name: 'Set' })).toHaveProperty('disabled', true);

    // Today gets the next full hour.
    await user.click(inPicker().getByRole('button', { name: dayName(2026, 12, 16) }));
    expect(time.value).toBe('15:00');
    // Another day keeps the time shown; a day of the next month is reached by its arrow.
    // The month buttons keep the focus: Enter on one goes on another month.
    const next = inPicker().getByRole('button', { name: 'Next month' });
    await user.click(next);
    expect(document.activeElement).toBe(next);
    await user.keyboard('{Enter}');
    expect(inPicker().getByRole('group', { name: /February 2027/ })).toBeTruthy();
    await user.click(inPicker().getByRole('button', { name: 'Previous month' }));
    expect(inPicker().getByRole('group', { name: /January 2027/ })).toBeTruthy();
    await user.click(inPicker().getByRole('button', { name: dayName(2027, 1, 14) }));
    expect(time.value).toBe('15:00');
    expect(document.activeElement).toBe(time);
    const due = new Date(2027, 0, 14, 15, 0).getTime();
    expect(inPicker().getByText(`Due ${new Date(due).toLocaleString()}`)).toBeTruthy();
    await user.click(inPicker().getByRole('button', { name: 'Set' }));

    expect(screen.queryByRole('dialog')).toBeNull();
    const chip = await within(rowOf('Ship')).findByRole('button', { name: 'Jan 14' });
    expect(chip.title).toBe(`Due ${new Date(due).toLocaleString()}`);
    await waitFor(() => expect(document.activeElement).toBe(chip));
    await user.click(within(rowOf('Ship')).getByRole('button', { name: 'Clear deadline' }));
    await within(rowOf('Ship')).findByRole('button', { name: '+ due' });
    expect(sent('task_set_due')).toEqual([
      { args: { id: 'c', due_ms: due } },
      { args: { id: 'c', due_ms: null } },
    ]);
  });

  it('moves a deadline from the keyboard, and Escape or a click outside leaves it as it was', async () => {
    const due = new Date(2031, 4, 6, 9, 30).getTime();
    program.tasks.find((t) => t.id === 'c')!.due_ms = due;
    const { user } = await show();
    // Something else on the window listening for Escape.
    const escapes = vi.fn();
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && escapes();
    window.addEventListener('keydown', onKey);
    try {
      await user.click(within(rowOf('Ship')).getByRole('button', { name: 'May 6' }));
      const may6 = inPicker().getByRole('button', { name: dayName(2031, 5, 6) });
      expect(document.activeElement).toBe(may6);
      expect(may6.getAttribute('aria-pressed')).toBe('true');
      expect((inPicker().getByLabelText('Time') as HTMLInputElement).value).toBe('09:30');

      // A day on, a week on, a month on: 14 June; chosen with Enter, the time replaced by typing.
      await user.keyboard('{ArrowRight}{ArrowDown}{PageDown}');
      expect(document.activeElement).toBe(inPicker().getByRole('button', { name: dayName(2031, 6, 14) }));
      await user.keyboard('{Enter}');
      expect(document.activeElement).toBe(inPicker().getByLabelText('Time'));
      await user.keyboard('25:00{Enter}');
      expect(inPicker().getByRole('button', { name: 'Set' })).toHaveProperty('disabled', true);
      await user.keyboard('{Control>}a{/Control}6:45 pm{Enter}');
      await within(rowOf('Ship')).findByRole('button', { name: 'Jun 14' });
      const moved = new Date(2031, 5, 14, 18, 45).getTime();
      expect(sent('task_set_due')).toEqual([{ args: { id: 'c', due_ms: moved } }]);

      // Back a day, then Escape: the picker closes, nothing else hears the key.
      await user.click(within(rowOf('Ship')).getByRole('button', { name: 'Jun 14' }));
      await user.keyboard('{ArrowLeft}{Enter}{Escape}');
      expect(screen.queryByRole('dialog')).toBeNull();
      expect(overlayDepth()).toBe(0);
      expect(escapes).not.toHaveBeenCalled();
      // A click outside closes it as well.
      await user.click(within(rowOf('Ship')).getByRole('button', { name: 'Jun 14' }));
      await user.keyboard('{ArrowLeft}{Enter}');
      fireEvent.mouseDown(picker().previousElementSibling!);
      expect(screen.queryByRole('dialog')).toBeNull();
      expect(sent('task_set_due')).toEqual([{ args: { id: 'c', due_ms: moved } }]);
      expect(within(rowOf('Ship')).getByRole('button', { name: 'Jun 14' })).toBeTruthy();
    } finally {
      window.removeEventListener('keydown', onKey);
    }
  });
});

describe('deadlines', () => {
  it('opens the picker on the deadline the task has now, changed elsewhere or not', async () => {
    const { user } = await show();
    const due = new Date(2031, 4, 6, 9, 30).getTime();
    program.tasks.find((t) => t.id === 'c')!.due_ms = due;
    act(() => fake.emit('task:changed', {}));
    await user.click(await within(rowOf('Ship')).findByRole('button', { name: 'May 6' }));
    expect(inPicker().getByRole('button', { name: dayName(2031, 5, 6) }).getAttribute('aria-pressed')).toBe('true');
    expect((inPicker().getByLabelText('Time') as HTMLInputElement).value).toBe('09:30');
    // The same deadline set again sends nothing.
    await user.click(inPicker().getByRole('button', { name: 'Set' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(sent('task_set_due')).toEqual([]);
  });

  it.each([
    ['Tab', { key: 'Tab', code: 'Tab', keyCode: 9 }],
    // WebKitGTK's Shift+Tab (X's ISO_Left_Tab) has no key name of its own.
    ['WebKitGTK Tab', { key: 'Unidentified', code: 'Tab', keyCode: 9 }],
  ])('keeps %s and its Shift form going round the picker, and gives the focus back to the chip', async (_, tab) => {
    const { user } = await show();
    const due = new Date(2031, 4, 6, 9, 30).getTime();
    program.tasks.find((t) => t.id === 'c')!.due_ms = due;
    act(() => fake.emit('task:changed', {}));
    const chip = await within(rowOf('Ship')).findByRole('button', { name: 'May 6' });
    await user.click(chip);
    const first = inPicker().getByRole('button', { name: 'Previous month' });
    const last = inPicker().getByRole('button', { name: 'Set' });
    const press = (shiftKey: boolean) => fireEvent.keyDown(document.activeElement!, { ...tab, shiftKey });

    first.focus();
    press(true);
    expect(document.activeElement).toBe(last);
    press(false);
    expect(document.activeElement).toBe(first);
    // From the chosen day the controls follow in their order: the next month, then the time.
    inPicker().getByRole('button', { name: dayName(2031, 5, 6) }).focus();
    press(false);
    expect(document.activeElement).toBe(inPicker().getByLabelText('Time'));
    press(true);
    press(true);
    expect(document.activeElement).toBe(inPicker().getByRole('button', { name: 'Next month' }));

    await user.keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(chip);
  });

  it('turns a chip from "today" to "overdue" when its deadline passes', async () => {
    vi.useFakeTimers({ toFake: ['Date', 'setTimeout', 'clearTimeout'] });
    try {
      const now = new Date(2031, 4, 6, 9, 0).getTime();
      vi.setSystemTime(now);
      program.tasks[2].due_ms = now + 60_000;
      await show();
      const chip = within(rowOf('Ship')).getByTitle(/^Due /);
      expect(chip.textContent).toMatch(/^today /);
      expect(chip.className).toContain('text-focus');
      await act(async () => {
        vi.advanceTimersByTime(60_001);
      });
      expect(chip.textContent).toMatch(/^overdue /);
      expect(chip.className).toContain('text-danger');
    } finally {
      vi.useRealTimers();
    }
  });
});

describe.each([
  // West of UTC: on 1 November 2026 02:00 EDT becomes 01:00 EST; the second 01:30 is 06:30 UTC.
  ['America/New_York', '1:30', Date.UTC(2026, 10, 1, 6, 30)],
  // East of UTC: on 25 October 2026 03:00 CEST becomes 02:00 CET; the second 02:30 is 01:30 UTC.
  ['Europe/Berlin', '2:30', Date.UTC(2026, 9, 25, 1, 30)],
])('a deadline set again as it was, in %s', (zone, repeatedTime, secondOfRepeated) => {
  pinClock(zone, () => new Date(2026, 9, 20, 12, 0));

  it.each([
    ['a deadline with seconds and milliseconds', '9:30', () => new Date(2026, 11, 16, 9, 30, 42, 123).getTime()],
    ['the second of the two times a fall-back day repeats', repeatedTime, () => secondOfRepeated],
  ])('%s is not sent by "Set", nor by Enter on the same time typed again', async (_, typed, due) => {
    program.tasks.find((t) => t.id === 'c')!.due_ms = due();
    const { user } = await show();
    const chip = () => within(rowOf('Ship')).getByTitle(/^Due /);
    const label = chip().textContent;
    await user.click(chip());
    await user.click(inPicker().getByRole('button', { name: 'Set' }));
    expect(screen.queryByRole('dialog')).toBeNull();

    await user.click(chip());
    const time = inPicker().getByLabelText('Time');
    await user.clear(time);
    await user.type(time, `${typed}{Enter}`);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(sent('task_set_due')).toEqual([]);
    expect(chip().textContent).toBe(label);

    // A time that differs is sent.
    await user.click(chip());
    await user.clear(inPicker().getByLabelText('Time'));
    await user.type(inPicker().getByLabelText('Time'), '11:15{Enter}');
    const day = new Date(due());
    const moved = new Date(day.getFullYear(), day.getMonth(), day.getDate(), 11, 15).getTime();
    expect(sent('task_set_due')).toEqual([{ args: { id: 'c', due_ms: moved } }]);
  });
});

describe.each(['America/New_York', 'Asia/Tokyo'])('a deadline at the ends of the calendar, in %s', (zone) => {
  // Wednesday 16 December 2026, 14:20 here.
  pinClock(zone, () => new Date(2026, 11, 16, 14, 20));

  // The program stores any number; a date-time field that let years past 9999 through set some.
  it.each([
    ['in the year 10000', () => localTime(10000, 1, 1, 9, 0)],
    ['before the year 0', () => localTime(0, 1, 1, 0, 0) - 60_000],
    ['beyond the dates there are', () => 8.64e15 + 1],
  ])('%s shows a chip and opens the picker on today, with nothing chosen', async (_, due) => {
    program.tasks.find((t) => t.id === 'c')!.due_ms = due();
    const { user } = await show();
    const chip = within(rowOf('Ship')).getByTitle(/^Due /);
    expect(chip.textContent).not.toBe('');
    await user.click(chip);
    const today = inPicker().getByRole('button', { name: dayName(2026, 12, 16) });
    expect(document.activeElement).toBe(today);
    expect(today.getAttribute('aria-pressed')).toBe('false');
    expect((inPicker().getByLabelText('Time') as HTMLInputElement).value).toBe('');
    expect(inPicker().getByRole('button', { name: 'Set' })).toHaveProperty('disabled', true);

    // A day chosen there sets a deadline the picker can show.
    await user.click(today);
    await user.click(inPicker().getByRole('button', { name: 'Set' }));
    expect(sent('task_set_due')).toEqual([{ args: { id: 'c', due_ms: new Date(2026, 11, 16, 15, 0).getTime() } }]);
  });

  it.each([
    ['in the year 50', () => localTime(50, 3, 1, 8, 15), /March 1, 50$/],
    ['on the last day of the year 9999', () => localTime(9999, 12, 31, 23, 59), /December 31, 9999$/],
  ])('%s opens the picker on its day, whose month arrows stop at the calendar\'s ends', async (_, due, name) => {
    program.tasks.find((t) => t.id === 'c')!.due_ms = due();
    const { user } = await show();
    await user.click(within(rowOf('Ship')).getByTitle(/^Due /));
    const pressed = inPicker()
      .getAllByRole('button')
      .filter((b) => b.getAttribute('aria-pressed') === 'true');
    expect(pressed).toHaveLength(1);
    expect(pressed[0].getAttribute('aria-label')).toMatch(name);
    expect(document.activeElement).toBe(pressed[0]);
    // Past the last month (or at the first days) nothing moves and nothing throws.
    await user.keyboard('{PageDown}{ArrowDown}{ArrowDown}{ArrowDown}{ArrowDown}{ArrowDown}');
    await user.click(inPicker().getByRole('button', { name: 'Next month' }));
    expect(picker()).toBeTruthy();
    await user.keyboard('{Escape}');
    expect(sent('task_set_due')).toEqual([]);
  });
});

describe.each(['America/Los_Angeles', 'Asia/Tokyo'])('deadlines after the machine slept, in %s', (zone) => {
  beforeEach(() => setZone(zone));

  // Timers stand still while the machine sleeps: the clock moves on and no timer fires.
  it.each([
    ['the window gains the focus', () => window.dispatchEvent(new Event('focus'))],
    ['the window comes into view', () => document.dispatchEvent(new Event('visibilitychange'))],
    ['the timers refresh', () => useAppStore.setState({ timers: [] })],
  ])('reads the clock again when %s', async (_, wake) => {
    vi.useFakeTimers({ toFake: ['Date', 'setTimeout', 'clearTimeout'] });
    try {
      const evening = new Date(2031, 4, 6, 22, 0).getTime();
      vi.setSystemTime(evening);
      program.tasks[2].due_ms = new Date(2031, 4, 7, 9, 0).getTime();
      await show();
      const chip = within(rowOf('Ship')).getByTitle(/^Due /);
      expect(chip.textContent).toMatch(/^today /);
      expect(chip.className).toContain('text-focus');

      vi.setSystemTime(new Date(2031, 4, 7, 9, 30).getTime());
      act(wake);
      expect(chip.textContent).toMatch(/^overdue /);
      expect(chip.className).toContain('text-danger');
    } finally {
      vi.useRealTimers();
    }
  });

  it('reads the clock at every drawing of the list', async () => {
    vi.useFakeTimers({ toFake: ['Date', 'setTimeout', 'clearTimeout'] });
    try {
      vi.setSystemTime(new Date(2031, 4, 6, 22, 0).getTime());
      program.tasks[2].due_ms = new Date(2031, 4, 7, 9, 0).getTime();
      await show();
      vi.setSystemTime(new Date(2031, 4, 7, 9, 30).getTime());
      // Typing into the add field draws the list again, and nothing else happens.
      fireEvent.change(screen.getByPlaceholderText('Add a task…'), { target: { value: 'B' } });
      expect(within(rowOf('Ship')).getByTitle(/^Due /).textContent).toMatch(/^overdue /);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('reordering', () => {
  // jsdom lays nothing out: each row gets a 28 px slot by its place in its list.
  beforeEach(() => {
    vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(function (this: Element) {
      const row = this.closest('li');
      const index = row?.parentElement ? [...row.parentElement.children].indexOf(row) : 0;
      const top = index * 28;
      return { x: 0, y: top, top, left: 0, right: 200, bottom: top + 28, width: 200, height: 28, toJSON() {} } as DOMRect;
    });
  });

  async function moveUp(title: string) {
    const handle = within(rowOf(title)).getByRole('button', { name: 'Drag handle' });
    handle.focus();
    fireEvent.keyDown(handle, { code: 'Space', key: ' ' });
    await act(async () => {});
    fireEvent.keyDown(document, { code: 'ArrowUp', key: 'ArrowUp' });
    await act(async () => {});
    fireEvent.keyDown(document, { code: 'Space', key: ' ' });
    await act(async () => {});
  }

  it('moves a row up from the keyboard and keeps the stored order', async () => {
    await show();
    await moveUp('Call Anna');
    await waitFor(() => expect(openTitles()).toEqual(['Call Anna', 'Write report', 'Ship']));
    expect(sent('task_reorder')).toEqual([{ args: { ordered_ids: ['b', 'a', 'c'] } }]);
  });

  it('shows the stored order again when the reorder fails', async () => {
    await show();
    fake.fail('task_reorder', 'storage: disk full');
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const lists = fake.commands('task_list').length;
    await moveUp('Ship');
    await waitFor(() => expect(fake.commands('task_list').length).toBe(lists + 1));
    expect(sent('task_reorder')).toEqual([{ args: { ordered_ids: ['a', 'c', 'b'] } }]);
    await waitFor(() => expect(openTitles()).toEqual(['Write report', 'Call Anna', 'Ship']));
  });
});

describe('a long list', () => {
  const titles = Array.from({ length: 200 }, (_, i) => `Chore ${i + 1}`);
  beforeEach(() => {
    program = fakeProgram(fake, { tasks: titles.map((title, i) => task(`t${i + 1}`, { title })) });
  });
  const drawn = () => within(screen.getByRole('list', { name: 'Open tasks' })).queryAllByRole('listitem');
  const scrollTo = (top: number) => {
    const area = screen.getByRole('list', { name: 'Open tasks' }).parentElement!;
    area.scrollTop = top;
    fireEvent.scroll(area);
  };

  it('draws the rows near the scrolled-to part, each at its place among all of them', async () => {
    await show();
    expect(screen.getByRole('heading').textContent).toBe('Tasks · 200');
    expect(drawn().length).toBeLessThan(40);
    expect(drawn()[0].getAttribute('aria-posinset')).toBe('1');
    expect(drawn()[0].getAttribute('aria-setsize')).toBe('200');
    expect(screen.queryByText('Chore 150')).toBeNull();

    // Rows are 26 px high: row 150 lies at 3,874 px.
    scrollTo(26 * 145);
    const row = rowOf('Chore 150');
    expect(row.getAttribute('aria-posinset')).toBe('150');
    expect(row.style.top).toBe(`${26 * 149}px`);
    expect(screen.queryByText('Chore 1')).toBeNull();
    expect(screen.getByRole('list', { name: 'Open tasks' }).style.height).toBe(`${26 * 200}px`);
  });

  it('places each row under the rows before it, those with a deadline two lines high', async () => {
    // Every other task, from the first, has a deadline.
    program = fakeProgram(fake, {
      tasks: titles.map((title, i) => task(`t${i + 1}`, { title, due_ms: i % 2 === 0 ? Date.now() + 86_400_000 : null })),
    });
    await show();
    // Before row 150: 75 rows of 44 px and 74 of 26 px.
    scrollTo(75 * 44 + 74 * 26 - 100);
    const row = rowOf('Chore 150');
    expect(row.style.top).toBe(`${75 * 44 + 74 * 26}px`);
    expect(row.style.height).toBe('26px');
    expect(rowOf('Chore 149').style.height).toBe('44px');
    expect(screen.getByRole('list', { name: 'Open tasks' }).style.height).toBe(`${100 * 44 + 100 * 26}px`);
  });

  it('draws every row of a short list that replaces a long one scrolled far down', async () => {
    await show();
    scrollTo(26 * 180);
    act(() => useAppStore.setState({ tasks: [task('x', { title: 'Only one' }), task('y', { title: 'And two' })] }));
    expect(openTitles()).toEqual(['Only one', 'And two']);
  });

  it('keeps the row holding the focus drawn while the list scrolls away from it', async () => {
    await show();
    within(rowOf('Chore 2')).getByRole('button', { name: 'Mark done' }).focus();
    scrollTo(26 * 180);
    expect(rowOf('Chore 190')).toBeTruthy();
    expect(document.activeElement).toBe(within(rowOf('Chore 2')).getByRole('button', { name: 'Mark done' }));

    // Once the focus leaves the list, the row goes with the others out of view.
    act(() => screen.getByPlaceholderText('Add a task…').focus());
    expect(screen.queryByText('Chore 2')).toBeNull();
  });
});
