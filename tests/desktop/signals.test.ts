// Ended by a signal a moment after the last key (a logout or a shutdown sends SIGTERM), the
// desktop window first saves the note being typed, as closing the window would, and the program
// exits with status 0.
import { rmSync } from 'node:fs';
import { afterEach, expect, test } from 'vitest';
import { DesktopProgram, inspect, onDesktop, rows, until } from './support/desktop';

// Points of the main window (1280 × 800, as the program opens it).
const NOTE_TITLE = [1040, 175] as const;
const NOTE_BODY = [1090, 420] as const;

const roots: string[] = [];
afterEach(() => {
  for (const root of roots.splice(0)) rmSync(root, { recursive: true, force: true });
});

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

test('SIGTERM right after typing into a note saves the last letters and ends with status 0', async () => {
  const root = DesktopProgram.newRoot();
  roots.push(root);
  await onDesktop('stop-signal', root, async (desktop, program) => {
    const main = await desktop.window('Orvix');
    // A title, typed until it is saved: the quick tour of a first start covers the window for a
    // moment, and a click then only closes it.
    for (let attempt = 1; ; attempt++) {
      await desktop.click(main, ...NOTE_TITLE);
      await desktop.key('ctrl+a');
      await desktop.type('Groceries');
      const titled = await until(
        'the title',
        async () => ((await rows(root, "SELECT 1 FROM notes WHERE title = 'Groceries'")).length > 0 ? true : null),
        10_000,
      ).catch(() => null);
      if (titled) break;
      if (attempt === 6) throw new Error('the title was not saved');
    }
    await desktop.click(main, ...NOTE_BODY);
    await sleep(500);
    await desktop.type('Milk and bread');
    // Well within the quarter of a second after which the note would save itself.
    await sleep(50);
    expect(await program.signal('SIGTERM')).toBe(0);
    expect(program.log()).toContain('stopping on a signal');
  });

  const p = await inspect(root);
  try {
    const [note] = await p.value<{ id: string }[]>('note_list');
    const saved = await p.value<{ title: string; body: string }>('note_get', { id: note.id });
    expect(saved).toEqual(expect.objectContaining({ title: 'Groceries', body: 'Milk and bread' }));
  } finally {
    await p.stop();
  }
});
