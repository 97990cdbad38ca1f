// The keyboard's way through the main window's overlays in Chromium: each takes the focus as it
// opens, Tab and Shift+Tab go round its own controls and never behind it, and once it closes the
// focus is back where the user was, so that typing goes on there.
import { expect, test } from 'vitest';
import { openTourSeen, useBrowser, type AppPage } from './support/browser';
import { useProgram } from './support/program';

const program = useProgram();
const browser = useBrowser();

// Where the focus is: inside the dialog named `name`, and the accessible text of the element.
function focusIn(app: AppPage, name: string) {
  return app.page.evaluate((label) => {
    const dialog = document.querySelector(`[role="dialog"][aria-label="${label}"]`);
    const el = document.activeElement as HTMLElement | null;
    return {
      inside: dialog !== null && dialog.contains(el),
      what: el?.getAttribute('aria-label') || el?.getAttribute('title') || el?.textContent?.trim() || el?.tagName || '',
    };
  }, name);
}

// A new note's body, holding the focus.
async function newNote(app: AppPage) {
  await app.page.getByRole('button', { name: '+ New', exact: true }).click();
  const body = app.page.getByLabel('Note body');
  await expect.poll(() => body.inputValue()).toBe('');
  await body.click();
  return body;
}

// Presses Tab (Shift+Tab with `back`) `times` times; what had the focus after each press.
async function tabs(app: AppPage, name: string, times: number, back = false): Promise<string[]> {
  const seen: string[] = [];
  for (let i = 0; i < times; i++) {
    await app.page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
    const now = await focusIn(app, name);
    expect(now.inside, `${back ? 'Shift+Tab' : 'Tab'} ${i + 1} left ${name} for ${now.what}`).toBe(true);
    seen.push(now.what);
  }
  return seen;
}

test.each([
  ['Control+h', 'Habits', 12],
  ['Control+,', 'Settings', 10],
])('%s opens a pane that holds the focus; Escape gives it back to the note', async (keys, name, stops) => {
  await program().value('habit_create', { args: { name: 'Stretch', kind: 'bool' } });
  const app = await openTourSeen(browser(), program());
  const body = await newNote(app);
  await body.pressSequentially('Plan');

  await app.page.keyboard.press(keys);
  const pane = app.page.getByRole('dialog', { name });
  await pane.waitFor();
  await expect.poll(async () => (await focusIn(app, name)).inside).toBe(true);
  // Once round and more: the first stop comes again after the last.
  const forward = await tabs(app, name, stops);
  expect(new Set(forward).size).toBeLessThan(forward.length);
  const backward = await tabs(app, name, 3, true);
  expect(backward[0]).toBe(forward[forward.length - 2]);

  await app.page.keyboard.press('Escape');
  await pane.waitFor({ state: 'detached' });
  await app.page.keyboard.type(' more');
  await expect.poll(() => body.inputValue()).toBe('Plan more');
});

test('the palette, the Ask pane and the focus popover give the focus back where it was', async () => {
  const app = await openTourSeen(browser(), program());
  const body = await newNote(app);

  await app.page.keyboard.press('Control+k');
  await app.page.getByRole('textbox', { name: 'Search actions' }).waitFor();
  expect(await tabs(app, 'Command palette', 2)).toEqual(['Search actions', 'Search actions']);
  await app.page.keyboard.press('Escape');
  await app.page.keyboard.type('a');

  // The Ask pane from the palette: closing it goes back past the palette, to the note.
  await app.page.keyboard.press('Control+k');
  await app.page.keyboard.type('Ask Orvix');
  await app.page.keyboard.press('Enter');
  await app.page.getByRole('dialog', { name: 'Ask Orvix' }).waitFor();
  await expect.poll(async () => (await focusIn(app, 'Ask Orvix')).what).toBe('Question');
  await tabs(app, 'Ask Orvix', 6);
  await app.page.keyboard.press('Escape');
  await app.page.getByRole('dialog', { name: 'Ask Orvix' }).waitFor({ state: 'detached' });
  await app.page.keyboard.type('b');

  const trigger = app.page.getByTitle('Sound, focus, widgets');
  await trigger.click();
  await app.page.getByRole('dialog', { name: 'Sound, focus, widgets' }).waitFor();
  const round = await tabs(app, 'Sound, focus, widgets', 12);
  expect(round).toContain('Pop up timer widget');
  await app.page.keyboard.press('Escape');
  await app.page.getByRole('dialog', { name: 'Sound, focus, widgets' }).waitFor({ state: 'detached' });
  expect(await trigger.evaluate((el) => el === document.activeElement)).toBe(true);
  expect(await body.inputValue()).toBe('ab');
});
