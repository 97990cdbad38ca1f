// The notes panel: a note typed in the panel is saved once after the pause, outlives a restart, is
// found by its words and by its meaning, pops out and is deleted after confirming; a hostile note
// renders harmlessly and its links never move the main window.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test } from 'vitest';
import { AppPage, useBrowser } from './support/browser';
import { pastFirstRun } from './support/first-run';
import { useModelServer } from './support/model-server';
import { repoRoot, useProgram } from './support/program';

const models = useModelServer();
const program = useProgram(() => ({ env: { ORVIX_OLLAMA_URL: models().url } }));
const browser = useBrowser();

declare global {
  interface Window {
    __pwned?: number;
  }
}

async function openMain(clockAt?: number): Promise<AppPage> {
  const app = await AppPage.open(browser(), program(), {
    init: pastFirstRun,
    clockAt,
  });
  await app.layoutShown();
  await app.startupAnswered();
  return app;
}

async function noteList(): Promise<{ id: string; title: string }[]> {
  return (await program().invoke('note_list')).value as { id: string; title: string }[];
}

test('a typed note is saved once, outlives a restart, is found by words and meaning, pops out and is deleted', async () => {
  models().synonyms = { fruit: 'apples' };
  // The page's clock stands still while typing, however slowly the keys arrive.
  let app = await openMain(Date.now());
  let panel = app.region('NotesPanel');
  await app.page.clock.pauseAt(Date.now() + 1_000);
  await panel.getByLabel('Note title').focus();
  await app.page.keyboard.type('Groceries');
  await app.page.keyboard.press('Tab');
  await app.page.keyboard.type('apples and pears');
  await app.page.clock.runFor(200);
  expect(app.calls.filter((c) => c.cmd === 'note_save')).toEqual([]);
  await app.page.clock.runFor(100);
  await panel.getByText(/^Saved · /).waitFor({ timeout: 10_000 });
  await app.page.clock.runFor(1_000);
  const saves = app.calls.filter((c) => c.cmd === 'note_save');
  expect(saves.map((c) => c.args)).toEqual([
    { args: expect.objectContaining({ title: 'Groceries', body: 'apples and pears' }) },
  ]);
  expect((saves[0].args as { args: Record<string, unknown> }).args).not.toHaveProperty('id');
  const [saved] = await noteList();
  expect(saved.title).toBe('Groceries');
  await expect
    .poll(() => app.emitted('note:saved'))
    .toEqual([{ event: 'note:saved', payload: { id: saved.id, src: 'main' } }]);

  await program().restart();
  app = await openMain();
  panel = app.region('NotesPanel');
  await expect.poll(() => panel.getByLabel('Note body').inputValue(), { timeout: 10_000 }).toBe('apples and pears');
  expect(await panel.getByLabel('Note title').inputValue()).toBe('Groceries');

  // By its words: the snippet highlights the match.
  const search = panel.getByPlaceholder('Search notes…');
  await search.fill('pears');
  const results = panel.getByRole('region', { name: 'Search results' });
  const hit = results.getByRole('button', { name: /Groceries/ });
  await hit.waitFor({ timeout: 10_000 });
  expect(await hit.locator('strong').allTextContents()).toEqual(['pears']);

  // By its meaning: no shared word, a similar embedding.
  await search.fill('fruit');
  await results.getByText('Similar by meaning').waitFor({ timeout: 10_000 });
  await results.getByRole('button', { name: /Groceries\s*similarity \d+%/ }).click();
  expect(await search.inputValue()).toBe('');

  await panel.getByRole('button', { name: 'Pop up' }).click();
  await expect.poll(() => app.calls.filter((c) => c.cmd === 'open_sticky').map((c) => c.args)).toEqual([
    { noteId: saved.id },
  ]);

  const row = panel.getByRole('navigation', { name: 'All notes' }).getByRole('listitem').filter({ hasText: 'Groceries' });
  await row.hover();
  await row.getByRole('button', { name: 'Delete note Groceries' }).click();
  expect(await app.answerDialog('Delete')).toBe('Delete "Groceries"? This cannot be undone.');
  await expect.poll(noteList).toEqual([]);
  expect(app.browserDialogs).toEqual([]);
  await expect.poll(() => panel.getByLabel('Note body').inputValue()).toBe('');
});

