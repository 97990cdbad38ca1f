// A note of the longest kind (2 MB, the most a note may hold) in the desktop window: previewed,
// and edited again while the preview is still being built.
import { rmSync } from 'node:fs';
import { afterEach, expect, test } from 'vitest';
import { DesktopProgram, inspect, onDesktop, rows, until } from './support/desktop';

// Points of the main window (1280 × 800, as the program opens it).
const VIEW_OR_EDIT = [1107, 86] as const;
const NOTE_TITLE = [1040, 175] as const;
const NOTE_BODY = [1090, 420] as const;

const roots: string[] = [];
afterEach(() => {
  for (const root of roots.splice(0)) rmSync(root, { recursive: true, force: true });
});

// Sections of ordinary Markdown up to 2 MB.
function longNote(): string {
  let text = '';
  for (let n = 1; text.length < 2 * 1024 * 1024 - 4096; n++) {
    text +=
      `## Section ${n}\n\nA paragraph with **bold** and \`code\` words, and a [link](https://example.org/${n}).\n\n` +
      `- an item\n- [ ] an open task\n- [x] a finished task\n\n| key | value |\n|-----|-------|\n| n | ${n} |\n\n`;
  }
  return `${text}## The end\n`;
}

test('a 2 MB note is previewed, and the window answers while it is: the text comes back whole to edit', async () => {
  const root = DesktopProgram.newRoot();
  roots.push(root);
  const body = longNote();
  const seed = await inspect(root);
  try {
    const active = await seed.value<{ id: string }>('workspace_active');
    await seed.value('note_save', { args: { title: 'Long', body, workspace_id: active.id } });
  } finally {
    await seed.stop();
  }

  await onDesktop('long-note', root, async (desktop, program) => {
    const main = await desktop.window('Orvix');
    // A new title, typed until it is saved: the quick tour of a first start covers the window for
    // a moment, and a click then only closes it.
    for (let attempt = 1; ; attempt++) {
      await desktop.click(main, ...NOTE_TITLE);
      await desktop.key('ctrl+a');
      await desktop.type('Long note');
      const titled = await until('the new title', async () => {
        const found = await rows(root, "SELECT 1 FROM notes WHERE title = 'Long note'");
        return found.length > 0 ? true : null;
      }, 15_000).catch(() => null);
      if (titled) break;
      if (attempt === 6) throw new Error('the title was not saved');
    }
    await desktop.click(main, ...VIEW_OR_EDIT);
    // While the preview is built, "Edit" brings the text back, and a letter typed into it is saved
    // with the whole note around it.
    await new Promise((resolve) => setTimeout(resolve, 1_000));
    await desktop.click(main, ...VIEW_OR_EDIT);
    // (A letter typed the moment the text area is clicked can come before it has the caret.)
    for (let attempt = 1; ; attempt++) {
      await desktop.click(main, ...NOTE_BODY);
      await new Promise((resolve) => setTimeout(resolve, 500));
      await desktop.type('Z');
      const typed = await until('the letter saved in the note', async () => {
        const found = await rows(root, "SELECT 1 FROM notes WHERE instr(body, 'Z') > 0");
        return found.length === 1 ? true : null;
      }, 15_000).catch(() => null);
      if (typed) break;
      if (attempt === 3) throw new Error('the letter was not saved');
    }
    await program.close(desktop);
  });

  const p = await inspect(root);
  try {
    const [note] = await p.value<{ id: string }[]>('note_list');
    const saved = await p.value<{ body: string }>('note_get', { id: note.id });
    expect(saved.body.length).toBeGreaterThan(body.length);
    expect(saved.body.replaceAll('Z', '') === body).toBe(true);
  } finally {
    await p.stop();
  }
});
