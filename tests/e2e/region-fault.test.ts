// A region that fails while rendering shows what went wrong in its own place; the rest of the
// window keeps working, and the region can be tried again.
import { expect, test } from 'vitest';
import { AppPage, MAIN_REGIONS, useBrowser } from './support/browser';
import { useProgram } from './support/program';

const program = useProgram();
const browser = useBrowser();

declare global {
  interface Window {
    __orvixRenderFault?: string[];
  }
}

const FAILING = 'NotesPanel';

test('a region that fails to render shows its error; the others and the page go on', async () => {
  const app = await AppPage.open(browser(), program(), () => {
    window.__orvixRenderFault = ['NotesPanel'];
    // The first-run tour would lie over the page and take the clicks.
    window.localStorage.setItem('orvix.tutorial.seen.v1', '1');
  });
  const panel = app.region(FAILING).getByRole('alert');
  await panel.waitFor({ state: 'visible' });
  for (const text of [`Something went wrong in ${FAILING}.`, `render fault: ${FAILING}`]) {
    expect(await panel.getByText(text, { exact: true }).count(), text).toBe(1);
  }
  for (const name of ['Try again', 'Reload window']) {
    expect(await panel.getByRole('button', { name }).count(), name).toBe(1);
  }

  await app.layoutShown();
  expect(await app.page.getByRole('alert').count()).toBe(1);
  for (const scope of MAIN_REGIONS.filter((s) => s !== FAILING)) {
    expect(await app.region(scope).getByRole('alert').count(), scope).toBe(0);
  }

  // The page still answers: the start-up went through, a shortcut works, the timers are polled.
  await app.startupAnswered();
  expect(await app.bootstrapFailures()).toEqual([]);
  const sheet = app.page.getByRole('dialog', { name: 'Keyboard shortcuts' });
  await app.page.keyboard.press('?');
  await sheet.waitFor({ state: 'visible' });
  await app.page.keyboard.press('Escape');
  await sheet.waitFor({ state: 'detached' });
  const ticks = app.answered('timer_tick').length;
  await expect
    .poll(() => app.answered('timer_tick').length, { timeout: 30_000 })
    .toBeGreaterThanOrEqual(ticks + 3);
  expect(app.answered('timer_tick').every((call) => call.reply?.ok)).toBe(true);

  // With the fault gone, "Try again" renders the region again.
  await app.page.evaluate(() => {
    window.__orvixRenderFault = [];
  });
  await panel.getByRole('button', { name: 'Try again' }).click();
  await panel.waitFor({ state: 'detached' });
  expect(await app.region(FAILING).count()).toBe(1);
  expect(await app.page.getByRole('alert').count()).toBe(0);
  expect(app.pageErrors).toEqual([]);
});
