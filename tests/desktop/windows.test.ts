// The widget and sticky-note windows of the desktop window, used with the mouse and keyboard:
// each opens without taking the keyboard from the main window, takes it when clicked into, and
// what is typed into it is saved.
import { rmSync } from 'node:fs';
import { afterEach, expect, test } from 'vitest';
import { DesktopProgram, inspect, onDesktop, rows, until, type Desktop } from './support/desktop';

// Points of the main window (1280 × 800, as the program opens it) and of the small windows.
const MAIN = {
  tasksPopUp: [160, 155],
  noteTitle: [1040, 175],
  notePopUp: [1160, 86],
  emptyStage: [640, 500],
} as const;
const TASKS_FIELD = [100, 59] as const;
const STICKY = { title: [140, 19], body: [180, 200] } as const;

const roots: string[] = [];
afterEach(() => {
  for (const root of roots.splice(0)) rmSync(root, { recursive: true, force: true });
});
function freshRoot(): string {
  const root = DesktopProgram.newRoot();
  roots.push(root);
  return root;
}

// Clicks (then does `then`) until `done` holds, a few times at most (what is typed replaces
// the field's text, so a second try does not add to the first): a window's page is still
// loading for a moment after the window appears, and the quick tour of a first start covers the
// main window for a moment; a click then lands on nothing, or only closes the tour.
async function clickUntil<T>(
  desktop: Desktop,
  window: string,
  [x, y]: readonly [number, number],
  what: string,
  done: () => Promise<T | null>,
  then: () => Promise<void> = async () => undefined,
): Promise<T> {
  for (let attempt = 1; ; attempt++) {
    await desktop.click(window, x, y);
    await then();
    try {
      return await until(what, done, 15_000);
    } catch (error) {
      if (attempt === 6) throw error;
    }
  }
}

async function windowNamed(desktop: Desktop, title: string): Promise<string | null> {
  return desktop.window(title, 1).catch(() => null);
}

test('a task typed into the tasks widget is added, and the widget comes forward when asked again', async () => {
  const root = freshRoot();
  await onDesktop('tasks-widget', root, async (desktop, program) => {
    const main = await desktop.window('Orvix');
    const widget = await clickUntil(desktop, main, MAIN.tasksPopUp, 'the tasks widget', () =>
      windowNamed(desktop, 'Orvix Tasks'),
    );
    expect(await desktop.activeTitle()).toBe('Orvix');

    await clickUntil(
      desktop,
      widget,
      TASKS_FIELD,
      'the task',
      async () => {
        const found = await rows(root, "SELECT 1 FROM events WHERE kind = 'task.created' AND payload LIKE '%Buy milk%'");
        return found.length > 0 ? true : null;
      },
      async () => {
        await desktop.untilActive('the tasks widget to have the keyboard', 'Orvix Tasks');
        await desktop.key('ctrl+a');
        await desktop.type('Buy milk');
        await desktop.key('Return');
      },
    );

    // Back in the main window, "pop up ↗" brings the widget forward with the keyboard.
    await desktop.click(main, ...MAIN.emptyStage);
    await desktop.untilActive('the main window to have the keyboard', 'Orvix');
    await desktop.click(main, ...MAIN.tasksPopUp);
    await desktop.untilActive('the widget to come forward', 'Orvix Tasks');
    await program.close(desktop);
  });

  const p = await inspect(root);
  try {
    const active = await p.value<{ id: string }>('workspace_active');
    const tasks = await p.value<{ title: string; workspace_id: string; status: string }[]>('task_list');
    expect(tasks).toEqual([expect.objectContaining({ title: 'Buy milk', workspace_id: active.id, status: 'todo' })]);
  } finally {
    await p.stop();
  }
});

test('what is typed into a sticky note is saved', async () => {
  const root = freshRoot();
  await onDesktop('sticky-note', root, async (desktop, program) => {
    const main = await desktop.window('Orvix');
    // A note written in the notes panel, then popped out.
    await clickUntil(
      desktop,
      main,
      MAIN.noteTitle,
      'the note',
      async () => {
        const notes = await rows<{ title: string }>(root, 'SELECT title FROM notes');
        return notes.some((n) => n.title === 'Groceries') ? true : null;
      },
      async () => {
        await desktop.key('ctrl+a');
        await desktop.type('Groceries');
      },
    );
    const sticky = await clickUntil(desktop, main, MAIN.notePopUp, 'the sticky note', () =>
      windowNamed(desktop, 'Orvix Sticky'),
    );
    expect(await desktop.activeTitle()).toBe('Orvix');

    await clickUntil(
      desktop,
      sticky,
      STICKY.title,
      'the new title',
      async () => {
        const notes = await rows<{ title: string }>(root, 'SELECT title FROM notes');
        return notes.some((n) => n.title === 'Groceries list') ? true : null;
      },
      async () => {
        await desktop.untilActive('the sticky note to have the keyboard', 'Orvix Sticky');
        await desktop.key('ctrl+a');
        await desktop.type('Groceries list');
      },
    );
    // A double click opens the text, a click puts the caret in it.
    await desktop.click(sticky, ...STICKY.body, 2);
    await desktop.click(sticky, ...STICKY.body);
    await desktop.type('Milk');
    await until('the saved note', async () => {
      const notes = await rows<{ title: string; body: string }>(root, 'SELECT title, body FROM notes');
      return notes.some((n) => n.title === 'Groceries list' && n.body === 'Milk') ? true : null;
    });
    await program.close(desktop);
  });

  const p = await inspect(root);
  try {
    const notes = await p.value<{ id: string; title: string }[]>('note_list');
    expect(notes.map((n) => n.title)).toEqual(['Groceries list']);
    const note = await p.value<{ title: string; body: string }>('note_get', { id: notes[0].id });
    expect(note).toEqual(expect.objectContaining({ title: 'Groceries list', body: 'Milk' }));
  } finally {
    await p.stop();
  }
});
