// The habits pane, used as a person uses it: Ctrl+H, the form, today's controls, a habit's charts.
import { beforeEach, expect, test } from 'vitest';
import { AppPage, useBrowser, type OpenOptions } from './support/browser';
import { useProgram, type Program } from './support/program';

const program = useProgram();
const browser = useBrowser();

interface Habit {
  id: string;
  name: string;
  kind: string;
  target: number | null;
  unit: string | null;
  color: string;
}

interface Entry {
  day: string;
  value: number;
  skipped: boolean;
}

const call = <T>(p: Program, cmd: string, args: Record<string, unknown> = {}) => p.value<T>(cmd, args);

const habits = (p: Program) => call<Habit[]>(p, 'habit_list');
const entries = (p: Program, habitId: string, from: string, to: string) =>
  call<Entry[]>(p, 'habit_entries', { args: { habit_id: habitId, from_day: from, to_day: to } });

// The tests of this file share one program: each starts without habits.
beforeEach(async () => {
  for (const habit of await habits(program())) await call(program(), 'habit_delete', { id: habit.id });
});

async function openPane(options: OpenOptions = {}, show = true): Promise<AppPage> {
  const app = await AppPage.open(browser(), program(), {
    timezoneId: 'Europe/Berlin',
    ...options,
    init: () => window.localStorage.setItem('orvix.tutorial.seen.v1', '1'),
  });
  await app.layoutShown();
  await app.startupAnswered();
  if (show) await showPane(app);
  return app;
}

async function showPane(app: AppPage): Promise<void> {
  await app.page.keyboard.press('Control+h');
  await app.page.getByRole('dialog', { name: 'Habits' }).waitFor();
}

// Today as the page counts it (its own clock and zone).
const pageToday = (app: AppPage) =>
  app.page.evaluate(() => {
    const d = new Date();
    return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
  });

const card = (app: AppPage, name: string) => app.page.getByRole('region', { name });

test('creates a habit of each kind with the form, and closes with Escape', async () => {
  const app = await openPane();
  const page = app.page;
  await page.getByText('Start with one habit').waitFor();
  await page.getByRole('button', { name: '+ Add your first habit', exact: true }).click();

  const name = page.getByPlaceholder('Habit name — e.g. Meditate, Push-ups, Water');
  await name.fill('Meditate');
  await name.press('Enter');
  await card(app, 'Meditate').getByText('Yes / No daily').waitFor();

  await page.getByRole('button', { name: '+ New habit' }).click();
  await name.fill('Run');
  await page.getByRole('button', { name: 'Amount', exact: true }).click();
  await page.getByPlaceholder('Daily target (optional, e.g. 30)').fill('30');
  await page.getByPlaceholder('reps, min, ml, km…').fill('min');
  await page.getByRole('button', { name: 'color #7dd6a8' }).click();
  await page.getByRole('button', { name: 'Add habit' }).click();
  await card(app, 'Run').getByText('Target 30 min/day').waitFor();

  await page.getByRole('button', { name: '+ New habit' }).click();
  await name.fill('Stretch');
  await page.getByRole('button', { name: 'Amount', exact: true }).click();
  await page.getByRole('button', { name: 'Add habit' }).click();
  await card(app, 'Stretch').getByText('Track amount').waitFor();

  expect((await habits(program())).map(({ name, kind, target, unit, color }) => ({ name, kind, target, unit, color })))
    .toEqual([
      { name: 'Meditate', kind: 'bool', target: null, unit: null, color: '#7c9cff' },
      { name: 'Run', kind: 'amount', target: 30, unit: 'min', color: '#7dd6a8' },
      { name: 'Stretch', kind: 'amount', target: null, unit: null, color: '#7c9cff' },
    ]);
  expect(app.emitted('habit:changed')).toHaveLength(3);

  await page.keyboard.press('Escape');
  await page.getByRole('dialog', { name: 'Habits' }).waitFor({ state: 'detached' });
  expect(app.pageErrors).toEqual([]);
});

test('logs, skips, clears and deletes today, with the badge, streak and rate', async () => {
  const habit = await call<Habit>(program(), 'habit_create', { args: { name: 'Read', kind: 'bool' } });
  const app = await openPane();
  const page = app.page;
  const read = card(app, 'Read');
  const today = await pageToday(app);

  await read.getByRole('button', { name: 'Mark done' }).click();
  await read.getByRole('button', { name: '✓ Done' }).waitFor();
  await read.getByText('done', { exact: true }).waitFor();
  // One done day, nothing before it: a streak of 1 and 100 % over thirty days.
  await expect.poll(() => read.locator('button[aria-expanded]').innerText()).toMatch(/1d\s*streak\s*100%\s*30-day/i);
  expect(await entries(program(), habit.id, today, today)).toMatchObject([{ day: today, value: 1, skipped: false }]);

  await read.getByRole('button', { name: 'Skip', exact: true }).click();
  await read.getByText('skipped', { exact: true }).waitFor();
  expect(await entries(program(), habit.id, today, today)).toMatchObject([{ value: 0, skipped: true }]);
  await expect.poll(() => read.locator('button[aria-expanded]').innerText()).toMatch(/0d\s*streak/i);

  await read.getByTitle("Clear today's entry").click();
  await read.getByTitle("Clear today's entry").waitFor({ state: 'hidden' });
  expect(await read.getByText('skipped', { exact: true }).count()).toBe(0);
  expect(await entries(program(), habit.id, today, today)).toEqual([]);

  // Deleting asks first, in the program's own dialog over the pane: Escape refuses and keeps the
  // habit (and the pane), Enter agrees.
  const question = 'Delete habit "Read" and all its history?';
  await read.getByTitle('Delete habit').click();
  expect(await app.answerDialog('Escape')).toBe(question);
  await page.getByRole('dialog', { name: 'Habits' }).waitFor();
  expect((await habits(program())).map((h) => h.name)).toEqual(['Read']);
  // Enter held down on the delete button asks, and the key's repeats do not answer.
  await read.getByTitle('Delete habit').focus();
  for (let press = 0; press < 3; press++) await page.keyboard.down('Enter');
  await page.keyboard.up('Enter');
  expect(await app.answerDialog('Escape')).toBe(question);
  expect((await habits(program())).map((h) => h.name)).toEqual(['Read']);
  await read.getByTitle('Delete habit').click();
  expect(await app.answerDialog('Enter')).toBe(question);
  await read.waitFor({ state: 'detached' });
  expect(await habits(program())).toEqual([]);
  expect(app.browserDialogs).toEqual([]);
  await page.getByText('Start with one habit').waitFor();
});

