// The main window's keyboard shortcuts, pressed as a user presses them.
import { expect, test } from 'vitest';
import { AppPage, openTourSeen, useBrowser } from './support/browser';
import { useProgram } from './support/program';

const program = useProgram();
const browser = useBrowser();

// The quick tour is seen: on a first start it opens a moment after the layout and takes the focus,
// which would land a key typed into a field of the test's somewhere else.
async function openMain(): Promise<AppPage> {
  const app = await openTourSeen(browser(), program());
  await app.layoutShown();
  return app;
}

function sheetOf(app: AppPage) {
  return app.page.getByRole('dialog', { name: 'Keyboard shortcuts' });
}

test('"?" opens the keyboard sheet; "?" again or Escape closes it', async () => {
  const app = await openMain();
  const sheet = sheetOf(app);
  expect(await sheet.count()).toBe(0);

  await app.page.keyboard.press('?');
  await sheet.waitFor({ state: 'visible' });
  expect(await sheet.getByRole('heading', { name: 'Keyboard shortcuts' }).count()).toBe(1);
  await app.page.keyboard.press('?');
  await sheet.waitFor({ state: 'detached' });

  await app.page.keyboard.press('?');
  await sheet.waitFor({ state: 'visible' });
  await app.page.keyboard.press('Escape');
  await sheet.waitFor({ state: 'detached' });
});

// Fields the page puts in the document for the test: what typing lands in, and how to read it.
test.each([
  ['a text input', 'input'],
  ['a text area', 'textarea'],
  ['an editable element', 'div'],
])('"?" typed into %s is text, not the shortcut', async (_, tag) => {
  const app = await openMain();
  await app.page.evaluate((name) => {
    const field = document.createElement(name);
    field.id = 'typing-probe';
    if (name === 'div') field.contentEditable = 'true';
    document.body.appendChild(field);
    field.focus();
  }, tag);

  await app.page.keyboard.type('a?b');
  const typed = await app.page.evaluate(() => {
    const field = document.getElementById('typing-probe') as HTMLInputElement | HTMLElement;
    return 'value' in field ? field.value : field.textContent;
  });
  expect(typed).toBe('a?b');

  // Had the typed "?" opened the sheet, this press would close it again.
  await app.page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
  await app.page.keyboard.press('?');
  await sheetOf(app).waitFor({ state: 'visible' });
});

test('Ctrl+K opens the command palette and closes it again', async () => {
  const app = await openMain();
  const palette = app.region('CommandPalette');
  expect(await palette.count()).toBe(0);
  await app.page.keyboard.press('Control+K');
  await palette.waitFor({ state: 'attached' });
  await app.page.keyboard.press('Control+K');
  await palette.waitFor({ state: 'detached' });
});
