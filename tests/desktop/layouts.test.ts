// The timer stage of the desktop window at the window sizes between the smallest and a large
// screen: each card is drawn at least as wide as its ring and buttons need, two side by side only
// where both fit, and a card's buttons lie inside it and answer a click where they are drawn.
// Cards and buttons are found by their colours on the screen.
import { rmSync } from 'node:fs';
import { afterEach, expect, test } from 'vitest';
import { DesktopProgram, inspect, onDesktop, rows, until, type Desktop, type Geometry } from './support/desktop';

type Rgb = readonly [number, number, number];

// Two idle timers, each with a top border of a colour found nowhere else on the stage; an idle
// timer's ring draws no arc. Sorted by name, "Cyan" comes first.
const TIMERS = [
  { name: 'Cyan', color: '#20d0ff', rgb: [0x20, 0xd0, 0xff] as Rgb },
  { name: 'Pink', color: '#ff40c0', rgb: [0xff, 0x40, 0xc0] as Rgb },
];
// A card's primary button ("Start") is filled with the accent colour of the dark theme.
const ACCENT: Rgb = [124, 156, 255];

// The narrowest card with its ring and its three buttons side by side, and what the rounded
// corners take off its top border.
const CARD_MIN_PX = 232;
const CORNERS_PX = 12;

// The main layout: the command bar, the sidebar (240 px) and the notes panel (360 px) with
// 12 px gaps and side padding, and the timeline under the three columns.
const BAR_PX = 48;
const FOOTER_PX = 80;
const stageArea = (size: Geometry): Geometry => ({
  x: 12 + 240 + 12,
  y: BAR_PX,
  width: size.width - 2 * (12 + 12) - 240 - 360,
  height: size.height - BAR_PX - FOOTER_PX,
});

// The stage's title (a click there does nothing), and where the pointer rests: on the command
// bar's logo, outside the stage.
const STAGE_TITLE = [300, 84] as const;
const REST = ['30', '24'] as const;

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

const roots: string[] = [];
afterEach(() => {
  for (const root of roots.splice(0)) rmSync(root, { recursive: true, force: true });
});

// The box (window coordinates) of the pixels of `area` within `tolerance` of `rgb`, or null.
function boxOf(pixels: Buffer, area: Geometry, rgb: Rgb, within: Geometry = area, tolerance = 12): Geometry | null {
  let left = Infinity;
  let top = Infinity;
  let right = -Infinity;
  let bottom = -Infinity;
  for (let y = Math.max(within.y, area.y); y < Math.min(within.y + within.height, area.y + area.height); y++) {
    for (let x = Math.max(within.x, area.x); x < Math.min(within.x + within.width, area.x + area.width); x++) {
      const at = ((y - area.y) * area.width + (x - area.x)) * 3;
      if (rgb.every((value, i) => Math.abs(pixels[at + i] - value) <= tolerance)) {
        left = Math.min(left, x);
        right = Math.max(right, x);
        top = Math.min(top, y);
        bottom = Math.max(bottom, y);
      }
    }
  }
  return left === Infinity ? null : { x: left, y: top, width: right - left + 1, height: bottom - top + 1 };
}

interface Card {
  border: Geometry;
  start: Geometry | null;
}

// Each timer's card, by its top border, and the accent button drawn in the card's own part of the
// stage (null while it is out of view).
async function cards(desktop: Desktop, main: string, size: Geometry): Promise<Card[] | null> {
  const area = stageArea(size);
  // In bands, each well within what one capture may print.
  const bands: Buffer[] = [];
  for (let y = area.y; y < area.y + area.height; y += 200) {
    bands.push(await desktop.pixels(main, { ...area, y, height: Math.min(200, area.y + area.height - y) }));
  }
  const pixels = Buffer.concat(bands);
  const borders = TIMERS.map((timer) => boxOf(pixels, area, timer.rgb));
  if (borders.some((border) => border === null || border.height > 12)) return null;
  const [a, b] = borders as Geometry[];
  const sideBySide = Math.abs(a.y - b.y) <= 2;
  return [a, b].map((border, i) => {
    const other = i === 0 ? b : a;
    // Its column down to the next card's top (or the stage's end).
    const part: Geometry = sideBySide
      ? { x: border.x - CORNERS_PX, y: border.y, width: border.width + 2 * CORNERS_PX, height: area.height }
      : { x: area.x, y: border.y, width: area.width, height: (other.y > border.y ? other.y : area.y + area.height) - border.y };
    return { border, start: boxOf(pixels, area, ACCENT, part) };
  });
}

