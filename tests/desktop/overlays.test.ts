// The habits pane in the desktop window, used from the keyboard alone: it takes the focus as
// Ctrl+H opens it, Tab and Shift+Tab go round its own controls (never to the window behind it),
// and Escape gives the focus back to the field the user was typing in.
import { rmSync } from 'node:fs';
import { afterEach, expect, test } from 'vitest';
import { DesktopProgram, inspect, onDesktop, rows, until, type Desktop } from './support/desktop';

// The note's title field in the main window (1280 × 800, as the program opens it).
const NOTE_TITLE = [1040, 175] as const;

const roots: string[] = [];
afterEach(() => {
  for (const root of roots.splice(0)) rmSync(root, { recursive: true, force: true });
});

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

async function press(desktop: Desktop, ...keys: string[]): Promise<void> {
  for (const key of keys) {
    await desktop.key(key);
    await sleep(400);
  }
}

// Whether the quick tour is up: its card's accent "Next →" in the middle of the window's lower half.
const NEXT_AREA = { x: 640, y: 400, width: 300, height: 180 };
const ACCENT = [124, 156, 255] as const;
async function tourShown(desktop: Desktop, main: string): Promise<boolean> {
  const pixels = await desktop.pixels(main, NEXT_AREA);
  let accent = 0;
  for (let at = 0; at + 2 < pixels.length; at += 3) {
    if (ACCENT.every((value, i) => Math.abs(pixels[at + i] - value) <= 12)) accent += 1;
  }
  return accent > 200;
}

async function habitNamed(root: string, name: string): Promise<true | null> {
  const found = await rows(root, `SELECT 1 FROM events WHERE kind = 'habit.created' AND payload LIKE '%"${name}"%'`);
  return found.length > 0 ? true : null;
}

async function titled(root: string, title: string): Promise<true | null> {
  const found = await rows(root, `SELECT 1 FROM notes WHERE title = '${title}'`);
  return found.length > 0 ? true : null;
}

test('Ctrl+H opens a pane that holds the keyboard until Escape gives it back to the note', async () => {
  const root = DesktopProgram.newRoot();
  roots.push(root);
  await onDesktop('overlays-focus', root, async (desktop, program) => {
    const main = await desktop.window('Orvix');
    // The quick tour of a first start comes with the overlays the window loads once painted, on a
    // busy machine well after the window shows, and takes the keys: it is waited for and closed
    // first (Escape, after a click that gives the page the keyboard).
    await until('the quick tour', async () => ((await tourShown(desktop, main)) ? true : null), 60_000);
    await until('the quick tour closed', async () => {
      if (!(await tourShown(desktop, main))) return true;
      await desktop.click(main, ...NOTE_TITLE);
      await press(desktop, 'Escape');
      return null;
    });
    // A title typed until it is saved (a click may land on nothing while the page settles).
    for (let attempt = 1; ; attempt++) {
      await press(desktop, 'Escape');
      await desktop.click(main, ...NOTE_TITLE);
      await desktop.key('ctrl+a');
      await desktop.type('Focus plan');
      if (await until('the title', () => titled(root, 'Focus plan'), 10_000).catch(() => null)) break;
      if (attempt === 6) throw new Error('the title was not saved');
    }

    // The pane opens with no habit: Shift+Tab goes round to its last control, the empty list's
    // "+ Add your first habit", whose form takes the name.
    // The pane's code may still be on its way on a busy machine: the keys wait for it.
    await press(desktop, 'ctrl+h');
    await sleep(2500);
    await press(desktop, 'shift+Tab', 'Return');
    await desktop.type('Stretch');
    await press(desktop, 'Return');
    await until('the habit made from the pane', () => habitNamed(root, 'Stretch'), 15_000);

    // The form has gone with its field; Tab starts again at the pane's first control ("↗ pop
    // up"), and the next one is "+ New habit". The form goes once the page has the program's
    // answer, which on a busy machine comes well after the habit is stored.
    await sleep(2500);
    await press(desktop, 'Tab', 'Tab', 'Return');
    await desktop.type('Walk');
    await press(desktop, 'Return');
    await until('the second habit', () => habitNamed(root, 'Walk'), 15_000);

    // Escape closes the pane; what is typed next goes on in the note's title.
    await press(desktop, 'Escape');
    await desktop.type(' now');
    await until('the title typed on', () => titled(root, 'Focus plan now'), 15_000);
    await program.close(desktop);
  });

  const p = await inspect(root);
  try {
    expect((await p.value<{ name: string }[]>('habit_list')).map((h) => h.name)).toEqual(['Stretch', 'Walk']);
  } finally {
    await p.stop();
  }
});