test('a step in the pane lands on top of an amount added elsewhere', async () => {
  const habit = await call<Habit>(program(), 'habit_create', {
    args: { name: 'Water', kind: 'count', target: 8, unit: 'glasses' },
  });
  const app = await openPane();
  const water = card(app, 'Water');
  const plus = water.getByRole('button', { name: 'Add one to Water', exact: true });
  await expect.poll(() => plus.isEnabled()).toBe(true);
  const today = await pageToday(app);

  // Another window (the habits widget, say) adds three glasses.
  await call(program(), 'habit_log', { args: { habit_id: habit.id, day: today, value: 3 } });
  await plus.click();
  await expect.poll(async () => (await entries(program(), habit.id, today, today))[0]?.value).toBe(4);
  await water.getByText(/^4\s*\/8$/).waitFor();
  await plus.click();
  await expect.poll(async () => (await entries(program(), habit.id, today, today))[0]?.value).toBe(5);
});

test('an expanded habit with a year of entries draws its charts', async () => {
  const habit = await call<Habit & { created_ms: number }>(program(), 'habit_create', {
    args: { name: 'Journal', kind: 'bool', color: '#e8b86d' },
  });
  // The page lives a year after the habit was made, so its history spans two calendar years.
  const clock = new Date(habit.created_ms);
  clock.setFullYear(clock.getFullYear() + 1);
  const app = await openPane({ clockAt: clock, timezoneId: 'Australia/Sydney' }, false);

  // Every day of the habit's life in the page's calendar, from its creation day to today.
  const days = await app.page.evaluate((createdMs) => {
    const iso = (d: Date) =>
      `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
    const created = new Date(createdMs);
    const today = iso(new Date());
    const list: string[] = [];
    for (let k = 0; ; k++) {
      const day = iso(new Date(created.getFullYear(), created.getMonth(), created.getDate() + k));
      list.push(day);
      if (day === today) return list;
    }
  }, habit.created_ms);
  expect(days.length).toBeGreaterThanOrEqual(366);
  // Every fifth day skipped, the rest done.
  const skipped = (i: number) => i % 5 === 4;
  for (const [i, day] of days.entries()) {
    await call(program(), 'habit_log', {
      args: { habit_id: habit.id, day, value: skipped(i) ? 0 : 1, skipped: skipped(i) },
    });
  }
  const today = days[days.length - 1];

  await showPane(app);
  const journal = card(app, 'Journal');
  await journal.locator('button[aria-expanded]').click();
  await journal.getByText('All-time history').waitFor();

  const heat = journal.locator('svg[aria-label="Last 12 weeks"]');
  await expect.poll(() => heat.locator('rect').count()).toBe(84);
  const todayCell = heat.locator(`rect[data-day="${today}"]`);
  await expect.poll(() => todayCell.getAttribute('fill')).toBe(
    skipped(days.length - 1) ? 'rgba(167,175,190,0.18)' : 'rgba(232,184,109,0.9)',
  );
  expect(await todayCell.getAttribute('stroke')).toBe('rgba(232,184,109,0.95)');
  const lastSkipped = days.filter((_, i) => skipped(i)).at(-1)!;
  expect(await heat.locator(`rect[data-day="${lastSkipped}"] title`).textContent()).toBe(`${lastSkipped} · skipped`);

  // One grid per calendar year, newest first, each with the done days of the part it saw.
  const years = journal.locator('[data-year]');
  await expect.poll(() => years.count()).toBe(2);
  const newer = Number(today.slice(0, 4));
  const older = Number(days[0].slice(0, 4));
  expect(await years.nth(0).getAttribute('data-year')).toBe(String(newer));
  expect(await years.nth(1).getAttribute('data-year')).toBe(String(older));
  for (const year of [newer, older]) {
    const own = days.map((day, i) => ({ day, i })).filter(({ day }) => day.startsWith(`${year}-`));
    const done = own.filter(({ i }) => !skipped(i)).length;
    const grid = journal.locator(`[data-year="${year}"]`);
    await expect.poll(() => grid.innerText()).toContain(`${Math.round((done / own.length) * 100)}%`);
    expect(await grid.innerText()).toContain(`· ${done} done`);
    expect(await grid.locator('rect').count()).toBe(year % 4 === 0 ? 366 : 365);
  }

  const stats = await call<{ total_completions: number }>(program(), 'habit_stats', {
    args: { habit_id: habit.id, today },
  });
  expect(stats.total_completions).toBe(days.filter((_, i) => !skipped(i)).length);
  const total = journal.getByText('Total', { exact: true }).locator('..');
  await expect.poll(() => total.innerText()).toMatch(new RegExp(`^Total\\s*${stats.total_completions}$`, 'i'));
  expect(app.pageErrors).toEqual([]);
});
