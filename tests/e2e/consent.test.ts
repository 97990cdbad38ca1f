// The usage-report question: asked once, and a report leaves only after "Share anonymous stats",
// with counts and versions and none of the user's texts. The service is routed inside the
// browser; nothing leaves this machine.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Route } from 'playwright-core';
import { expect, test } from 'vitest';
import { AppPage, useBrowser } from './support/browser';
import { repoRoot, useProgram } from './support/program';

const program = useProgram();
const browser = useBrowser();

const service: string = JSON.parse(readFileSync(join(repoRoot, 'config/app.json'), 'utf8')).usage_service;
const endpoint = `${service}/api/telemetry`;

const DAY = 86_400_000;
const banner = (app: AppPage) => app.page.getByRole('dialog', { name: 'Help improve Orvix?' });

// Counts what reaches the usage service and answers as it would (CORS allowed, 204).
async function routeService(app: AppPage) {
  const posts: { url: string; body: string; contentType: string | undefined }[] = [];
  let others = 0;
  await app.context.route(`${service}/**`, (route: Route) => {
    const request = route.request();
    if (request.method() === 'POST') {
      posts.push({ url: request.url(), body: request.postData() ?? '', contentType: request.headers()['content-type'] });
    } else {
      others += 1;
    }
    return route.fulfill({
      status: 204,
      headers: {
        'access-control-allow-origin': '*',
        'access-control-allow-methods': 'POST',
        'access-control-allow-headers': 'content-type',
      },
    });
  });
  return { posts, others: () => others };
}

async function openWithClock(): Promise<AppPage> {
  const app = await AppPage.open(browser(), program(), {
    init: () => window.localStorage.setItem('orvix.tutorial.seen.v1', '1'),
    clockAt: Date.now(),
  });
  await app.layoutShown();
  await app.startupAnswered();
  return app;
}

test('"No thanks" is remembered and nothing is ever sent', async () => {
  const app = await openWithClock();
  const service = await routeService(app);
  await app.page.clock.runFor(1600);
  await banner(app).waitFor({ state: 'visible' });
  await banner(app).getByRole('button', { name: 'No thanks' }).click();
  await banner(app).waitFor({ state: 'detached' });
  expect(await app.page.evaluate(() => window.localStorage.getItem('orvix.telemetry.consent'))).toBe('denied');

  // The first try at 30 s and the daily ones find no consent.
  await app.page.clock.fastForward(31_000);
  await app.page.clock.fastForward(DAY);
  await app.page.clock.fastForward(DAY);
  await app.page.reload();
  await app.startupAnswered();
  await app.page.clock.fastForward(31_000);
  expect(await banner(app).count()).toBe(0);
  expect(service.posts).toEqual([]);
  expect(service.others()).toBe(0);
});

test('"Share anonymous stats" sends one report of counts, none of the texts, and not again that week', async () => {
  for (const [cmd, args] of [
    ['note_save', { args: { title: 'Secret diary', body: 'my bank PIN is 1234' } }],
    ['task_create', { args: { title: 'Call the divorce lawyer' } }],
    ['habit_create', { args: { name: 'Quiet drinking', kind: 'bool' } }],
    ['timer_create', { args: { name: 'Hidden timer', duration_ms: 60_000 } }],
  ] as const) {
    expect((await program().invoke(cmd, args)).ok).toBe(true);
  }
  const app = await openWithClock();
  const service = await routeService(app);
  await app.page.clock.runFor(1600);
  await banner(app).getByRole('button', { name: 'Share anonymous stats' }).click();
  await expect.poll(() => service.posts.length, { timeout: 20_000 }).toBe(1);

  const [post] = service.posts;
  expect(post.url).toBe(endpoint);
  expect(post.contentType).toBe('application/json');
  const report = JSON.parse(post.body);
  expect(Object.keys(report).sort()).toEqual(['anonymousId', 'properties']);
  expect(Object.keys(report.properties).sort()).toEqual(
    [
      'app_version', 'os', 'locale', 'theme', 'n_workspaces', 'n_timers', 'n_notes', 'n_tasks',
      'n_habits', 'completed_timers_7d', 'completed_tasks_7d', 'focus_ms_7d',
    ].sort(),
  );
  expect(report.properties).toMatchObject({
    app_version: '0.1.11',
    os: 'linux',
    theme: 'dark',
    n_workspaces: 1,
    n_notes: 1,
    n_tasks: 1,
    n_habits: 1,
    n_timers: 1,
  });
  for (const text of ['Secret', 'diary', 'PIN', 'lawyer', 'drinking', 'Hidden', 'Default']) {
    expect(post.body).not.toContain(text);
  }
  await expect
    .poll(() => app.page.evaluate(() => window.localStorage.getItem('orvix.telemetry.lastSent')))
    .not.toBeNull();
  const stored = await app.page.evaluate(() => ({
    consent: window.localStorage.getItem('orvix.telemetry.consent'),
    anonId: window.localStorage.getItem('orvix.telemetry.anonId'),
  }));
  expect(stored).toEqual({ consent: 'granted', anonId: report.anonymousId });

  // The banner does not ask again, and the scheduled tries find the week not over.
  await app.page.reload();
  await app.startupAnswered();
  await app.page.clock.fastForward(31_000);
  await app.page.clock.fastForward(DAY);
  expect(await banner(app).count()).toBe(0);
  expect(service.posts).toHaveLength(1);
  expect(app.refused).toEqual([]);
});
