// A pinned widget or sticky note in the desktop window keeps its pin when it is hidden with its
// "×" and popped up again: the window manager keeps it above the main window, its pin still shows
// pinned, and one click on the pin unpins the window itself.
import { rmSync } from 'node:fs';
import { afterEach, expect, test } from 'vitest';
import { DesktopProgram, onDesktop, rows, until, type Desktop, type Geometry } from './support/desktop';

// Points of the main window (1280 × 800, as the program opens it).
const MAIN = {
  tasksPopUp: [160, 155],
  habitsPopUp: [170, 288],
  noteTitle: [1040, 175],
  notePopUp: [1160, 86],
  emptyStage: [640, 500],
} as const;

const ABOVE = '_NET_WM_STATE_ABOVE';

interface Kind {
  name: string;
  title: string;
  // The header's pin and close buttons, each a 24-pixel square, and a spot of the body, in the
  // window's coordinates.
  pin: Geometry;
  close: Geometry;
  body: readonly [number, number];
  // Brings up the window from the main window (the first time and after it was hidden).
  popUp: (desktop: Desktop, main: string, root: string) => Promise<void>;
}

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));
const centre = (area: Geometry) => [area.x + area.width / 2, area.y + area.height / 2] as const;

// Whether two pictures of the same area look the same: at most a few pixels differ.
function alike(a: Buffer, b: Buffer): boolean {
  if (a.length !== b.length) return false;
  let differing = 0;
  for (let i = 0; i < a.length; i += 3) {
    if ([0, 1, 2].some((c) => Math.abs(a[i + c] - b[i + c]) > 24)) differing++;
  }
  return differing <= a.length / 3 / 50;
}

async function visibleWindow(desktop: Desktop, title: string): Promise<string | null> {
  return desktop.window(title, 1).catch(() => null);
}

// Types a title into the notes panel until the note is saved: the quick tour of a first start
// covers the window for a moment, and a click then only closes it.
async function writeNote(desktop: Desktop, main: string, root: string): Promise<void> {
  for (let attempt = 1; ; attempt++) {
    await desktop.click(main, ...MAIN.noteTitle);
    await desktop.key('ctrl+a');
    await desktop.type('Pinned note');
    const saved = await until(
      'the note',
      async () => ((await rows(root, "SELECT 1 FROM notes WHERE title = 'Pinned note'")).length > 0 ? true : null),
      10_000,
    ).catch(() => null);
    if (saved) return;
    if (attempt === 6) throw new Error('the note was not saved');
  }
}

const kinds: Kind[] = [
  {
    name: 'tasks widget',
    title: 'Orvix Tasks',
    pin: { x: 262, y: 6, width: 24, height: 24 },
    close: { x: 290, y: 6, width: 24, height: 24 },
    body: [160, 300],
    popUp: (desktop, main) => desktop.click(main, ...MAIN.tasksPopUp),
  },
  {
    name: 'habits widget',
    title: 'Orvix Habits',
    pin: { x: 262, y: 6, width: 24, height: 24 },
    close: { x: 290, y: 6, width: 24, height: 24 },
    body: [160, 300],
    popUp: (desktop, main) => desktop.click(main, ...MAIN.habitsPopUp),
  },
  {
    name: 'sticky note',
    title: 'Orvix Sticky',
    pin: { x: 300, y: 8, width: 24, height: 24 },
    close: { x: 330, y: 8, width: 24, height: 24 },
    body: [180, 300],
    popUp: async (desktop, main, root) => {
      if ((await rows(root, "SELECT 1 FROM notes WHERE title = 'Pinned note'")).length === 0) {
        await writeNote(desktop, main, root);
      }
      await desktop.click(main, ...MAIN.notePopUp);
    },
  },
];

const roots: string[] = [];
afterEach(() => {
  for (const root of roots.splice(0)) rmSync(root, { recursive: true, force: true });
});

test.each(kinds)('a pinned $name stays above the main window after "×" and "Pop up"', async (kind) => {
  const root = DesktopProgram.newRoot();
  roots.push(root);
  await onDesktop(`pin-${kind.title.split(' ')[1].toLowerCase()}`, root, async (desktop) => {
    const main = await desktop.window('Orvix');
    let window: string | null = null;
    for (let attempt = 1; !window; attempt++) {
      await kind.popUp(desktop, main, root);
      window = await until(kind.title, () => visibleWindow(desktop, kind.title), 15_000).catch(() => null);
      if (!window && attempt === 6) throw new Error(`the ${kind.name} did not open`);
    }
    const id = window;
    const pinned = async () => (await desktop.wmState(id)).includes(ABOVE);
    // The pin as it looks with the pointer elsewhere (resting on it, the button is highlighted).
    const pinLook = async () => {
      await desktop.x('xdotool', 'mousemove', '--window', id, String(kind.body[0]), String(kind.body[1]));
      await sleep(300);
      return desktop.pixels(id, kind.pin);
    };

    // Pinned (the page may still be loading for a moment after the window appears).
    for (let attempt = 1; !(await pinned()); attempt++) {
      if (attempt === 6) throw new Error(`the ${kind.name} was not pinned`);
      await desktop.click(id, ...centre(kind.pin));
      await until('the window above', async () => ((await pinned()) ? true : null), 5_000).catch(() => null);
    }
    const pinnedLook = await pinLook();

    // Hidden with its "×", and brought back from the main window.
    await desktop.click(id, ...centre(kind.close));
    await until('the window hidden', async () => ((await visibleWindow(desktop, kind.title)) === null ? true : null));
    await kind.popUp(desktop, main, root);
    const again = await desktop.window(kind.title);
    expect(again).toBe(id);

    // Still above others: after the main window takes the keyboard, the small window stays over
    // it, and its pin says so.
    expect(await desktop.wmState(id)).toContain(ABOVE);
    await desktop.click(main, ...MAIN.emptyStage);
    await desktop.untilActive('the main window to have the keyboard', 'Orvix');
    await sleep(300);
    expect(await desktop.stackedAbove(id, main)).toBe(true);
    expect(alike(await pinLook(), pinnedLook)).toBe(true);

    // One click on the pin unpins the window, the next pins it again.
    await desktop.click(id, ...centre(kind.pin));
    await until('the window unpinned', async () => ((await pinned()) ? null : true));
    expect(alike(await pinLook(), pinnedLook)).toBe(false);
    await desktop.click(id, ...centre(kind.pin));
    await until('the window pinned again', async () => ((await pinned()) ? true : null));
    expect(alike(await pinLook(), pinnedLook)).toBe(true);
  });
});
