// The main window in Firefox ESR, which walks the focus its own way: every action of a task row is
// reached from the keyboard, with a ring around it.
import { expect, test } from 'vitest';
import { openInFirefox, useFirefox } from './support/firefox';
import { useProgram } from './support/program';
import { focusedStop, ROW_STOPS, twoTaskRows, walkRows } from './support/row-keys';

const program = useProgram();
const firefox = useFirefox();

test('Tab and Shift+Tab stop at every action of a task row, each drawn with a ring', async () => {
  await twoTaskRows(program());
  const page = await openInFirefox(firefox(), program(), {
    init: () => window.localStorage.setItem('orvix.tutorial.seen.v1', '1'),
  });
  const field = await page.waitForSelector('[data-region="Sidebar"] input[aria-label="New task"]');
  await page.waitForFunction(() => document.querySelector('[aria-label="Open tasks"]')?.textContent?.includes('Alpha'));
  await field!.click();

  const { up, down } = await walkRows(
    async (back) => {
      if (back) await page.keyboard.down('Shift');
      await page.keyboard.press('Tab');
      if (back) await page.keyboard.up('Shift');
    },
    () => page.evaluate(focusedStop),
  );
  const shown = ROW_STOPS.map((name) => ({ name, ring: true, opacity: 1 }));
  // The add field was clicked: it has the focus without a ring.
  expect(up.slice(0, -1)).toEqual(shown.slice(0, -1));
  expect(down).toEqual(shown);
});