// Whether the consent card's accent button ("Share anonymous stats") is drawn at the foot of the
// window, right of its middle.
async function consentShown(desktop: Desktop, main: string, size: Geometry): Promise<boolean> {
  const area = { x: size.width / 2 + 60, y: size.height - 56, width: 180, height: 14 };
  const accent = boxOf(await desktop.pixels(main, area), area, ACCENT);
  return accent !== null && accent.width > 60;
}

test('the timer stage keeps its cards whole, one a row or two, as the desktop window is resized', async () => {
  const root = DesktopProgram.newRoot();
  roots.push(root);
  const before = await inspect(root);
  try {
    for (const timer of TIMERS) {
      await before.invoke('timer_create', { args: { name: timer.name, duration_ms: 25 * 60_000, color: timer.color } });
    }
  } finally {
    await before.stop();
  }

  await onDesktop('layouts', root, async (desktop, program) => {
    const main = await desktop.window('Orvix');
    await desktop.x('xdotool', 'windowactivate', '--sync', main);
    await desktop.x('xdotool', 'mousemove', '--window', main, ...REST);

    const seen: { width: number; columns: number }[] = [];
    for (const [width, height] of [
      [1100, 700],
      [1024, 640],
      [1366, 768],
    ]) {
      await desktop.x('xdotool', 'windowsize', '--sync', main, String(width), String(height));
      const size = await until(`the window at ${width} × ${height}`, async () => {
        const g = await desktop.geometry(main);
        return g.width === width && g.height === height ? g : null;
      });
      // Laid out again and painted: the cards as found twice running.
      let last = '';
      const [first, second] = await until(`the cards at ${width} × ${height}`, async () => {
        // The consent card of a first start covers the middle of the window's foot: "No thanks",
        // left of its accent button, puts it away.
        if (await consentShown(desktop, main, size)) {
          await desktop.click(main, size.width / 2 - 30, size.height - 49);
          await sleep(400);
          return null;
        }
        const now = await cards(desktop, main, size);
        // Escape closes the quick tour of a first start, which dims the window until then; a click
        // on the stage's title first gives the page the keyboard.
        if (now === null) {
          await desktop.click(main, STAGE_TITLE[0], STAGE_TITLE[1]);
          await desktop.key('Escape');
          await desktop.x('xdotool', 'mousemove', '--window', main, ...REST);
        }
        const text = JSON.stringify(now);
        const settled = now !== null && text === last;
        last = text;
        if (!settled) await sleep(400);
        return settled ? now : null;
      }, 90_000);
      const room = stageArea(size).width - 2 * 16;
      const sideBySide = Math.abs(first.border.y - second.border.y) <= 2;
      seen.push({ width, columns: sideBySide ? 2 : 1 });
      for (const [i, card] of [first, second].entries()) {
        const what = `${TIMERS[i].name} at ${width} × ${height}`;
        expect(card.border.width + CORNERS_PX, what).toBeGreaterThanOrEqual(Math.min(CARD_MIN_PX, room));
        if (sideBySide) continue;
        expect(card.border.x, what).toBe(first.border.x);
      }
      if (sideBySide) expect(first.border.x + first.border.width).toBeLessThan(second.border.x);
      else expect(second.border.y).toBeGreaterThan(first.border.y + 200);
      // The first card's "Start" lies inside it (the row of buttons is centred: its other end too).
      const start = first.start;
      expect(start, `"Start" of Cyan at ${width} × ${height}`).not.toBeNull();
      expect(start!.x).toBeGreaterThanOrEqual(first.border.x);
      expect(start!.x + start!.width).toBeLessThanOrEqual(first.border.x + first.border.width);
    }
    // Two cards a row fit only in the widest of these windows.
    expect(seen).toEqual([
      { width: 1100, columns: 1 },
      { width: 1024, columns: 1 },
      { width: 1366, columns: 2 },
    ]);

    // "Start" answers a click where it is drawn.
    const size = await desktop.geometry(main);
    const [cyan] = (await cards(desktop, main, size))!;
    const start = cyan.start!;
    await desktop.click(main, start.x + Math.floor(start.width / 2), start.y + Math.floor(start.height / 2));
    await until('Cyan started', async () => {
      const found = await rows(root, "SELECT 1 FROM events WHERE kind = 'timer.started'");
      return found.length > 0 ? true : null;
    });
    await program.close(desktop);
  });

  const after = await inspect(root);
  try {
    const timers = await after.value<{ name: string; status: string }[]>('timer_list');
    expect(timers.map((t) => [t.name, t.status])).toEqual([
      ['Cyan', 'running'],
      ['Pink', 'idle'],
    ]);
  } finally {
    await after.stop();
  }
});
