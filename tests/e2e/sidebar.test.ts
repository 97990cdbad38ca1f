// The sidebar of the main window: workspaces, today's habits and the week's momentum, clicked
// through as a person does, with the program's records read back through the command client.
import { expect, test } from 'vitest';
import { AppPage, openTourSeen, useBrowser, type OpenOptions } from './support/browser';
import { useProgram } from './support/program';

const program = useProgram();
const browser = useBrowser();

const call = <T>(cmd: string, args: Record<string, unknown> = {}) => program().value<T>(cmd, args);

const openMain = (options: OpenOptions = {}) => openTourSeen(browser(), program(), options);

const section = (app: AppPage, name: string) => app.region('Sidebar').getByRole('region', { name });

// Today in the page's zone, as the page writes it.
function localDay(zone: string): string {
  return new Intl.DateTimeFormat('en-CA', { timeZone: zone, year: 'numeric', month: '2-digit', day: '2-digit' }).format(
    new Date(),
  );
}

interface Entry {
  day: string;
  value: number;
  skipped: boolean;
}

async function entriesOf(habitId: string, day: string): Promise<Entry[]> {
  return call<Entry[]>('habit_entries', { args: { habit_id: habitId, from_day: day, to_day: day } });
}

test('a new workspace is listed but not activated; switching brings its tasks and notes', async () => {
  const before = await call<{ id: string }>('workspace_active');
  const app = await openMain();
  const workspaces = section(app, 'Workspaces');
  await workspaces.getByRole('button', { name: 'New workspace' }).click();
  const name = workspaces.getByPlaceholder('Name…');
  await name.press('Enter');
  expect(await name.count()).toBe(1);
  await name.fill('  Allotment  ');
  await name.press('Enter');
  await workspaces.getByRole('button', { name: 'Allotment' }).waitFor();
  expect(await name.count()).toBe(0);
  expect((await call<{ id: string }>('workspace_active')).id).toBe(before.id);
  expect(await workspaces.getByRole('button', { name: 'Allotment' }).getAttribute('aria-current')).toBeNull();

  const allotment = (await call<{ id: string; name: string }[]>('workspace_list')).find((w) => w.name === 'Allotment')!;
  await call('task_create', { args: { title: 'Sow the beans', workspace_id: allotment.id } });
  await call('note_save', { args: { title: 'Plot plan', body: 'Beans by the fence.', workspace_id: allotment.id } });
  const notesBefore = app.answered('note_list').length;

  await workspaces.getByRole('button', { name: 'Allotment' }).click();
  await section(app, 'Tasks').getByText('Sow the beans').waitFor();
  expect(await workspaces.getByRole('button', { name: 'Allotment' }).getAttribute('aria-current')).toBe('true');
  expect((await call<{ id: string }>('workspace_active')).id).toBe(allotment.id);
  await expect.poll(() => app.answered('note_list').length).toBe(notesBefore + 1);
  const notes = app.answered('note_list').at(-1)!.reply!.value as { title: string; workspace_id: string }[];
  expect(notes.find((n) => n.title === 'Plot plan')?.workspace_id).toBe(allotment.id);

  await workspaces.getByRole('button', { name: 'Default' }).click();
  await expect.poll(() => section(app, 'Tasks').getByText('Sow the beans').count()).toBe(0);
});

