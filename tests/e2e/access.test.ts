// What the browser gives away of the program's access token, and to whom. Browsers do not keep
// apart the ports of 127.0.0.1: whatever the program stores in the browser for its address reaches
// every other local server the user's browser visits, whoever runs it.
import { createServer, type IncomingHttpHeaders } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { AppPage, openTourSeen, useBrowser } from './support/browser';
import { callWith, socketWith, useProgram } from './support/program';

const program = useProgram();
const browser = useBrowser();
const WAIT = { timeout: 30_000 };

interface Seen {
  url: string;
  headers: IncomingHttpHeaders;
}

// Another local server, run by anyone: it records every request that reaches it.
const other = { url: '', seen: [] as Seen[] };
const server = createServer((req, res) => {
  other.seen.push({ url: req.url ?? '', headers: req.headers });
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end('<!doctype html><title>Another server</title><p>Another local server.</p>');
});
beforeAll(async () => {
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  other.url = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});
afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));

function cookiesIn(seen: Seen[]): string[] {
  return seen.flatMap(({ headers }) =>
    (headers.cookie ?? '')
      .split(';')
      .map((pair) => pair.trim())
      .filter((pair) => pair !== ''),
  );
}

test('no other local server receives the token, and nothing the browser sends it opens the program', async () => {
  const p = program();
  const { port, token } = p.info;

  // The user opens the printed address, reloads, and opens the tasks widget from the palette.
  const app = await openTourSeen(browser(), p);
  await app.page.reload();
  await expect.poll(() => app.answered('workspace_list').length, WAIT).toBe(2);
  const widget = await app.windowOpened(async () => {
    await app.page.getByRole('button', { name: /Search, spawn timers/ }).click();
    await app.page.getByLabel('Search actions').fill('widget tasks');
    await app.page.getByRole('option', { name: /Pop up tasks widget/ }).click();
  });
  await widget.page.getByText('Nothing open. Type above to add a task.').waitFor(WAIT);
  expect(new URL(widget.page.url()).search).toBe('?widget=tasks');
  expect(new URL(widget.page.url()).hash).toBe('');

  // Then the browser goes to the other server: a tab the user types it into, and windows the
  // program's pages open there.
  const typed = await app.context.newPage();
  await typed.goto(`${other.url}/typed-by-the-user`);
  for (const [page, path] of [
    [app, '/opened-by-the-main-page'],
    [widget, '/opened-by-the-widget'],
  ] as const) {
    const opened = await page.windowOpened(() => page.page.evaluate((url) => void window.open(url), `${other.url}${path}`));
    await opened.page.waitForLoadState();
  }
  await expect
    .poll(() => other.seen.map((r) => r.url).filter((url) => url.startsWith('/opened') || url.startsWith('/typed')).sort(), WAIT)
    .toEqual(['/opened-by-the-main-page', '/opened-by-the-widget', '/typed-by-the-user']);

  const carrying = other.seen.filter((r) => JSON.stringify(r).includes(token));
  expect(carrying, JSON.stringify(other.seen, null, 1)).toEqual([]);

  // Whatever the browser did send, tried on the program as its own page or a tool would.
  for (const cookie of cookiesIn(other.seen)) {
    const value = cookie.slice(cookie.indexOf('=') + 1);
    expect((await callWith(port, { Cookie: cookie })).status, cookie).toBe(401);
    expect((await callWith(port, { Authorization: `Bearer ${value}` })).status, cookie).toBe(401);
    expect((await socketWith(port, { Cookie: cookie })).status, cookie).toBe(401);
    expect((await socketWith(port, { 'Sec-WebSocket-Protocol': `orvix, bearer.${value}` })).status, cookie).toBe(401);
  }
  // The same calls with the token itself get in, so the refusals above are the program's.
  expect(await callWith(port, { Authorization: `Bearer ${token}` })).toEqual({ status: 200 });
  expect(await socketWith(port, { 'Sec-WebSocket-Protocol': `orvix, bearer.${token}` })).toEqual({
    status: 101,
    protocol: 'orvix',
  });
});

test('a page opened without the token shows only where the way in is, and asks the program nothing', async () => {
  const p = program();
  const app = await AppPage.open(browser(), p);
  const origin = new URL(app.page.url()).origin;
  // Another tab of the same browser, at the program's address without the token, on a first run
  // (the tour not seen).
  const bare = await app.context.newPage();
  await bare.addInitScript(() => window.localStorage.clear());
  const asked: string[] = [];
  const said: string[] = [];
  bare.on('request', (request) => {
    if (new URL(request.url()).pathname.startsWith('/ipc/')) asked.push(request.url());
  });
  bare.on('websocket', (socket) => asked.push(socket.url()));
  bare.on('console', (message) => {
    if (message.type() === 'error' || message.type() === 'warning') said.push(message.text());
  });
  bare.on('pageerror', (error) => said.push(String(error)));
  await bare.goto(`${origin}/`);
  const notice = bare.getByRole('alert').filter({ hasText: 'This page has no access to Orvix' });
  await notice.waitFor(WAIT);
  expect(await notice.textContent()).toContain('Open that address (it ends in “?token=…”).');
  // Long enough for the polls a page with access makes every second.
  await bare.waitForTimeout(3_000);
  expect(await bare.locator('#root').innerText()).toBe(await notice.innerText());
  expect(await bare.getByRole('dialog').count()).toBe(0);
  expect(asked).toEqual([]);
  expect(said).toEqual([]);
});
