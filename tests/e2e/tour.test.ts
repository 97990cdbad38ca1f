// The quick tour: it opens on the first start, walks by keys, buttons and dots, and once
// finished or skipped it stays closed across reloads.
import { expect, test } from 'vitest';
import { AppPage, useBrowser } from './support/browser';
import { useProgram } from './support/program';

const program = useProgram();
const browser = useBrowser();

const SEEN = 'orvix.tutorial.seen.v1';
const seen = (app: AppPage) => app.page.evaluate((key) => window.localStorage.getItem(key), SEEN);
const tour = (app: AppPage) => app.page.getByRole('dialog', { name: /./ }).filter({ hasText: 'Quick tour ·' });
const step = (app: AppPage) => tour(app).getByText(/^Quick tour · \d+ \/ 11$/).textContent();

test('opens on the first start; Next, Back, dots and Escape; Escape leaves it unseen', async () => {
  const app = await AppPage.open(browser(), program(), () =>
    window.localStorage.setItem('orvix.telemetry.consent', 'denied'),
  );
  await app.startupAnswered();
  await tour(app).waitFor({ state: 'visible' });
  expect(await step(app)).toBe('Quick tour · 1 / 11');
  expect(await tour(app).getByRole('heading', { name: 'Welcome to Orvix' }).count()).toBe(1);
  expect(await tour(app).getByRole('button', { name: 'Back' }).isDisabled()).toBe(true);

  await tour(app).getByRole('button', { name: 'Next →' }).click();
  expect(await step(app)).toBe('Quick tour · 2 / 11');
  // Enter on the focused "Next" moves one card, not two.
  await tour(app).getByRole('button', { name: 'Next →' }).focus();
  await app.page.keyboard.press('Enter');
  expect(await step(app)).toBe('Quick tour · 3 / 11');
  await tour(app).getByRole('button', { name: 'Back' }).click();
  await app.page.keyboard.press('ArrowLeft');
  expect(await step(app)).toBe('Quick tour · 1 / 11');
  await tour(app).getByRole('button', { name: 'Go to step 11' }).click();
  expect(await tour(app).getByRole('button', { name: 'Get started' }).count()).toBe(1);
  await tour(app).getByRole('button', { name: 'Go to step 5' }).click();
  expect(await tour(app).getByRole('heading', { name: 'Persistent notes' }).count()).toBe(1);

  await app.page.keyboard.press('Escape');
  await tour(app).waitFor({ state: 'detached' });
  expect(await seen(app)).toBeNull();

  await app.page.reload();
  await tour(app).waitFor({ state: 'visible' });
  expect(await step(app)).toBe('Quick tour · 1 / 11');
  expect(app.pageErrors).toEqual([]);
});

test('"Skip" and the last card mark it seen, and it stays closed after a reload', async () => {
  const app = await AppPage.open(browser(), program(), () =>
    window.localStorage.setItem('orvix.telemetry.consent', 'denied'),
  );
  await tour(app).waitFor({ state: 'visible' });
  await tour(app).getByRole('button', { name: 'Skip' }).click();
  await tour(app).waitFor({ state: 'detached' });
  expect(await seen(app)).toBe('1');
  await app.page.reload();
  await app.startupAnswered();
  await app.page.waitForTimeout(300);
  expect(await tour(app).count()).toBe(0);

  // Unmarked again it opens on the first card; walking to the end and Enter finishes it.
  await app.page.evaluate(() => window.localStorage.removeItem('orvix.tutorial.seen.v1'));
  await app.page.reload();
  await tour(app).waitFor({ state: 'visible' });
  for (let i = 0; i < 10; i++) await app.page.keyboard.press('ArrowRight');
  expect(await step(app)).toBe('Quick tour · 11 / 11');
  await app.page.keyboard.press('Enter');
  await tour(app).waitFor({ state: 'detached' });
  expect(await seen(app)).toBe('1');
});

test('over the open tour the palette has the keys; the tour takes them again once the palette is gone', async () => {
  const app = await AppPage.open(browser(), program(), () =>
    window.localStorage.setItem('orvix.telemetry.consent', 'denied'),
  );
  await app.startupAnswered();
  await tour(app).waitFor({ state: 'visible' });
  await app.page.keyboard.press('Control+K');
  const palette = app.page.getByRole('dialog', { name: 'Command palette' });
  const query = palette.getByRole('textbox', { name: 'Search actions' });
  // The query field takes the focus on the frame after the palette opens.
  await expect.poll(() => query.evaluate((el) => el === document.activeElement)).toBe(true);
  await app.page.keyboard.type('apperance');
  // The arrows move the caret in the query and the selection in the list, not the tour.
  for (let i = 0; i < 'rance'.length; i++) await app.page.keyboard.press('ArrowLeft');
  await app.page.keyboard.type('a');
  expect(await query.inputValue()).toBe('appearance');
  await app.page.keyboard.press('ArrowDown');
  const selected = palette.locator('[role="option"][aria-selected="true"]');
  expect(await selected.textContent()).toContain('Switch to light theme');
  expect(await step(app)).toBe('Quick tour · 1 / 11');

  // Enter runs the row and the tour stays on its card.
  await app.page.keyboard.press('Enter');
  await palette.waitFor({ state: 'detached' });
  await expect.poll(() => app.theme()).toBe('light');
  expect(await step(app)).toBe('Quick tour · 1 / 11');
  await app.page.keyboard.press('ArrowRight');
  expect(await step(app)).toBe('Quick tour · 2 / 11');
  expect(app.pageErrors).toEqual([]);
});