test('habits: a yes/no habit through its four states, count and amount steps, and the seventh habit', async () => {
  const zone = 'America/Los_Angeles';
  const stretch = await call<{ id: string }>('habit_create', { args: { name: 'Stretch', kind: 'bool' } });
  const water = await call<{ id: string }>('habit_create', {
    args: { name: 'Water', kind: 'amount', target: 10, unit: 'dl' },
  });
  const pushups = await call<{ id: string }>('habit_create', { args: { name: 'Push-ups', kind: 'count' } });
  const app = await openMain({ timezoneId: zone, locale: 'en-US' });
  const habits = section(app, 'Habits');
  const rowOf = (name: string) => habits.getByRole('listitem').filter({ has: app.page.getByRole('button', { name }) });
  const day = localDay(zone);

  const expected: [string, Entry[]][] = [
    ['done', [{ day, value: 1, skipped: false }]],
    ['skipped', [{ day, value: 0, skipped: true }]],
    ['missed', [{ day, value: 0, skipped: false }]],
    ['empty', []],
  ];
  let state = 'empty';
  for (const [next, stored] of expected) {
    await rowOf('Stretch').getByRole('button', { name: `Habit state: ${state}` }).click();
    await rowOf('Stretch').getByRole('button', { name: `Habit state: ${next}` }).waitFor();
    expect((await entriesOf(stretch.id, day)).map(({ day, value, skipped }) => ({ day, value, skipped }))).toEqual(stored);
    state = next;
  }

  const waterButton = rowOf('Water').getByTitle('Quick +1');
  await waterButton.click();
  await expect.poll(() => waterButton.textContent()).toBe('3/10');
  // Another window adds 4; the next click here adds to that.
  await call('habit_log', { args: { habit_id: water.id, day, value: 7 } });
  await waterButton.click();
  await expect.poll(() => waterButton.textContent()).toBe('10/10');
  expect((await entriesOf(water.id, day))[0].value).toBe(10);

  const pushButton = rowOf('Push-ups').getByTitle('Quick +1');
  await pushButton.click();
  await pushButton.click();
  await expect.poll(() => pushButton.textContent()).toBe('2');
  expect((await entriesOf(pushups.id, day))[0].value).toBe(2);

  // Seven habits (one archived besides): six rows and the rest behind "+1 more…".
  for (const name of ['Read', 'Journal', 'Walk']) await call('habit_create', { args: { name, kind: 'bool' } });
  const old = await call<{ id: string }>('habit_create', { args: { name: 'Floss', kind: 'bool' } });
  await call('habit_delete', { id: old.id });
  await call('habit_create', { args: { name: 'Meditate', kind: 'bool' } });
  // A change made elsewhere shows when the window is next focused.
  await app.page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await habits.getByRole('button', { name: '+1 more…' }).waitFor();
  expect(await habits.getByRole('button', { name: 'Meditate' }).count()).toBe(0);
  await habits.getByRole('button', { name: '+1 more…' }).click();
  await app.region('HabitsPane').waitFor({ state: 'attached' });
});

test('momentum counts a completed timer and a toggled task on their UTC day, west of UTC', async () => {
  const zone = 'America/Los_Angeles';
  await call('task_create', { args: { title: 'Send the invoice' } });
  const app = await openMain({ timezoneId: zone, locale: 'en-US' });
  const momentum = section(app, 'Momentum');
  await momentum.getByText('0 tasks done').waitFor();

  // A 1.8-second timer, run to its end by the window's own tick.
  const timer = await call<{ id: string }>('timer_create', { args: { name: 'Sprint', duration_ms: 1800 } });
  await call('timer_start', { id: timer.id });
  // Done once the tick has recorded its completion (the list reads a due timer as completed
  // already before that).
  await expect
    .poll(
      async () =>
        (await call<{ kind: string; payload: { id?: string } }[]>('events_recent', { limit: 20 })).some(
          (e) => e.kind === 'timer.completed' && e.payload.id === timer.id,
        ),
      { timeout: 20_000 },
    )
    .toBe(true);

  await section(app, 'Tasks').getByRole('listitem').filter({ hasText: 'Send the invoice' }).getByRole('button', { name: 'Mark done' }).click();
  await momentum.getByText('1 tasks done').waitFor();
  const bars = momentum.getByRole('img', { name: 'Focus per day' }).locator('> div');
  expect(await bars.count()).toBe(7);
  const weekday = new Date().toLocaleDateString('en-US', { weekday: 'short', timeZone: 'UTC' });
  expect(await bars.last().getAttribute('title')).toBe(`${weekday} · 0.00h · 1 timers · 1 tasks`);
  expect(await momentum.getByText('peak 0.0h').count()).toBe(1);
});
