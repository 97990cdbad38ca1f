// The theme a page starts with comes from local storage, which outlives the page.
import { expect, test } from 'vitest';
import { AppPage, useBrowser } from './support/browser';
import { useProgram } from './support/program';

const program = useProgram();
const browser = useBrowser();

const KEY = 'orvix-theme';

function readStored(app: AppPage): Promise<string | null> {
  return app.page.evaluate((key) => window.localStorage.getItem(key), KEY);
}

// Stores `text` under the theme key, then loads the page again.
async function reloadWith(app: AppPage, text: string): Promise<void> {
  await app.page.evaluate(([key, value]) => window.localStorage.setItem(key, value), [KEY, text]);
  await app.page.reload();
  await app.layoutShown();
}

test('a stored light theme is the theme after a reload, and stays stored', async () => {
  const app = await AppPage.open(browser(), program());
  await app.layoutShown();
  expect(await app.theme()).toBe('dark');

  const stored = { state: { theme: 'light' }, version: 0 };
  await reloadWith(app, JSON.stringify(stored));
  expect(await app.theme()).toBe('light');
  expect(JSON.parse((await readStored(app)) ?? 'null')).toEqual(stored);
  expect(app.pageErrors).toEqual([]);
});

test.each([
  ['text that is not JSON', '{"state":{"theme":"light"'],
  ['a bare word', 'light'],
  ['JSON null', 'null'],
  ['an array', '[]'],
  ['no state', '{"theme":"light","version":0}'],
  ['a theme of another name', '{"state":{"theme":"sepia"},"version":0}'],
  ['a theme that is not text', '{"state":{"theme":["light"]},"version":0}'],
])('a malformed stored theme (%s) gives the dark theme', async (_, text) => {
  const app = await AppPage.open(browser(), program());
  await app.layoutShown();
  await reloadWith(app, text);
  expect(await app.theme()).toBe('dark');
  expect(app.pageErrors).toEqual([]);
});
