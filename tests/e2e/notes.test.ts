// The notes panel: a note typed in the panel is saved once after the pause, outlives a restart, is
// found by its words and by its meaning, pops out and is deleted after confirming; a hostile note
// renders harmlessly and its links never move the main window.
import { expect, test } from 'vitest';
import { AppPage, useBrowser } from './support/browser';
import { useModelServer } from './support/model-server';
import { useProgram } from './support/program';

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
    init: () => {
      window.localStorage.setItem('orvix.tutorial.seen.v1', '1');
    },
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

  const questions: string[] = [];
  app.page.on('dialog', (dialog) => {
    questions.push(dialog.message());
    void dialog.accept();
  });
  const row = panel.getByRole('navigation', { name: 'All notes' }).getByRole('listitem').filter({ hasText: 'Groceries' });
  await row.hover();
  await row.getByRole('button', { name: 'Delete note Groceries' }).click();
  await expect.poll(noteList).toEqual([]);
  expect(questions).toEqual(['Delete "Groceries"? This cannot be undone.']);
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

// Notes may hold anything pasted into them.
const HOSTILE = [
  '# Hostile',
  '',
  '<script>window.__pwned = 1</script>',
  '',
  '<img src="x" onerror="window.__pwned = 2">',
  '',
  '<style>body { display: none }</style>',
  '',
  '<p style="position:fixed;inset:0;background:red">cover</p>',
  '',
  '<form action="/ipc/invoke" method="post"><input type="text" name="q"><button>Go</button></form>',
  '',
  '<iframe src="index.html"></iframe><object data="x"></object><embed src="x">',
  '',
  '**<span onmouseover="window.__pwned = 3" style="color:red">nested</span>**',
  '',
  '- [x] done',
  '',
  '[js link](javascript:window.__pwned=4) [relative link](index.html?widget=tasks) [data link](data:text/html,hi) [web link](https://example.org/page)',
].join('\n');

test('a hostile note renders harmlessly, and its links leave the main window where it was', async () => {
  const saved = await program().invoke('note_save', { args: { title: 'Hostile', body: HOSTILE } });
  expect(saved.ok).toBe(true);
  const app = await openMain();
  const panel = app.region('NotesPanel');
  await panel.getByRole('navigation', { name: 'All notes' }).getByRole('button', { name: 'Hostile', exact: true }).click();
  await expect.poll(() => panel.getByLabel('Note body').inputValue()).toBe(HOSTILE);
  await panel.getByRole('button', { name: 'View' }).click();
  const preview = panel.locator('.prose-orvix');
  await preview.getByRole('heading', { name: 'Hostile' }).waitFor();

  expect(await preview.locator('script, style, form, iframe, object, embed, button, [style], [onerror], [onmouseover]').count()).toBe(0);
  expect(await preview.locator('input').evaluateAll((boxes) => boxes.map((b) => [(b as HTMLInputElement).type, (b as HTMLInputElement).disabled]))).toEqual([
    ['checkbox', true],
  ]);
  await preview.getByText('nested').hover();
  expect(await app.page.evaluate(() => window.__pwned)).toBeUndefined();
  expect(await app.page.evaluate(() => getComputedStyle(document.body).display)).not.toBe('none');

  const home = app.page.url();
  for (const name of ['js link', 'relative link', 'data link']) {
    // A link whose address was removed is no link any more, but it is still there to click.
    await preview.locator('a', { hasText: name }).click();
    await app.page.waitForTimeout(200);
    expect(app.page.url(), name).toBe(home);
  }
  const popup = app.context.waitForEvent('page');
  await preview.getByRole('link', { name: 'web link' }).click();
  const opened = await popup;
  // A tab of its own, with no hold on this page (the harness keeps it off the network).
  await expect.poll(() => app.refused).toContain('https://example.org/page');
  expect(await opened.evaluate(() => window.opener)).toBeNull();
  await app.page.waitForTimeout(200);
  expect(app.page.url()).toBe(home);
  expect(await app.page.evaluate(() => window.__pwned)).toBeUndefined();
  expect(app.pageErrors).toEqual([]);
  await program().invoke('note_delete', { id: (saved.value as { id: string }).id });
});
