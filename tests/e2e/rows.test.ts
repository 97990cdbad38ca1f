// Rows of tasks and habits as a person's pointer and keyboard meet them: a control stays where it
// was when another one shows or goes, a task's title keeps its row's width, every action of a row
// is reached with Tab and Shift+Tab, and a long list of rows of two heights scrolls and reorders.
import type { Locator, Page } from 'playwright-core';
import { beforeEach, expect, test } from 'vitest';
import { AppPage, dragOnto, openTourSeen, useBrowser } from './support/browser';
import { useProgram } from './support/program';
import { focusedStop, ROW_STOPS, twoTaskRows, walkRows } from './support/row-keys';

const program = useProgram();
const browser = useBrowser();
const call = <T>(cmd: string, args: Record<string, unknown> = {}) => program().value<T>(cmd, args);

interface Entry {
  value: number;
  skipped: boolean;
}

interface Box {
  name: string;
  x: number;
  y: number;
  width: number;
  height: number;
}

const tourSeen = () => window.localStorage.setItem('orvix.tutorial.seen.v1', '1');

// Where every button inside `root` lies, by name (accessible label, else tooltip, else text), the
// hidden ones (laid out but not drawn) included.
function buttonBoxes(root: Locator): Promise<Box[]> {
  return root.evaluate((el) =>
    [...el.querySelectorAll('button')].map((b) => {
      const r = b.getBoundingClientRect();
      const name = b.getAttribute('aria-label') || b.getAttribute('title') || b.textContent || '';
      return { name, x: r.x, y: r.y, width: r.width, height: r.height };
    }),
  );
}

// The boxes of `after` that have a namesake in `before`, next to those of `before`.
function sameNames(before: Box[], after: Box[]): { before: Box[]; after: Box[] } {
  const names = new Set(before.map((b) => b.name));
  const kept = after.filter((b) => names.has(b.name));
  const keptNames = new Set(kept.map((b) => b.name));
  return { before: before.filter((b) => keptNames.has(b.name)), after: kept };
}

// Boxes compared as a person sees them: the same buttons, none moved or resized by half a pixel or
// more (the end of a pane's slide-in leaves traces of a thousandth of a pixel).
function expectSameBoxes(actual: Box[], expected: Box[]): void {
  expect(actual.map((b) => b.name)).toEqual(expected.map((b) => b.name));
  actual.forEach((b, i) => {
    const e = expected[i]!;
    for (const key of ['x', 'y', 'width', 'height'] as const) {
      expect(Math.abs(b[key] - e[key]), `${b.name}: ${key} ${b[key]} against ${e[key]}`).toBeLessThan(0.5);
    }
  });
}

// The box of `target` once it has stopped moving (a pane sliding in, say). Each box is read in a frame
// of the page's own: an idle page may draw no frame for a while, and a box read then is the one of
// its last frame, however far the animation has gone on since.
async function settledBox(target: Locator): Promise<{ x: number; y: number; width: number; height: number }> {
  const read = () =>
    target.evaluate(
      (element) =>
        new Promise<string>((resolve) =>
          requestAnimationFrame(() => {
            const { x, y, width, height } = element.getBoundingClientRect();
            resolve(JSON.stringify({ x, y, width, height }));
          }),
        ),
    );
  let last = await read();
  for (;;) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    const now = await read();
    if (now === last && now !== 'null') return JSON.parse(now);
    last = now;
  }
}

const pageToday = (page: Page) =>
  page.evaluate(() => {
    const d = new Date();
    return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
  });

// The tests of this file share one program: each starts without habits.
beforeEach(async () => {
  for (const habit of await call<{ id: string }[]>('habit_list')) await call('habit_delete', { id: habit.id });
});

interface AmountView {
  view: string;
  // Opens the view with the habit "Water" in it; answers the page, the part of it that holds the
  // habit's controls, and its "+" (or quick step).
  open: () => Promise<{ app: AppPage; root: Locator; plus: Locator }>;
  // What one click adds.
  step: number;
}

const AMOUNT_VIEWS: AmountView[] = [
  {
    view: 'the habits pane',
    step: 1,
    open: async () => {
      const app = await openTourSeen(browser(), program());
      await app.page.keyboard.press('Control+h');
      const root = app.page.getByRole('region', { name: 'Water' });
      return { app, root, plus: root.getByRole('button', { name: 'Add one to Water', exact: true }) };
    },
  },
  {
    view: "the sidebar's habits",
    // A quarter of the target of 8.
    step: 2,
    open: async () => {
      const app = await openTourSeen(browser(), program());
      const root = app
        .region('Sidebar')
        .getByRole('region', { name: 'Habits' })
        .getByRole('listitem')
        .filter({ has: app.page.getByRole('button', { name: 'Water' }) });
      return { app, root, plus: root.getByTitle('Quick +1') };
    },
  },
  {
    view: 'the habits widget',
    step: 1,
    open: async () => {
      const app = await AppPage.open(browser(), program(), tourSeen, 'index.html?widget=habits');
      const root = app.page.getByRole('listitem').filter({ hasText: 'Water' });
      return { app, root, plus: root.getByTitle('+1', { exact: true }) };
    },
  },
];