test('the words find a note at once while the model server is still working out the meaning', async () => {
  models().synonyms = { fruit: 'pears' };
  const workspace = (await program().invoke('workspace_active')).value as { id: string };
  for (const [title, body] of [
    ['Groceries', 'apples and pears'],
    ['Orchard', 'fruit trees'],
  ]) {
    await program().invoke('note_save', { args: { title, body, workspace_id: workspace.id } });
  }
  // Both notes have their embeddings before the server slows down.
  await expect
    .poll(async () => ((await program().invoke('note_semantic_search', { args: { query: 'pears' } })).value as unknown[]).length, {
      timeout: 10_000,
    })
    .toBe(2);
  models().holdEmbeddings = true;

  const app = await openMain();
  const panel = app.region('NotesPanel');
  await panel.getByPlaceholder('Search notes…').fill('pears');
  const results = panel.getByRole('region', { name: 'Search results' });
  await results.getByRole('button', { name: /Groceries/ }).waitFor({ timeout: 10_000 });
  await expect.poll(() => models().heldEmbeddings).toBe(1);
  expect(await results.getByText('Similar by meaning').count()).toBe(0);

  models().releaseEmbeddings();
  await results.getByRole('button', { name: /Orchard\s*similarity \d+%/ }).waitFor({ timeout: 10_000 });
  for (const note of await noteList()) await program().invoke('note_delete', { id: note.id });
});

// Notes may hold anything pasted into them: the table of hostile notes, shared with the unit
// tests of the renderer and with the desktop window's test.
interface HostileNote {
  name: string;
  note: string;
}
const hostile = (
  JSON.parse(readFileSync(join(repoRoot, 'tests/hostile-notes.json'), 'utf8')) as { notes: HostileNote[] }
).notes;
const HOSTILE = ['# Hostile', ...hostile.map((row) => row.note)].join('\n\n');

// Points across the window and the region each falls in (or the element, outside every region).
async function regionsAt(app: AppPage): Promise<string[]> {
  return app.page.evaluate(() => {
    const out: string[] = [];
    for (const x of [20, 320, 640, 960, 1260]) {
      for (const y of [20, 200, 400, 600, 780]) {
        const at = document.elementFromPoint(x, y);
        out.push(`${x},${y}: ${at?.closest('[data-region]')?.getAttribute('data-region') ?? at?.tagName ?? 'none'}`);
      }
    }
    return out;
  });
}

test('a hostile note covers nothing, and no click in it moves the window or opens more than web and mail addresses', async () => {
  const saved = await program().invoke('note_save', { args: { title: 'Hostile', body: HOSTILE } });
  expect(saved.ok).toBe(true);
  const app = await openMain();
  const panel = app.region('NotesPanel');
  await panel.getByRole('navigation', { name: 'All notes' }).getByRole('button', { name: 'Hostile', exact: true }).click();
  await expect.poll(() => panel.getByLabel('Note body').inputValue()).toBe(HOSTILE);
  const regions = await regionsAt(app);

  await panel.getByRole('button', { name: 'View' }).click();
  const preview = panel.getByTestId('note-preview');
  await preview.getByRole('heading', { name: 'Hostile' }).waitFor();
  expect(await regionsAt(app)).toEqual(regions);
  expect(await app.page.evaluate(() => getComputedStyle(document.body).display)).not.toBe('none');

  // Every rendered thing a click can reach, clicked where it is drawn.
  const home = app.page.url();
  const targets = await preview.locator('a, img, input, area, button, summary, label, video, audio, svg, [tabindex]').elementHandles();
  // The web addresses of the links clicked: these alone may go outside.
  const clicked: string[] = [];
  for (const target of targets) {
    await target.scrollIntoViewIfNeeded();
    const box = await target.boundingBox();
    if (!box || box.width === 0 || box.height === 0) continue;
    const href = await target.evaluate((e) => (e instanceof HTMLAnchorElement && e.hasAttribute('href') ? e.href : null));
    await app.page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    expect(app.page.url()).toBe(home);
    if (href) clicked.push(href);
  }
  const web = clicked.filter((url) => /^https?:/.test(url));
  expect(web).toContain('https://example.org/page');
  expect(clicked).toContain('mailto:mail@example.org');
  await expect.poll(() => web.filter((url) => !app.refused.includes(url))).toEqual([]);
  expect(app.refused.filter((url) => !web.includes(url))).toEqual([]);
  // The tabs the clicks opened show none of the program's pages.
  const origin = new URL(home).origin;
  const tabs = app.context.pages().filter((page) => page !== app.page);
  expect(tabs.length).toBeGreaterThan(0);
  expect(tabs.map((page) => page.url()).filter((url) => url.startsWith(origin))).toEqual([]);
  expect(app.page.url()).toBe(home);
  await preview.evaluate((box) => box.scrollTo(0, 0));
  expect(await regionsAt(app)).toEqual(regions);
  expect(await app.page.evaluate(() => window.__pwned)).toBeUndefined();
  expect(app.pageErrors).toEqual([]);
  await program().invoke('note_delete', { id: (saved.value as { id: string }).id });
});
