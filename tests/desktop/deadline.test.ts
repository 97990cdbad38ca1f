// A task's deadline set, moved and cleared in the desktop window with the keyboard and mouse, as
// the deadline picker offers it there (Shift+Tab going round the picker's own controls), and the
// row's last action reached backwards from the keyboard.
import { rmSync } from 'node:fs';
import { afterEach, expect, test } from 'vitest';
import { DesktopProgram, inspect, onDesktop, rows, until, type Desktop } from './support/desktop';

// Points of the main window (1280 × 800, as the program opens it), with one open task.
const ADD_FIELD = [100, 239] as const;
// The add field under one row of one line.
const ADD_FIELD_UNDER_ROW = [100, 228] as const;
const ROW = [120, 181] as const;
const DUE_CHIP = [194, 181] as const;

// Tokyo keeps one offset all year (UTC+9): the local deadline's instant follows without a table.
const ZONE = 'Asia/Tokyo';
const OFFSET_MS = 9 * 3_600_000;

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

const roots: string[] = [];
afterEach(() => {
  for (const root of roots.splice(0)) rmSync(root, { recursive: true, force: true });
});

// The instant of 17:45 on the local calendar day `days` after today's, in ZONE.
function localDeadline(days: number): number {
  const [y, m, d] = new Intl.DateTimeFormat('en-CA', { timeZone: ZONE, year: 'numeric', month: '2-digit', day: '2-digit' })
    .format(new Date())
    .split('-')
    .map(Number);
  return Date.UTC(y, m - 1, d + days, 17, 45) - OFFSET_MS;
}

interface DueSet {
  due_ms: number | null;
}

async function dueEvents(root: string): Promise<DueSet[]> {
  const found = await rows<{ payload: string }>(root, "SELECT payload FROM events WHERE kind = 'task.due_set' ORDER BY id");
  return found.map((row) => JSON.parse(row.payload) as DueSet);
}

// The pointer rests on the row first: the chip of a row without a deadline shows on hover.
async function openPicker(desktop: Desktop, main: string): Promise<void> {
  await desktop.x('xdotool', 'mousemove', '--window', main, String(ROW[0]), String(ROW[1]));
  await desktop.x('xdotool', 'mousemove', '--window', main, String(DUE_CHIP[0]), String(DUE_CHIP[1]));
  await desktop.click(main, ...DUE_CHIP);
}

test('a deadline chosen in the picker is set, moved with Shift+Tab kept in the picker, "Clear deadline" clears it, and Shift+Tab reaches "Delete"', async () => {
  const root = DesktopProgram.newRoot();
  roots.push(root);
  const expected: number[] = [];
  await onDesktop(
    'deadline',
    root,
    async (desktop, program) => {
      const main = await desktop.window('Orvix');
      // A task, added in the sidebar (the first click may only close the quick tour).
      for (let attempt = 1; ; attempt++) {
        await desktop.click(main, ...ADD_FIELD);
        await desktop.key('ctrl+a');
        await desktop.type('Pay rent');
        await desktop.key('Return');
        const added = await until('the task', async () => {
          const found = await rows(root, "SELECT 1 FROM events WHERE kind = 'task.created'");
          return found.length > 0 ? true : null;
        }, 15_000).catch(() => null);
        if (added) break;
        if (attempt === 6) throw new Error('the task was not added');
      }

      // Today's day has the focus: one day on and a week down, then a time typed in.
      for (let attempt = 1; ; attempt++) {
        expected.push(localDeadline(8));
        await openPicker(desktop, main);
        await desktop.key('Right', 'Down', 'Return');
        await desktop.type('17:45');
        await desktop.key('Return');
        const set = await until('the deadline', async () => ((await dueEvents(root)).length > 0 ? true : null), 15_000).catch(
          () => null,
        );
        if (set) break;
        if (attempt === 3) throw new Error('no deadline was set');
        await desktop.key('Escape');
      }
      const [first] = await dueEvents(root);
      expect(expected).toContain(first.due_ms);

      // The focus is back on the chip, which opens the picker again: a day back, chosen, and from
      // the time field Shift+Tab goes back over the day and the month buttons and round to "Set"
      // (WebKitGTK's Shift+Tab never leaves the picker for the window behind it).
      await desktop.key('Return');
      await sleep(600);
      await desktop.key('Left', 'Return');
      await sleep(300);
      for (let i = 0; i < 4; i++) {
        await desktop.key('shift+Tab');
        await sleep(200);
      }
      await desktop.key('Return');
      await until('the deadline moved a day back', async () => {
        const events = await dueEvents(root);
        return events.length === 2 ? true : null;
      });
      const [, moved] = await dueEvents(root);
      expect(moved.due_ms).toBe(first.due_ms! - 86_400_000);

      // The focus is back on the chip; next to it, "Clear deadline".
      await desktop.key('Tab', 'Return');
      await until('the deadline to be cleared', async () => {
        const events = await dueEvents(root);
        return events.length === 3 && events[2].due_ms === null ? true : null;
      });

      // Back from the add field: the row's delete button, shown while it has the focus.
      await desktop.click(main, ...ADD_FIELD_UNDER_ROW);
      await desktop.key('shift+Tab', 'Return');
      await until('the task to be deleted', async () => {
        const found = await rows(root, "SELECT 1 FROM events WHERE kind = 'task.deleted'");
        return found.length > 0 ? true : null;
      });
      await program.close(desktop);
    },
    { TZ: ZONE },
  );

  const p = await inspect(root);
  try {
    expect(await p.value('task_list')).toEqual([]);
  } finally {
    await p.stop();
  }
});