const amountCases = AMOUNT_VIEWS.map((v) => [v.view, v] as const);

test.each(amountCases)('in %s a second click where "+" was adds to the amount again', async (_, { open, step }) => {
  const water = await call<{ id: string }>('habit_create', {
    args: { name: 'Water', kind: 'amount', target: 8, unit: 'glasses' },
  });
  const { app, root, plus } = await open();
  await expect.poll(() => plus.isEnabled(), { timeout: 30_000 }).toBe(true);
  const day = await pageToday(app.page);
  const entry = async () =>
    (await call<Entry[]>('habit_entries', { args: { habit_id: water.id, from_day: day, to_day: day } }))[0] ?? null;
  const logs = () => app.calls.filter((c) => c.cmd === 'habit_log' && c.reply).length;

  const box = await settledBox(plus);
  const spot = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  const before = await buttonBoxes(root);
  await app.page.mouse.click(spot.x, spot.y);
  await expect.poll(entry).toMatchObject({ value: step, skipped: false });
  // The view shows the step and takes clicks again.
  await expect.poll(async () => (await root.innerText()).includes(`${step}`)).toBe(true);
  await expect.poll(() => plus.isEnabled()).toBe(true);
  const after = sameNames(before, await buttonBoxes(root));
  expectSameBoxes(after.after, after.before);

  await app.page.mouse.click(spot.x, spot.y);
  await expect.poll(logs).toBe(2);
  expect(await entry()).toMatchObject({ value: 2 * step, skipped: false });
  expect(app.pageErrors).toEqual([]);
});

interface TaskView {
  view: string;
  open: () => Promise<AppPage>;
  row: (app: AppPage, title: string) => Locator;
  // The title's own element in a row, and the deadline's.
  title: (row: Locator) => Locator;
  due: (row: Locator) => Locator;
}

const TASK_VIEWS: TaskView[] = [
  {
    view: 'the sidebar',
    open: () => openTourSeen(browser(), program()),
    row: (app, title) =>
      app
        .region('Sidebar')
        .getByRole('list', { name: 'Open tasks' })
        .getByRole('listitem')
        .filter({ has: app.page.getByText(title, { exact: true }) }),
    title: (row) => row.locator('span[title$="double-click to rename"]'),
    due: (row) => row.getByTitle(/^Due /),
  },
  {
    view: 'the tasks widget',
    open: () => AppPage.open(browser(), program(), tourSeen, 'index.html?widget=tasks'),
    row: (app, title) => app.page.getByRole('listitem').filter({ has: app.page.getByText(title, { exact: true }) }),
    title: (row) => row.locator('div.truncate'),
    due: (row) => row.locator('div.truncate + div'),
  },
];

test.each(TASK_VIEWS.map((v) => [v.view, v] as const))(
  "in %s a task title keeps its row's width, the deadline goes under it, and nothing moves when the actions show",
  async (_, { open, row, title, due }) => {
    const ws = await call<{ id: string }>('workspace_create', { args: { name: 'Widths' } });
    await call('workspace_activate', { id: ws.id });
    const plain = 'Write the quarterly report draft for the board';
    const dated = 'Fix the login redirect loop on the old tablets';
    const task = await call<{ id: string }>('task_create', { args: { title: dated } });
    await call('task_set_due', { args: { id: task.id, due_ms: Date.now() + 5 * 3_600_000 } });
    await call('task_create', { args: { title: plain } });
    const app = await open();
    await row(app, dated).waitFor();

    for (const name of [plain, dated]) {
      const r = row(app, name);
      const rowBox = (await r.boundingBox())!;
      const titleBox = (await title(r).boundingBox())!;
      // The title runs to the row's end but for its padding (4 px here, 8 px in the widget).
      expect(rowBox.x + rowBox.width - (titleBox.x + titleBox.width)).toBeLessThanOrEqual(8);
      expect(titleBox.width).toBeGreaterThan(rowBox.width * 0.6);
      if (name === dated) {
        const dueBox = (await due(r).boundingBox())!;
        expect(dueBox.y).toBeGreaterThanOrEqual(titleBox.y + titleBox.height - 1);
      }

      // Hovered, then holding the focus: the same places.
      const still = await buttonBoxes(r);
      await title(r).hover();
      expectSameBoxes(await buttonBoxes(r), still);
      expect(await title(r).boundingBox()).toEqual(titleBox);
      await app.page.mouse.move(0, 0);
      await r.getByRole('button').first().focus();
      expectSameBoxes(await buttonBoxes(r), still);
      expect(await title(r).boundingBox()).toEqual(titleBox);
    }
    expect(app.pageErrors).toEqual([]);
  },
);

