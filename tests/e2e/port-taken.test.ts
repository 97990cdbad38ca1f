// Another account takes the program's fixed port (ORVIX_WEB_PORT) the moment it is free, answers
// every request with 200 and a page that posts the tab's session storage back, and records what
// reaches it. An open tab shows it nothing that grants access and loads none of its pages; a data
// reset never lets the port go, so the tab comes back to the program with the same token.
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, expect, test } from 'vitest';
import { openTourSeen, useBrowser } from './support/browser';
import { openInFirefox, useFirefox } from './support/firefox';
import { Program } from './support/program';
import { takePortWhenFree, type PortTaker } from './support/port-taker';

const browser = useBrowser();
const firefox = useFirefox();
const WAIT = { timeout: 60_000 };
const NOT_ANSWERING = 'Orvix is not answering';

function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address() as { port: number };
      probe.close(() => resolve(port));
    });
  });
}

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

// Everything started here goes when the test ends, whatever happened.
const cleanups: (() => Promise<unknown>)[] = [];
afterEach(async () => {
  for (const cleanup of cleanups.splice(0).reverse()) await cleanup().catch(() => {});
});

// The program on `port`, in directories of its own or in `root` (left to the caller).
async function startOn(port: number, root?: string): Promise<Program> {
  const program = await Program.start({ env: { ORVIX_WEB_PORT: String(port) }, root });
  // A program the test stopped already only has its directories removed.
  cleanups.push(() => program.stop());
  return program;
}

function taker(port: number): PortTaker {
  const t = takePortWhenFree(port);
  cleanups.push(() => t.stop());
  return t;
}

// What the taker got that a page of the program sent, beyond the questions that grant nothing.
function checkSeen(t: PortTaker, token: string): void {
  expect(JSON.stringify(t.seen), 'the token reached the other server').not.toContain(token);
  for (const request of t.seen) {
    expect(request.upgrade, JSON.stringify(request)).toBeUndefined();
    expect(request.method, JSON.stringify(request)).toBe('GET');
    expect(request.url, JSON.stringify(request)).toMatch(/^\/ipc\/proof\?challenge=[0-9a-f]{64}$/);
    expect(request.headers.authorization, JSON.stringify(request)).toBeUndefined();
    expect(request.headers.cookie, JSON.stringify(request)).toBeUndefined();
  }
  // A fresh challenge every time: an answer recorded once proves nothing later.
  const challenges = t.seen.map((r) => r.url);
  expect(new Set(challenges).size).toBe(challenges.length);
}

test('the program prints the address to open on a line of its own', async () => {
  const p = await startOn(await freePort());
  await expect.poll(() => p.printed().split('\n'), WAIT).toContain(p.pageUrl);
});

test('after an ordinary stop the tab shows the server that took the port nothing and loads none of its pages', async () => {
  const port = await freePort();
  const p = await startOn(port);
  const { token } = p.info;
  const app = await openTourSeen(browser(), p);
  await app.layoutShown();
  // The overlays the window loads once painted are in before the program goes.
  await app.page.waitForFunction(
    () => performance.getEntriesByType('resource').some((entry) => entry.name.includes('DeferredOverlays')),
    null,
    WAIT,
  );
  await app.page.waitForLoadState('networkidle');
  const origin = new URL(app.page.url()).origin;
  const loads: string[] = [];
  app.page.on('load', () => loads.push(app.page.url()));
  const t = taker(port);
  await sleep(300);
  expect(t.listening).toBe(false);

  await p.stop();
  await expect.poll(() => t.listening, WAIT).toBe(true);
  await app.page.getByRole('status').filter({ hasText: NOT_ANSWERING }).waitFor(WAIT);
  // The tab keeps asking, and is answered with 200 every time.
  await expect.poll(() => t.seen.length, WAIT).toBeGreaterThanOrEqual(4);
  checkSeen(t, token);
  expect(loads).toEqual([]);
  expect(new URL(app.page.url()).origin).toBe(origin);
  expect(await app.page.getByText('Another account answers here.').count()).toBe(0);
  expect(await app.page.getByRole('status').filter({ hasText: NOT_ANSWERING }).count()).toBe(1);
  // The code the window loads on demand came while it was let in: a pane still opens, and asks the
  // other server for nothing.
  await app.page.keyboard.press('Control+Comma');
  await app.page.getByRole('dialog', { name: 'Settings' }).waitFor(WAIT);

  // The program, started again while the port is taken, says so and ends with a failure.
  const failed = await Program.start({ env: { ORVIX_WEB_PORT: String(port) } }).then(
    async (unexpected) => {
      await unexpected.stop();
      return null;
    },
    (error: unknown) => String(error),
  );
  expect(failed).toMatch(/exit status (?!0\b)\d+/);
  expect(failed).toContain(`the web host cannot listen on 127.0.0.1:${port}`);
  checkSeen(t, token);
});

test('a data reset on a fixed port never lets the port go: the tab comes back to the program with the same token', async () => {
  const port = await freePort();
  const p = await startOn(port);
  const before = p.info;
  const app = await openTourSeen(browser(), p);
  await app.layoutShown();
  const t = taker(port);

  await app.page.keyboard.press('Control+,');
  const settings = app.page.getByRole('dialog', { name: 'Settings' });
  await settings.getByRole('tab', { name: 'Diagnostics' }).click();
  const reloaded = app.page.waitForEvent('load', WAIT);
  await settings.getByRole('button', { name: 'Reset all data…' }).click();
  await app.answerDialog('Reset');
  await reloaded;
  await app.startupAnswered();
  expect(new URL(app.page.url()).origin).toBe(`http://127.0.0.1:${port}`);

  await expect.poll(() => existsSync(p.hostFile), WAIT).toBe(true);
  const after = JSON.parse(readFileSync(p.hostFile, 'utf8'));
  expect({ port: after.port, token: after.token }).toEqual({ port: before.port, token: before.token });
  expect(await p.value('task_list')).toEqual([]);
  await sleep(300);
  expect(t.listening).toBe(false);
  expect(t.seen).toEqual([]);
  expect(app.pageErrors).toEqual([]);
});

test('in Firefox too the tab proves the server before it trusts it, and says when the program restarted', async () => {
  const port = await freePort();
  // Both runs keep their data in the same place, as a user's do.
  const root = mkdtempSync(join(tmpdir(), 'orvix-e2e-'));
  cleanups.push(async () => rmSync(root, { recursive: true, force: true }));
  let p = await startOn(port, root);
  const { token } = p.info;
  const page = await openInFirefox(firefox(), p, {
    init: () => window.localStorage.setItem('orvix.tutorial.seen.v1', '1'),
  });
  await page.waitForFunction(() => document.querySelector('[data-region="TimerStage"]') !== null, WAIT);
  const t = taker(port);
  await p.stop();
  await expect.poll(() => t.listening, WAIT).toBe(true);
  await expect.poll(() => t.seen.length, WAIT).toBeGreaterThanOrEqual(3);
  checkSeen(t, token);
  expect(await page.evaluate(() => document.body.innerText)).toContain(NOT_ANSWERING);
  expect(page.url()).toBe(`http://127.0.0.1:${port}/`);

  // The port given back, the program started again (a new token) proves that it is the
  // program: the tab says it was restarted.
  await t.stop();
  p = await startOn(port, root);
  expect(p.info.token).not.toBe(token);
  await page.waitForFunction(() => document.body.innerText.includes('Orvix was restarted'), WAIT);
});
