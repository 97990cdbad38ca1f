// The widget windows as the browser host shows them: each opens as a browser window of the page
// that is open when the program shows it, and keeps its piece of the work in view.
import { expect, test } from 'vitest';
import { AppPage, useBrowser, useBrowserBlockingPopups } from './support/browser';
import { useProgram, type Program } from './support/program';

const program = useProgram();
const browser = useBrowser();
const WAIT = { timeout: 30_000 };

const tourSeen = () => window.localStorage.setItem('orvix.tutorial.seen.v1', '1');

async function mainPage(): Promise<AppPage> {
  const app = await AppPage.open(browser(), program(), tourSeen);
  await app.startupAnswered();
  return app;
}

async function value<T>(p: Program, cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const reply = await p.invoke(cmd, args);
  expect(reply.ok, `${cmd}: ${String(reply.error)}`).toBe(true);
  return reply.value as T;
}

test('the timer widget shows the running timer and, alone, completes it by its own ticking', async () => {
  const p = program();
  const main = await mainPage();
  const tea = await value<{ id: string }>(p, 'timer_create', { args: { name: 'Tea', duration_ms: 4_000 } });
  await value(p, 'timer_start', { id: tea.id });

  const widget = await main.windowOpened(() => value(p, 'open_timer_widget'));
  expect(new URL(widget.page.url()).search).toBe('?widget=timer');
  await expect.poll(() => widget.page.getByText('Tea · running').count(), WAIT).toBe(1);

  // With the main page gone, the widget's own ticks complete the timer.
  await main.page.close();
  await widget.page.getByText('Tea · completed — click to restart').waitFor(WAIT);
  const timers = await value<{ id: string; status: string }[]>(p, 'timer_list');
  expect(timers.find((t) => t.id === tea.id)?.status).toBe('completed');

  // A click restarts it.
  await widget.page.getByTitle('Start / resume').click();
  await widget.page.getByText('Tea · running').waitFor(WAIT);
  expect(widget.pageErrors).toEqual([]);
});

test('the tasks widget adds, completes and cycles, and follows changes made elsewhere', async () => {
  const p = program();
  const main = await mainPage();
  const active = await value<{ id: string }>(p, 'workspace_active');
  const widget = await main.windowOpened(() => value(p, 'open_tasks_widget'));
  await widget.page.getByText('Nothing open. Type above to add a task.').waitFor(WAIT);

  const field = widget.page.getByPlaceholder('+ task');
  await field.fill('  Buy milk  ');
  await field.press('Enter');
  await widget.page.getByText('Buy milk', { exact: true }).waitFor(WAIT);
  expect(await field.inputValue()).toBe('');
  let tasks = await value<{ id: string; title: string; workspace_id: string; priority: string }[]>(p, 'task_list');
  const milk = tasks.find((t) => t.title === 'Buy milk')!;
  expect(milk.workspace_id).toBe(active.id);
  expect(widget.emitted('task:changed').length).toBeGreaterThan(0);

  // Priority cycles med → low → high.
  const dot = widget.page.getByTitle(/^Priority: /);
  for (const [from, to] of [['med', 'low'], ['low', 'high']]) {
    await widget.page.getByTitle(`Priority: ${from} (click to cycle)`).click();
    await widget.page.getByTitle(`Priority: ${to} (click to cycle)`).waitFor(WAIT);
  }
  expect(await dot.count()).toBe(1);
  tasks = await value(p, 'task_list');
  expect(tasks.find((t) => t.id === milk.id)?.priority).toBe('high');

  // A task made in another window shows without a reload once that window says so.
  await value(p, 'task_create', { args: { title: 'From the main window', workspace_id: active.id } });
  expect((await p.op('event.emit', { event: 'task:changed', payload: {} })).ok).toBe(true);
  await widget.page.getByText('From the main window').waitFor(WAIT);

  await widget.page.getByText('Buy milk', { exact: true }).locator('xpath=../..').getByTitle('Complete').click();
  await expect.poll(() => widget.page.getByText('Buy milk', { exact: true }).count(), WAIT).toBe(0);
  tasks = await value(p, 'task_list');
  expect(tasks.find((t) => t.id === milk.id)).toMatchObject({ status: 'done' });
});

test('the habits widget logs a yes/no habit through its four states', async () => {
  const p = program();
  const main = await mainPage();
  const habit = await value<{ id: string }>(p, 'habit_create', { args: { name: 'Stretch', kind: 'bool' } });
  const widget = await main.windowOpened(() => value(p, 'open_habits_widget'));
  const button = widget.page.locator('li', { hasText: 'Stretch' }).getByRole('button');
  await button.waitFor(WAIT);
  const today = await widget.page.evaluate(() => {
    const d = new Date();
    return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
  });
  const entries = () =>
    value<{ value: number; skipped: boolean }[]>(p, 'habit_entries', {
      args: { habit_id: habit.id, from_day: today, to_day: today },
    });
  const steps: [string, { value: number; skipped: boolean }[]][] = [
    ['done', [{ value: 1, skipped: false }]],
    ['skipped', [{ value: 0, skipped: true }]],
    ['missed', [{ value: 0, skipped: false }]],
    ['empty', []],
  ];
  for (const [state, expected] of steps) {
    await button.click();
    await widget.page.getByLabel(`Habit state: ${state}`).waitFor(WAIT);
    expect((await entries()).map(({ value: v, skipped }) => ({ value: v, skipped }))).toEqual(expected);
  }
});

