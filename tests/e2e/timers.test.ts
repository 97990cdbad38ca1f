// The timer stage: timers started from the stage or elsewhere run, count down, complete, and
// outlive a restart of the program with the wall clock.
import { expect, test } from 'vitest';
import { AppPage, useBrowser } from './support/browser';
import { useProgram, type Program } from './support/program';

const program = useProgram();
const browser = useBrowser();

interface NativeTimer {
  id: string;
  name: string;
  status: string;
  duration_ms: number;
  remaining_ms: number;
  started_at_ms: number | null;
}

async function openMain(): Promise<AppPage> {
  const app = await AppPage.open(browser(), program(), () => {
    window.localStorage.setItem('orvix.tutorial.seen.v1', '1');
  });
  await app.layoutShown();
  await app.startupAnswered();
  return app;
}

async function timers(p: Program = program()): Promise<NativeTimer[]> {
  const reply = await p.invoke('timer_list');
  expect(reply.ok).toBe(true);
  return reply.value as NativeTimer[];
}

async function deleteAll(): Promise<void> {
  for (const t of await timers()) await program().invoke('timer_delete', { id: t.id });
}

// "04:58" or "1:00:00" in seconds.
function seconds(text: string): number {
  return text
    .trim()
    .split(':')
    .map(Number)
    .reduce((total, part) => total * 60 + part, 0);
}

test('a preset runs and counts down; pause, resume, reset and delete act on it', async () => {
  await deleteAll();
  const app = await openMain();
  const stage = app.region('TimerStage');
  await stage.getByText('No active timers.').waitFor();
  await stage.getByRole('button', { name: '+ New timer' }).click();
  await stage.getByRole('button', { name: '5m Break' }).click();

  const card = stage.getByRole('article', { name: '5m Break' });
  await expect.poll(() => card.textContent(), { timeout: 10_000 }).toMatch(/running/i);
  const ring = card.getByRole('img');
  await expect.poll(async () => seconds((await ring.textContent()) ?? ''), { timeout: 10_000 }).toBeLessThan(299);
  expect((await timers()).map((t) => [t.name, t.status, t.duration_ms])).toEqual([['5m Break', 'running', 300_000]]);

  await card.getByRole('button', { name: 'Pause' }).click();
  await expect.poll(() => card.textContent()).toMatch(/paused/i);
  const held = await ring.textContent();
  await app.page.waitForTimeout(1_200);
  expect(await ring.textContent()).toBe(held);
  await card.getByRole('button', { name: 'Resume' }).click();
  await expect.poll(() => card.textContent()).toMatch(/running/i);
  await card.getByRole('button', { name: 'Reset' }).click();
  await expect.poll(() => ring.textContent()).toBe('05:00');
  expect((await timers())[0].status).toBe('idle');

  await card.getByRole('button', { name: 'Delete' }).click();
  await card.waitFor({ state: 'detached' });
  expect(await timers()).toEqual([]);
});

test('a short timer made through the command client completes, and "Start" runs it again', async () => {
  await deleteAll();
  const created = await program().invoke('timer_create', { args: { name: 'Blink', duration_ms: 1_500 } });
  const { id } = created.value as NativeTimer;
  await program().invoke('timer_start', { id });
  const app = await openMain();
  const card = app.region('TimerStage').getByRole('article', { name: 'Blink' });
  await expect.poll(() => card.textContent(), { timeout: 15_000 }).toMatch(/completed/i);
  // A timer that ran out reads as completed at once; once the tick has recorded it, its card
  // shows its full length again.
  await expect.poll(() => card.getByRole('img').textContent()).toBe('00:02');

  await card.getByRole('button', { name: 'Start' }).click();
  // The timer was completed before the click too: the start's answer is what tells it ran again.
  await expect.poll(() => app.calls.filter((c) => c.cmd === 'timer_start' && c.reply?.ok).length).toBe(1);
  expect(app.calls.filter((c) => c.cmd === 'timer_reset' || c.cmd === 'timer_start').map((c) => [c.cmd, c.args])).toEqual([
    ['timer_reset', { id }],
    ['timer_start', { id }],
  ]);
  // Running, or (on a slow machine) already run out again.
  expect((await timers()).find((t) => t.id === id)?.status).toMatch(/running|completed/);
});

test('a running timer outlives a restart with its remaining time following the wall clock', async () => {
  await deleteAll();
  const created = await program().invoke('timer_create', { args: { name: 'Long haul', duration_ms: 600_000 } });
  const { id } = created.value as NativeTimer;
  const started = (await program().invoke('timer_start', { id })).value as NativeTimer;
  const startedAt = started.started_at_ms ?? Date.now();

  await program().restart();
  await new Promise((resolve) => setTimeout(resolve, 1_500));
  const app = await openMain();
  const card = app.region('TimerStage').getByRole('article', { name: 'Long haul' });
  await expect.poll(() => card.textContent(), { timeout: 10_000 }).toMatch(/running/i);
  const shown = seconds((await card.getByRole('img').textContent()) ?? '');
  const expected = (600_000 - (Date.now() - startedAt)) / 1000;
  expect(Math.abs(shown - expected)).toBeLessThanOrEqual(2);
  const native = (await timers()).find((t) => t.id === id);
  expect(native?.status).toBe('running');
  expect(Math.abs((native?.remaining_ms ?? 0) / 1000 - (600_000 - (Date.now() - startedAt)) / 1000)).toBeLessThanOrEqual(2);
});
