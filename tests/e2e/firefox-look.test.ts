// The windows in Firefox ESR, which draws scroll bars and moves the focus its own way: the scroll
// bars take the theme's colours (a sticky note's those of its paper), a confirmation holds the
// keyboard until it is answered, the glass of an overlay blurs, and Tab goes round an overlay's
// controls, its links among them.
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

test('Tab goes round the settings, links and buttons alike, and the focus goes back to the note', async () => {
  const page = await openInFirefox(firefox(), program(), { init: seen('dark') });
  const body = await page.waitForSelector('textarea[aria-label="Note body"]');
  await body!.click();
  await page.keyboard.down('Control');
  await page.keyboard.press(',');
  await page.keyboard.up('Control');
  await page.waitForSelector('[role="dialog"][aria-label="Settings"] [role="tab"]');
  const about = await page.waitForSelector('[role="tab"]::-p-text(About)');
  await about!.click();
  await page.waitForSelector('[role="dialog"][aria-label="Settings"] a');
  const where = () =>
    page.evaluate(() => {
      const el = document.activeElement as HTMLElement | null;
      return {
        inside: document.querySelector('[role="dialog"][aria-label="Settings"]')?.contains(el) ?? false,
        tag: el?.tagName ?? '',
        text: el?.getAttribute('aria-label') || el?.textContent?.trim() || '',
      };
    });
  const seenStops: { tag: string; text: string }[] = [];
  for (let i = 0; i < 16; i++) {
    await page.keyboard.press('Tab');
    const now = await where();
    expect(now.inside, `Tab ${i + 1}: ${now.tag} ${now.text}`).toBe(true);
    seenStops.push({ tag: now.tag, text: now.text });
  }
  // From the About tab on: its section's switch, button and links, then round again from the
  // first tab, the links included as Firefox's own Tab may leave them out.
  const names = seenStops.map((s) => s.text);
  const period = new Set(names).size;
  expect(names.slice(period)).toEqual(names.slice(0, names.length - period));
  expect(seenStops.filter((s) => s.tag === 'A').length).toBeGreaterThan(0);
  const first = names.indexOf('Orvix AI');
  expect(names.slice(first, first + 6)).toEqual(['Orvix AI', 'Timers', 'Audio', 'Focus', 'Diagnostics', 'About']);
  await page.keyboard.down('Shift');
  await page.keyboard.press('Tab');
  await page.keyboard.up('Shift');
  expect((await where()).text).toBe(names[names.length - 2]);

  await page.keyboard.press('Escape');
  await page.waitForSelector('[role="dialog"][aria-label="Settings"]', { hidden: true });
  await page.keyboard.type('typed on');
  expect(await page.$eval('textarea[aria-label="Note body"]', (el) => (el as HTMLTextAreaElement).value)).toContain('typed on');
});