test('pin reaches the program and survives a hide; "×" hides and closes the window', async () => {
  const p = program();
  const main = await mainPage();
  let widget = await main.windowOpened(() => value(p, 'open_habits_widget'));
  await widget.page.getByTitle('Pin on top (float above other apps)').click();
  await widget.page.getByTitle('Unpin (let other windows cover this)').waitFor(WAIT);
  await expect
    .poll(() => widget.calls.filter((c) => c.cmd === 'window_set_always_on_top' && c.reply?.ok).map((c) => c.args), WAIT)
    .toEqual([{ label: 'habits-widget', on: true }]);

  const closed = widget.page.waitForEvent('close', WAIT);
  await widget.page.getByTitle('Close widget').click();
  await closed;

  widget = await main.windowOpened(() => value(p, 'open_habits_widget'));
  await widget.page.getByTitle('Unpin (let other windows cover this)').waitFor(WAIT);
  expect(await widget.page.getByTitle('Unpin (let other windows cover this)').locator('svg').getAttribute('data-icon')).toBe('pushpin');
  // Unpinned for the tests that follow.
  await widget.page.getByTitle('Unpin (let other windows cover this)').click();
  await widget.page.getByTitle('Pin on top (float above other apps)').waitFor(WAIT);
});

// A browser of its own, whose popup blocker is on, as in a user's browser.
const blocking = useBrowserBlockingPopups();

test('a blocked window opens from the main page\'s notice', async () => {
  const p = program();
  const main = await AppPage.open(blocking(), p, tourSeen);
  await main.startupAnswered();
  // The program opens it without the user's click: the browser refuses.
  expect((await p.invoke('open_sticky', { noteId: 'blocked-note' })).ok).toBe(true);
  const notice = main.page.getByRole('alert').filter({ hasText: 'The browser blocked the window “Orvix Sticky”.' });
  await notice.waitFor(WAIT);
  // Its "×" is named for what it does.
  expect(await notice.getByRole('button', { name: 'Dismiss the notice about “Orvix Sticky”' }).textContent()).toBe('×');
  const [sticky] = await Promise.all([
    main.page.waitForEvent('popup', WAIT),
    notice.getByRole('link', { name: 'Open Orvix Sticky' }).click(),
  ]);
  await sticky.getByLabel('Sticky note title').waitFor(WAIT);
  expect(new URL(sticky.url()).search).toBe('?sticky=blocked-note');
  await expect.poll(() => notice.count(), WAIT).toBe(0);
});

// A browser that blocks the first window of each name the page opens unasked (its own popup
// blocker), and hands back for each later one of that name a window that it never shows; what a
// click on the page opens, it opens. (The test's own scripts in the page count as the user's
// activation for a while, so a click is told by the event being handled.)
function blockingThenUnseen() {
  window.localStorage.setItem('orvix.tutorial.seen.v1', '1');
  const open = window.open.bind(window);
  const blocked = new Set<string>();
  window.open = (...args: Parameters<typeof window.open>) => {
    const name = String(args[1] ?? '');
    if (window.event?.type === 'click' || !blocked.has(name)) {
      blocked.add(name);
      return open(...args);
    }
    const frame = document.createElement('iframe');
    frame.hidden = true;
    document.documentElement.append(frame);
    return frame.contentWindow;
  };
}

test('a blocked window asked for again stays offered until it opens, on glass that blurs', async () => {
  const p = program();
  const main = await AppPage.open(blocking(), p, blockingThenUnseen);
  await main.startupAnswered();
  const notice = main.page.getByRole('alert').filter({ hasText: 'The browser blocked the window “Orvix Timer”.' });
  expect((await p.invoke('open_timer_widget')).ok).toBe(true);
  await notice.waitFor(WAIT);

  // Asked again: the browser hands back a window that nobody sees; the offer stays.
  expect((await p.invoke('open_timer_widget')).ok).toBe(true);
  await expect.poll(() => main.page.locator('iframe').count(), WAIT).toBe(1);
  await new Promise((resolve) => setTimeout(resolve, 1_500));
  expect(await notice.count()).toBe(1);

  // The notice is glass that blurs what lies behind it.
  expect(await notice.evaluate((el) => getComputedStyle(el).backdropFilter)).toBe('blur(10px) saturate(1.4)');

  const [timer] = await Promise.all([
    main.page.waitForEvent('popup', WAIT),
    notice.getByRole('link', { name: 'Open Orvix Timer' }).click(),
  ]);
  expect(new URL(timer.url()).search).toBe('?widget=timer');
  await expect.poll(() => notice.count(), WAIT).toBe(0);
});
