// Deleting a habit in the desktop window asks in the program's own dialog, above the habits pane:
// its "Delete" button deletes, Escape and "Cancel" leave the habit (and the pane) as they were,
// and Enter agrees.
import { rmSync } from 'node:fs';
import { afterEach, expect, test } from 'vitest';
import { DesktopProgram, inspect, onDesktop, rows, until, type Desktop } from './support/desktop';

// Points of the main window (1280 × 800, as the program opens it): the habits pane's first
// card's delete button, a spot of the pane away from the dialog, and the dialog's two buttons
// (the card is centred in the window).
const FIRST_DELETE = [1212, 117] as const;
const AWAY = [900, 650] as const;
const CANCEL = [716, 419] as const;
const DELETE = [794, 419] as const;

const roots: string[] = [];
afterEach(() => {
  for (const root of roots.splice(0)) rmSync(root, { recursive: true, force: true });
});

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

async function deleted(root: string): Promise<string[]> {
  const found = await rows<{ payload: string }>(root, "SELECT payload FROM events WHERE kind = 'habit.deleted' ORDER BY id");
  return found.map((row) => (JSON.parse(row.payload) as { id: string }).id);
}

// Presses the first card's delete button and moves the pointer on at once, beside the dialog:
// resting on the button brings up its tooltip, which takes the next key press for itself.
async function askToDelete(desktop: Desktop, main: string): Promise<void> {
  await desktop.click(main, ...FIRST_DELETE);
  await desktop.x('xdotool', 'mousemove', '--window', main, String(AWAY[0]), String(AWAY[1]));
  await sleep(1_000);
}

test('a habit is deleted from the program\'s own dialog; Escape and "Cancel" keep it', async () => {
  const root = DesktopProgram.newRoot();
  roots.push(root);
  const seed = await inspect(root);
  let read = '';
  let walk = '';
  try {
    read = (await seed.value<{ id: string }>('habit_create', { args: { name: 'Read', kind: 'bool' } })).id;
    walk = (await seed.value<{ id: string }>('habit_create', { args: { name: 'Walk', kind: 'bool' } })).id;
  } finally {
    await seed.stop();
  }

  await onDesktop('dialogs', root, async (desktop, program) => {
    const main = await desktop.window('Orvix');
    // The pane opened with Ctrl+H, and the first card's dialog answered with its "Delete" button.
    // Escape, each press closing the topmost overlay, first clears what may lie open: the quick
    // tour of a first start, or the pane and a dialog of an attempt made while the page loaded.
    for (let attempt = 1; ; attempt++) {
      for (let press = 0; press < 3; press++) {
        await desktop.key('Escape');
        await sleep(300);
      }
      await desktop.key('ctrl+h');
      await sleep(1_000);
      await askToDelete(desktop, main);
      await desktop.click(main, ...DELETE);
      const done = await until('the first habit to be deleted', async () => ((await deleted(root)).length > 0 ? true : null), 5_000).catch(
        () => null,
      );
      if (done) break;
      if (attempt === 6) throw new Error('the dialog never deleted the habit');
    }
    expect(await deleted(root)).toEqual([read]);

    // Escape cancels the dialog alone: the pane stays, and a press where "Delete" was finds
    // nothing there. (The pane lists its habits again after a deletion first.)
    await sleep(2_000);
    await askToDelete(desktop, main);
    await desktop.key('Escape');
    await sleep(800);
    await desktop.click(main, ...DELETE);
    await sleep(1_500);
    expect(await deleted(root)).toEqual([read]);

    await askToDelete(desktop, main);
    await desktop.click(main, ...CANCEL);
    await sleep(800);
    await desktop.click(main, ...DELETE);
    await sleep(1_500);
    expect(await deleted(root)).toEqual([read]);

    // Enter agrees.
    await askToDelete(desktop, main);
    await desktop.key('Return');
    await until('the second habit to be deleted', async () => ((await deleted(root)).length === 2 ? true : null));
    expect(await deleted(root)).toEqual([read, walk]);
    await program.close(desktop);
  });

  const p = await inspect(root);
  try {
    expect(await p.value<{ id: string }[]>('habit_list')).toEqual([]);
  } finally {
    await p.stop();
  }
});
