// The windows in Firefox ESR, which draws scroll bars and moves the focus its own way: the scroll
// bars take the theme's colours (a sticky note's those of its paper), and a confirmation holds the
// keyboard until it is answered.
import type { Page } from 'puppeteer-core';
import { expect, test } from 'vitest';
import { openInFirefox, useFirefox } from './support/firefox';
import { useProgram } from './support/program';

const program = useProgram();
const firefox = useFirefox();

const seen = (theme: string) =>
  new Function(
    `window.localStorage.setItem('orvix.tutorial.seen.v1', '1');` +
      `window.localStorage.setItem('orvix.telemetry.consent', 'denied');` +
      `window.localStorage.setItem('orvix-theme', '{"state":{"theme":"${theme}"},"version":0}');`,
  ) as () => void;

// The colour scheme of the page and the scroll bar colours (thumb, track) of an element.
function look(page: Page, selector: string): Promise<{ scheme: string; scrollbar: string }> {
  return page.$eval(selector, (el) => ({
    scheme: getComputedStyle(el).colorScheme,
    scrollbar: getComputedStyle(el).scrollbarColor,
  }));
}

test.each([
  ['dark', 'rgba(255, 255, 255, 0.14) rgba(0, 0, 0, 0)'],
  ['light', 'rgba(20, 30, 60, 0.24) rgba(0, 0, 0, 0)'],
])('the scroll bars of the %s theme are drawn in its colours, and a sticky note\'s as on paper', async (theme, scrollbar) => {
  const p = program();
  const note = await p.value<{ id: string }>('note_save', { args: { title: 'Long', body: 'line\n\n'.repeat(200) } });
  const page = await openInFirefox(firefox(), p, { init: seen(theme) });
  await page.waitForSelector('[data-region="Sidebar"]');
  expect(await look(page, '[data-region="Sidebar"] .overflow-y-auto')).toEqual({ scheme: theme, scrollbar });
  expect(await look(page, 'html')).toEqual({ scheme: theme, scrollbar });

  await page.goto(new URL(`index.html?sticky=${note.id}`, page.url()).href);
  await page.waitForSelector('input[aria-label="Sticky note title"]');
  expect(await look(page, '.paper-surface')).toEqual({ scheme: 'light', scrollbar: 'rgba(68, 52, 20, 0.28) rgba(0, 0, 0, 0)' });
});

test('a confirmation takes the focus, keeps Tab inside, and Escape cancels it alone', async () => {
  const p = program();
  await p.value('habit_create', { args: { name: 'Read', kind: 'bool' } });
  const page = await openInFirefox(firefox(), p, { init: seen('dark') });
  await page.waitForSelector('[data-region="Sidebar"]');
  await page.keyboard.down('Control');
  await page.keyboard.press('h');
  await page.keyboard.up('Control');
  const remove = await page.waitForSelector('[role="dialog"][aria-label="Habits"] [title="Delete habit"]');
  await remove!.click();
  await page.waitForSelector('[role="alertdialog"]');
  const focused = () =>
    page.evaluate(() => ({
      button: document.activeElement?.textContent ?? '',
      inDialog: document.querySelector('[role="alertdialog"]')?.contains(document.activeElement) ?? false,
    }));
  expect(await focused()).toEqual({ button: 'Delete', inDialog: true });
  const stops: string[] = [];
  for (const back of [false, false, true]) {
    if (back) await page.keyboard.down('Shift');
    await page.keyboard.press('Tab');
    if (back) await page.keyboard.up('Shift');
    const now = await focused();
    expect(now.inDialog).toBe(true);
    stops.push(now.button);
  }
  expect(stops).toEqual(['Cancel', 'Delete', 'Cancel']);

  await page.keyboard.press('Escape');
  await page.waitForSelector('[role="alertdialog"]', { hidden: true });
  expect(await page.$('[role="dialog"][aria-label="Habits"]')).not.toBeNull();
  expect((await p.value<{ name: string }[]>('habit_list')).map((h) => h.name)).toEqual(['Read']);
  // The focus is back on the delete button.
  expect(await page.evaluate(() => document.activeElement?.getAttribute('title'))).toBe('Delete habit');

  // Enter there asks again, and the press that asked, held down, does not answer.
  await page.keyboard.down('Enter');
  await page.waitForSelector('[role="alertdialog"]');
  await page.keyboard.down('Enter');
  await page.keyboard.up('Enter');
  expect(await focused()).toEqual({ button: 'Delete', inDialog: true });
  await page.keyboard.press('Escape');
  await page.waitForSelector('[role="alertdialog"]', { hidden: true });
  expect((await p.value<{ name: string }[]>('habit_list')).map((h) => h.name)).toEqual(['Read']);
});

test('the palette is glass that blurs what lies behind it; the panels on the ground are not', async () => {
  const page = await openInFirefox(firefox(), program(), { init: seen('light') });
  await page.waitForSelector('[data-region="Sidebar"]');
  const backdrop = (selector: string) => page.$eval(selector, (el) => getComputedStyle(el).backdropFilter);
  expect(await backdrop('[data-region="Sidebar"]')).toBe('none');
  await page.keyboard.down('Control');
  await page.keyboard.press('k');
  await page.keyboard.up('Control');
  await page.waitForSelector('[role="dialog"][aria-label="Command palette"]');
  expect(await backdrop('[role="dialog"][aria-label="Command palette"]')).toBe('blur(10px) saturate(1.4)');
});
