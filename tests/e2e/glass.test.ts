// The glass of the overlays in Chromium: each one blurs what lies behind it, and the panels laid
// on the window's ground do not.
import { expect, test } from 'vitest';
import { openTourSeen, useBrowser, type AppPage } from './support/browser';
import { useProgram } from './support/program';

const program = useProgram();
const browser = useBrowser();

const GLASS = 'blur(10px) saturate(1.4)';

function backdrop(app: AppPage, selector: string): Promise<string> {
  return app.page.locator(selector).first().evaluate((el) => getComputedStyle(el).backdropFilter);
}

test('the palette, the keyboard sheet and a confirmation are glass that blurs; the ground panels are not', async () => {
  await program().value('habit_create', { args: { name: 'Read', kind: 'bool' } });
  const app = await openTourSeen(browser(), program());
  for (const region of ['CommandBar', 'Sidebar', 'NotesPanel']) {
    expect(await backdrop(app, `[data-region="${region}"]`), region).toBe('none');
  }

  await app.page.keyboard.press('Control+k');
  expect(await backdrop(app, '[role="dialog"][aria-label="Command palette"]')).toBe(GLASS);
  await app.page.keyboard.press('Escape');

  await app.page.keyboard.press('?');
  expect(await backdrop(app, '[role="dialog"][aria-label="Keyboard shortcuts"]')).toBe(GLASS);
  await app.page.keyboard.press('Escape');

  await app.page.keyboard.press('Control+h');
  await app.page.getByRole('dialog', { name: 'Habits' }).getByTitle('Delete habit').click();
  expect(await backdrop(app, '[role="alertdialog"]')).toBe(GLASS);
  expect(await app.answerDialog('Cancel')).toBe('Delete habit "Read" and all its history?');
});
