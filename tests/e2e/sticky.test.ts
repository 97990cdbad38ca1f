// A sticky note as the browser host shows it: a browser window of its own, kept in step with the
// notes the main window saves, saved when it closes, closed when its note is deleted.
import { expect, test } from 'vitest';
import { AppPage, useBrowser } from './support/browser';
import { useProgram, type Program } from './support/program';
import { expectReadableLooks, renderedLooks, TASKS_AND_TABLE } from './support/rendered';

const program = useProgram();
const browser = useBrowser();
const WAIT = { timeout: 30_000 };

interface Note {
  id: string;
  title: string;
  body: string;
  workspace_id: string;
}

async function value<T>(p: Program, cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const reply = await p.invoke(cmd, args);
  expect(reply.ok, `${cmd}: ${String(reply.error)}`).toBe(true);
  return reply.value as T;
}

async function openSticky(p: Program, title: string, body: string) {
  const main = await AppPage.open(browser(), p, () =>
    window.localStorage.setItem('orvix.tutorial.seen.v1', '1'),
  );
  await main.startupAnswered();
  const note = await value<Note>(p, 'note_save', { args: { title, body } });
  const sticky = await main.windowOpened(() => value(p, 'open_sticky', { noteId: note.id }));
  await expect.poll(() => sticky.page.getByLabel('Sticky note title').inputValue(), WAIT).toBe(title);
  return { main, note, sticky };
}

test('an edit in the sticky note reaches the notes, and a save of the main window reaches it', async () => {
  const p = program();
  const { note, sticky } = await openSticky(p, 'Plan', '# Hello');
  expect(await sticky.page.getByRole('heading', { name: 'Hello' }).count()).toBe(1);

  await sticky.page.getByTitle('Double-click to edit').dblclick();
  const text = sticky.page.getByPlaceholder('Start typing… Markdown supported, autosaves as you go.');
  await text.press('End');
  await text.pressSequentially(' world');
  await expect.poll(async () => (await value<Note>(p, 'note_get', { id: note.id })).body, WAIT).toBe(
    '# Hello world',
  );
  const label = `sticky-${note.id.replace(/-/g, '_')}`;
  await expect.poll(() => sticky.emitted('note:saved').at(-1)?.payload, WAIT).toEqual({ id: note.id, src: label });

  // The notes panel saves and says so: the sticky note takes the new text in.
  await value(p, 'note_save', { args: { id: note.id, title: 'Plan B', body: '# Changed', workspace_id: note.workspace_id } });
  expect((await p.op('event.emit', { event: 'note:saved', payload: { id: note.id, src: 'main' } })).ok).toBe(true);
  await expect.poll(() => sticky.page.getByLabel('Sticky note title').inputValue(), WAIT).toBe('Plan B');
  await sticky.page.getByTitle('Switch to preview').click();
  await sticky.page.getByRole('heading', { name: 'Changed' }).waitFor(WAIT);
});

test('closing saves the pending edit first; deleting the note closes the window', async () => {
  const p = program();
  const { main, note, sticky } = await openSticky(p, 'Draft', 'text');

  // Typed, and "×" at once: the edit is saved before the window goes.
  const title = sticky.page.getByLabel('Sticky note title');
  await title.press('End');
  await title.pressSequentially(' v2');
  const closed = sticky.page.waitForEvent('close', WAIT);
  await sticky.page.getByTitle('Close').click();
  await closed;
  expect((await value<Note>(p, 'note_get', { id: note.id })).title).toBe('Draft v2');

  // Opened again, then the note is deleted elsewhere: its window closes.
  const again = await main.windowOpened(() => value(p, 'open_sticky', { noteId: note.id }));
  await expect.poll(() => again.page.getByLabel('Sticky note title').inputValue(), WAIT).toBe('Draft v2');
  const gone = again.page.waitForEvent('close', WAIT);
  await value(p, 'note_delete', { id: note.id });
  await gone;
  expect(await value<Note | null>(p, 'note_get', { id: note.id })).toBeNull();
});

test('a task list and a table read as what they hold in the sticky note, in both themes', async () => {
  const { sticky } = await openSticky(program(), 'Looks', TASKS_AND_TABLE);
  await sticky.page.locator('.prose-sticky td').first().waitFor(WAIT);
  for (const theme of ['dark', 'light'] as const) {
    expectReadableLooks(await renderedLooks(sticky.page, '.prose-sticky', theme));
  }
});

test("a long address or word in a sticky note's preview wraps inside the window", async () => {
  const p = program();
  const url = 'https://example.org/a/very/long/path/that/goes/on/and/on/without/a/single/break/index.html';
  const word = 'Pneumonoultramicroscopicsilicovolcanoconiosisandthensomemorelettersthatneverend';
  const { sticky } = await openSticky(p, 'Links', `See ${url} for it.\n\n${word}`);
  await sticky.page.getByRole('link').waitFor(WAIT);
  const past = await sticky.page.evaluate(() => {
    const found: string[] = [];
    const width = document.documentElement.clientWidth;
    if (document.documentElement.scrollWidth > width) found.push('the page scrolls sideways');
    for (const el of document.querySelectorAll<HTMLElement>('body *')) {
      const scrolls = ['auto', 'scroll'].includes(getComputedStyle(el).overflowX);
      if (scrolls && el.scrollWidth > el.clientWidth + 1 && !el.closest('pre, table')) found.push(`${el.tagName} scrolls sideways`);
    }
    for (const el of document.querySelectorAll('.prose-sticky p, .prose-sticky a')) {
      if ([...el.getClientRects()].some((r) => r.right > width + 0.5)) found.push(`${el.tagName} runs past the window`);
    }
    return found;
  });
  expect(past).toEqual([]);
});
