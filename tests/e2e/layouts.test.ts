// The main window at the sizes between a small window and a large screen: every control of the
// timer stage is drawn whole inside its card and its column, the stage lays its cards out in as
// many columns as fit instead of squeezing them, and neither the stage nor a note's preview
// scrolls sideways.
import { beforeAll, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import { AppPage, useBrowser } from './support/browser';
import { useProgram } from './support/program';

const program = useProgram();
const browser = useBrowser();

const SIZES = [
  [800, 600],
  [1024, 640],
  [1100, 700],
  [1366, 768],
] as const;

// The narrowest a card is drawn with its ring and its three buttons side by side.
const CARD_MIN_PX = 232;

const TIMERS = [
  ['25m Focus', 25],
  ['Write the quarterly report for the board', 50],
  ['5m Break', 5],
] as const;

const LONG_URL = 'https://example.org/a/very/long/path/that/goes/on/and/on/without/a/single/break/index.html';
const LONG_WORD = 'Pneumonoultramicroscopicsilicovolcanoconiosisandthensomemorelettersthatneverend';
const NOTE = `# Links\n\nSee ${LONG_URL} for it.\n\n${LONG_WORD}\n\n\`${LONG_WORD}\`\n`;

beforeAll(async () => {
  for (const [name, minutes] of TIMERS) {
    const made = await program().invoke('timer_create', { args: { name, duration_ms: minutes * 60_000 } });
    expect(made.ok).toBe(true);
    if (name !== '5m Break') await program().invoke('timer_start', { id: (made.value as { id: string }).id });
  }
  expect((await program().invoke('note_save', { args: { title: 'Links', body: NOTE } })).ok).toBe(true);
});

async function openAt(width: number, height: number): Promise<AppPage> {
  const app = await AppPage.open(browser(), program(), {
    viewport: { width, height },
    init: () => window.localStorage.setItem('orvix.tutorial.seen.v1', '1'),
  });
  await app.startupAnswered();
  return app;
}

// The controls under `selector` that are not drawn whole inside the box of their nearest `within`
// ancestor, or that reach past the sides of the selector's own box, by their names; and the boxes
// under the selector that scroll sideways (code blocks and tables may).
async function clipped(page: Page, selector: string, within: string): Promise<{ controls: string[]; sideways: string[] }> {
  return page.evaluate(
    ([selector, within]) => {
      const root = document.querySelector(selector)!;
      const across = (inner: DOMRect, outer: DOMRect) => inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5;
      const inside = (inner: DOMRect, outer: DOMRect) =>
        across(inner, outer) && inner.top >= outer.top - 0.5 && inner.bottom <= outer.bottom + 0.5;
      const edges = root.getBoundingClientRect();
      const controls: string[] = [];
      for (const control of root.querySelectorAll<HTMLElement>('button, input, h3, [role="img"]')) {
        const box = control.getBoundingClientRect();
        const own = control.closest(within);
        if (!across(box, edges) || (own && own !== control && !inside(box, own.getBoundingClientRect()))) {
          const name = control.getAttribute('aria-label') || control.textContent?.trim() || control.tagName;
          controls.push(`${name} at ${Math.round(box.left)}..${Math.round(box.right)}`);
        }
      }
      const sideways: string[] = [];
      for (const el of [root, ...root.querySelectorAll<HTMLElement>('*')]) {
        const scrolls = ['auto', 'scroll'].includes(getComputedStyle(el).overflowX);
        if (scrolls && el.scrollWidth > el.clientWidth + 1) {
          if (!el.closest('pre, table')) sideways.push(`${el.tagName}.${el.className} by ${el.scrollWidth - el.clientWidth}`);
        }
      }
      return { controls, sideways };
    },
    [selector, within] as const,
  );
}

test.each(SIZES)('at %i × %i the timer stage draws every control whole and never scrolls sideways', async (width, height) => {
  const app = await openAt(width, height);
  const stage = app.region('TimerStage');
  const cards = stage.getByRole('article');
  await expect.poll(() => cards.count()).toBe(TIMERS.length);

  expect(await clipped(app.page, '[data-region="TimerStage"]', 'article')).toEqual({ controls: [], sideways: [] });
  // The header's buttons stand clear of the title and its line.
  const title = (await stage.locator('header > div').first().boundingBox())!;
  for (const name of ['↗ Pop up', '+ New timer']) {
    const button = (await stage.getByRole('button', { name }).boundingBox())!;
    const apart =
      button.x >= title.x + title.width || button.y >= title.y + title.height || button.x + button.width <= title.x;
    expect(apart, `${name} over the title`).toBe(true);
  }
  // A short name is shown whole.
  const name = cards.filter({ hasText: '25m Focus' }).getByRole('heading');
  expect(await name.evaluate((h) => h.scrollWidth <= h.clientWidth)).toBe(true);

  // Cards are as wide as they need when there is room, side by side only when two fit.
  const boxes = await cards.evaluateAll((all) => all.map((card) => card.getBoundingClientRect().toJSON() as DOMRect));
  const columns = new Set(boxes.map((box) => Math.round(box.left))).size;
  const room = await stage.locator('.timer-grid').evaluate((grid) => grid.clientWidth);
  expect(columns).toBe(room >= 2 * CARD_MIN_PX + 12 ? 2 : 1);
  for (const box of boxes) expect(box.width).toBeGreaterThanOrEqual(Math.min(CARD_MIN_PX, room));

  // The form for a new timer fits as well.
  await stage.getByRole('button', { name: '+ New timer' }).click();
  await stage.getByRole('button', { name: 'Start', exact: true }).last().waitFor();
  await app.page.waitForTimeout(300);
  expect(await clipped(app.page, '[data-region="TimerStage"]', 'form, [role="group"], article')).toEqual({
    controls: [],
    sideways: [],
  });
});

test.each(SIZES)("at %i × %i a note's preview wraps a long address and a long word", async (width, height) => {
  const app = await openAt(width, height);
  const panel = app.region('NotesPanel');
  await panel.getByRole('navigation', { name: 'All notes' }).getByRole('button', { name: 'Links', exact: true }).click();
  await expect.poll(() => panel.getByLabel('Note body').inputValue()).toBe(NOTE);
  await panel.getByRole('button', { name: 'View' }).click();
  const preview = panel.getByTestId('note-preview');
  await preview.getByRole('link').waitFor();
  expect(await preview.evaluate((box) => box.scrollWidth - box.clientWidth)).toBeLessThanOrEqual(0);
  // Each line of text ends inside the preview.
  const past = await preview.evaluate((box) => {
    const edge = box.getBoundingClientRect().right;
    return [...box.querySelectorAll('p, a, code, h1')]
      .filter((el) => [...el.getClientRects()].some((r) => r.right > edge + 0.5))
      .map((el) => el.tagName);
  });
  expect(past).toEqual([]);
  expect(await clipped(app.page, '[data-region="NotesPanel"]', 'section')).toEqual({ controls: [], sideways: [] });
});
