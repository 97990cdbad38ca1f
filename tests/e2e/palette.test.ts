// The command palette as a user drives it: typing, the keys, and running rows.
import { expect, test } from 'vitest';
import { AppPage, useBrowser } from './support/browser';
import { useModelServer } from './support/model-server';
import { useProgram } from './support/program';

const models = useModelServer();
const program = useProgram(() => ({ env: { ORVIX_OLLAMA_URL: models().url } }));
const browser = useBrowser();

async function openPalette(): Promise<AppPage> {
  const app = await AppPage.open(browser(), program(), () =>
    window.localStorage.setItem('orvix.tutorial.seen.v1', '1'),
  );
  await app.layoutShown();
  await app.startupAnswered();
  await app.page.keyboard.press('Control+K');
  await app.page.getByRole('dialog', { name: 'Command palette' }).waitFor();
  return app;
}

const palette = (app: AppPage) => app.page.getByRole('dialog', { name: 'Command palette' });
const selected = (app: AppPage) => palette(app).locator('[role="option"][aria-selected="true"]');

test('a preset row starts its timer', async () => {
  const app = await openPalette();
  await app.page.keyboard.type('25m');
  // "New task: "25m"" ranks first (its match comes one character earlier).
  expect(await selected(app).textContent()).toBe('+New task: "25m"');
  await app.page.keyboard.press('ArrowDown');
  expect(await selected(app).textContent()).toBe('+New timer · 25m Focus');
  await app.page.keyboard.press('Enter');
  await palette(app).waitFor({ state: 'detached' });
  await expect
    .poll(async () => {
      const timers = (await program().invoke('timer_list')).value as { name: string; status: string; duration_ms: number }[];
      return timers.map((t) => [t.name, t.status, t.duration_ms]);
    })
    .toEqual([['25m Focus', 'running', 1_500_000]]);
  expect(app.pageErrors).toEqual([]);
});

test('a question offers a task and an ask; the ask opens the Ask pane and sends it', async () => {
  models().chat = { pieces: ['Sure.'], delayMs: 20 };
  const app = await openPalette();
  await app.page.keyboard.type('?what next');
  const rows = palette(app).getByRole('option');
  expect((await rows.allTextContents()).slice(0, 2)).toEqual([
    '+New task: "?what next"',
    'Ask Orvix: "what next"stream a reply from your local LLM',
  ]);
  expect(await rows.nth(1).locator('svg').getAttribute('data-icon')).toBe('sparkle');
  await app.page.keyboard.press('ArrowDown');
  await app.page.keyboard.press('Enter');
  const pane = app.page.getByRole('dialog', { name: 'Ask Orvix' });
  await pane.getByTestId('ask-answer').getByText('Sure.').waitFor();
  expect(await palette(app).count()).toBe(0);
  const ask = app.answered('ai_ask')[0];
  expect((ask.args as { args: { prompt: string } }).args.prompt).toBe('what next');
});

test('the arrows stop at the ends, Tab wraps, Escape closes; no match says so', async () => {
  const app = await openPalette();
  const rows = palette(app).getByRole('option');
  const footer = palette(app).getByText(/^\d+ actions?$/);
  expect(await footer.textContent()).toBe(`${await rows.count()} actions`);

  await app.page.keyboard.type('theme');
  const count = await rows.count();
  expect(count).toBeGreaterThan(1);
  const first = await selected(app).textContent();
  await app.page.keyboard.press('ArrowUp');
  expect(await selected(app).textContent()).toBe(first);
  for (let i = 0; i < count + 2; i++) await app.page.keyboard.press('ArrowDown');
  expect(await selected(app).textContent()).toBe(await rows.last().textContent());
  await app.page.keyboard.press('Tab');
  expect(await selected(app).textContent()).toBe(first);
  // Tab kept the focus in the query field.
  await app.page.keyboard.type('x');
  expect(await palette(app).getByRole('textbox').inputValue()).toBe('themex');

  await palette(app).getByRole('textbox').fill('qqqqqq ');
  await palette(app).getByText('No matches. Press Esc to dismiss.').waitFor();
  expect(await footer.textContent()).toBe('0 actions');
  await app.page.keyboard.press('Enter');
  expect(await palette(app).count()).toBe(1);
  await app.page.keyboard.press('Escape');
  await palette(app).waitFor({ state: 'detached' });
});

test('"New task" creates the task in the active workspace', async () => {
  const active = (await program().invoke('workspace_active')).value as { id: string };
  const app = await openPalette();
  await app.page.keyboard.type('Buy stamps');
  await palette(app).getByRole('option', { name: /New task: "Buy stamps"/ }).click();
  await expect
    .poll(async () => {
      const tasks = (await program().invoke('task_list')).value as { title: string; workspace_id: string | null }[];
      return tasks.filter((t) => t.title === 'Buy stamps').map((t) => t.workspace_id);
    })
    .toEqual([active.id]);
  await expect.poll(() => app.emitted('task:changed').length).toBe(1);
});

test('a list scrolled by the wheel stays put while the timers refresh; the keys bring the selection back', async () => {
  await program().value('timer_create', { args: { name: 'Steep the tea', duration_ms: 600_000 } });
  const app = await openPalette();
  const list = palette(app).getByRole('listbox', { name: 'Actions' });
  const scrollTop = () => list.evaluate((el) => el.scrollTop);
  await palette(app).getByRole('option').first().hover();
  await app.page.mouse.wheel(0, 400);
  await expect.poll(scrollTop, { timeout: 10_000 }).toBeGreaterThan(100);
  const scrolled = await scrollTop();

  // Several timer refreshes later (each hands the palette new rows) the list is where it was.
  const ticks = app.answered('timer_tick').length;
  await expect.poll(() => app.answered('timer_tick').length, { timeout: 30_000 }).toBeGreaterThan(ticks + 3);
  await app.page.evaluate(() => new Promise<void>((resolve) => requestAnimationFrame(() => resolve())));
  expect(await scrollTop()).toBe(scrolled);

  // The first row is still the selected one: a key that moves the selection scrolls back to it.
  await app.page.keyboard.press('ArrowDown');
  await app.page.keyboard.press('ArrowUp');
  await expect.poll(scrollTop, { timeout: 10_000 }).toBeLessThan(scrolled);
  expect(await selected(app).textContent()).toBe(await palette(app).getByRole('option').first().textContent());
  await app.page.keyboard.press('Shift+Tab');
  expect(await selected(app).textContent()).toBe(await palette(app).getByRole('option').last().textContent());
  expect(app.pageErrors).toEqual([]);
});