test('Tab and Shift+Tab stop at every action of a task row, each drawn with a ring', async () => {
  await twoTaskRows(program());
  const app = await openTourSeen(browser(), program());
  const field = app.region('Sidebar').getByRole('textbox', { name: 'New task' });
  await app.region('Sidebar').getByText('Alpha', { exact: true }).waitFor();
  await field.click();

  const { up, down } = await walkRows(
    (back) => app.page.keyboard.press(back ? 'Shift+Tab' : 'Tab'),
    () => app.page.evaluate(focusedStop),
  );
  const shown = ROW_STOPS.map((name) => ({ name, ring: true, opacity: 1 }));
  // The add field was clicked: it has the focus without a ring.
  expect(up.slice(0, -1)).toEqual(shown.slice(0, -1));
  expect(down).toEqual(shown);
});

test('a long list of one- and two-line rows lays them end to end, scrolls to its end, and takes a drag', async () => {
  const ws = await call<{ id: string }>('workspace_create', { args: { name: 'Two heights' } });
  await call('workspace_activate', { id: ws.id });
  // Newest first: "Chore 60" at the top, "Chore 1" at the bottom; every third one has a deadline.
  for (let i = 1; i <= 60; i++) {
    const t = await call<{ id: string; created_ms: number }>('task_create', { args: { title: `Chore ${i}` } });
    if (i % 3 === 0) await call('task_set_due', { args: { id: t.id, due_ms: Date.now() + i * 86_400_000 } });
    while (Date.now() <= t.created_ms) await new Promise((resolve) => setTimeout(resolve, 1));
  }
  const app = await openTourSeen(browser(), program());
  const list = app.region('Sidebar').getByRole('list', { name: 'Open tasks' });
  const rowOf = (title: string) =>
    list.getByRole('listitem').filter({ has: app.page.getByText(title, { exact: true }) });
  await rowOf('Chore 60').waitFor();

  // The drawn rows lie end to end, each as high as its lines, at the top of its place.
  const layout = () =>
    list.evaluate((ul) =>
      [...ul.querySelectorAll(':scope > li')].map((li) => {
        const r = li.getBoundingClientRect();
        return {
          at: Number(li.getAttribute('aria-posinset')),
          top: r.top,
          height: r.height,
          dated: li.querySelector('[title^="Due "]') !== null,
        };
      }),
    );
  const endToEnd = async () => {
    const rows = await layout();
    for (const [i, r] of rows.entries()) {
      expect(r.height).toBe(r.dated ? 44 : 26);
      if (i > 0 && rows[i - 1].at === r.at - 1) expect(r.top).toBeCloseTo(rows[i - 1].top + rows[i - 1].height, 0);
    }
    return rows;
  };
  const first = await endToEnd();
  expect(first.length).toBeLessThan(60);
  // 20 rows of two lines and 40 of one.
  expect(await list.evaluate((ul) => ul.getBoundingClientRect().height)).toBe(20 * 44 + 40 * 26);

  await rowOf('Chore 60').hover();
  await expect
    .poll(async () => {
      await app.page.mouse.wheel(0, 2000);
      return rowOf('Chore 1').isVisible();
    })
    .toBe(true);
  expect(await rowOf('Chore 1').getAttribute('aria-posinset')).toBe('60');
  await endToEnd();

  // "Chore 3" (two lines, place 58) dragged by its handle onto "Chore 5" (place 56).
  const titlesOfList = async () =>
    (await call<{ title: string; workspace_id: string }[]>('task_list'))
      .filter((t) => t.workspace_id === ws.id)
      .map((t) => t.title);
  const titles = await titlesOfList();
  await dragOnto(app.page, rowOf('Chore 3').getByRole('button', { name: 'Drag handle' }), rowOf('Chore 5'));
  const moved = titles.filter((t) => t !== 'Chore 3');
  moved.splice(moved.indexOf('Chore 5'), 0, 'Chore 3');
  await expect.poll(titlesOfList).toEqual(moved);
  await expect.poll(() => rowOf('Chore 3').getAttribute('aria-posinset')).toBe('56');
  await endToEnd();
  expect(app.pageErrors).toEqual([]);
});
