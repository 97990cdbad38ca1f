// The task list of the main window's sidebar, used as a person uses it: typing, clicking,
// double-clicking, dragging a row by its handle and moving it from the keyboard; the tasks as the
// program keeps them are read back through the command client.
import type { Locator } from 'playwright-core';
import { expect, test } from 'vitest';
import { AppPage, dragOnto, openTourSeen, useBrowser, type OpenOptions } from './support/browser';
import { useProgram } from './support/program';

const program = useProgram();
const browser = useBrowser();

interface TaskRecord {
  id: string;
  workspace_id: string | null;
  title: string;
  status: string;
  priority: string;
  due_ms: number | null;
  created_ms: number;
}

const call = <T>(cmd: string, args: Record<string, unknown> = {}) => program().value<T>(cmd, args);

// Each test works in a workspace of its own, made active before the page opens.
async function freshWorkspace(name: string): Promise<string> {
  const ws = await call<{ id: string }>('workspace_create', { args: { name } });
  await call('workspace_activate', { id: ws.id });
  return ws.id;
}

async function tasksOf(workspaceId: string): Promise<TaskRecord[]> {
  return (await call<TaskRecord[]>('task_list')).filter((t) => t.workspace_id === workspaceId);
}

// Tasks come newest first by the millisecond they were made in; each one made here gets a
// millisecond of its own, so their order on the list is the order they were made in.
async function createInOrder(titles: string[]): Promise<void> {
  for (const title of titles) {
    const task = await call<TaskRecord>('task_create', { args: { title } });
    while (Date.now() <= task.created_ms) await new Promise((resolve) => setTimeout(resolve, 1));
  }
}

const openMain = (options: OpenOptions = {}) => openTourSeen(browser(), program(), options);

const list = (app: AppPage) => app.region('Sidebar').getByRole('region', { name: 'Tasks' });

// Whether every open row stands where it rests: a row put back slides home for a moment, and a
// box read meanwhile is not where the next carry should aim.
const rowsAtRest = (app: AppPage) =>
  list(app)
    .getByRole('list', { name: 'Open tasks' })
    .evaluate((ul) => [...ul.querySelectorAll('li')].every((li) => getComputedStyle(li).transform === 'none'));
const row = (app: AppPage, title: string) =>
  list(app).getByRole('listitem').filter({ has: app.page.getByText(title, { exact: true }) });
const openTitles = (app: AppPage) =>
  list(app).getByRole('list', { name: 'Open tasks' }).getByRole('listitem').locator('span[title]').allTextContents();

// Picks a row up from the keyboard by its focused handle. The list hears the keys that carry and
// drop the row only from a zero-delay timer after the pick-up, and the browser may handle a key
// typed at once before that timer: the next key waits for it, as a person's would.
async function pickUp(app: AppPage, handle: Locator) {
  await handle.focus();
  await app.page.keyboard.press('Space');
  await expect.poll(() => handle.getAttribute('aria-pressed')).toBe('true');
  await app.page.evaluate(
    () => new Promise<void>((resolve) => setTimeout(() => requestAnimationFrame(() => resolve()), 0)),
  );
}

async function addTask(app: AppPage, typed: string) {
  const field = list(app).getByPlaceholder('Add a task…');
  await field.fill(typed);
  await field.press('Enter');
}

test('add, complete, rename and cycle the priority of tasks', async () => {
  const ws = await freshWorkspace('Basics');
  const app = await openMain();
  const field = list(app).getByPlaceholder('Add a task…');

  await field.fill('    ');
  expect(await list(app).getByRole('button', { name: 'Add' }).isDisabled()).toBe(true);
  await field.press('Enter');
  await addTask(app, '  Water the ferns  ');
  await row(app, 'Water the ferns').waitFor();
  expect(await field.inputValue()).toBe('');
  expect(app.calls.filter((c) => c.cmd === 'task_create').map((c) => c.args)).toEqual([
    { args: { title: 'Water the ferns' } },
  ]);
  expect(app.emitted('task:changed').length).toBeGreaterThan(0);

  // Rename with Enter, then a rename abandoned with Escape.
  await row(app, 'Water the ferns').getByText('Water the ferns').dblclick();
  const edit = list(app).getByRole('textbox', { name: 'Task title' });
  await edit.press('Control+a');
  await edit.pressSequentially('Water the orchids');
  await edit.press('Enter');
  await row(app, 'Water the orchids').waitFor();
  await row(app, 'Water the orchids').getByText('Water the orchids').dblclick();
  await edit.pressSequentially(' and the cacti');
  await edit.press('Escape');
  await expect.poll(() => edit.count()).toBe(0);
  expect(await row(app, 'Water the orchids').count()).toBe(1);
  expect(app.calls.filter((c) => c.cmd === 'task_rename').map((c) => c.args)).toEqual([
    { args: { id: (await tasksOf(ws))[0].id, title: 'Water the orchids' } },
  ]);

  // med → low → high.
  await row(app, 'Water the orchids').getByRole('button', { name: 'priority med' }).click();
  await row(app, 'Water the orchids').getByRole('button', { name: 'priority low' }).click();
  await row(app, 'Water the orchids').getByRole('button', { name: 'priority high' }).waitFor();
  expect((await tasksOf(ws))[0]).toMatchObject({ title: 'Water the orchids', priority: 'high', status: 'todo' });

  await row(app, 'Water the orchids').getByRole('button', { name: 'Mark done' }).click();
  await list(app).getByRole('button', { name: '1 done' }).waitFor();
  expect(await row(app, 'Water the orchids').count()).toBe(0);
  expect(await list(app).getByText('No open tasks. Add one below ↓').count()).toBe(1);
  expect((await tasksOf(ws))[0].status).toBe('done');

  await list(app).getByRole('button', { name: '1 done' }).click();
  await row(app, 'Water the orchids').getByRole('button', { name: 'Mark as todo' }).click();
  await row(app, 'Water the orchids').getByRole('button', { name: 'Mark done' }).waitFor();
  expect((await tasksOf(ws))[0].status).toBe('todo');
  expect(app.pageErrors).toEqual([]);
});

test('a deadline is set through the picker with the mouse and from the keyboard, kept on Escape, and cleared', async () => {
  const ws = await freshWorkspace('Deadlines');
  await call('task_create', { args: { title: 'File the taxes' } });
  // Wednesday 16 December 2026, 14:20 in Tokyo.
  const app = await openMain({ timezoneId: 'Asia/Tokyo', locale: 'en-US', clockAt: Date.UTC(2026, 11, 16, 5, 20) });
  const taxes = row(app, 'File the taxes');
  const picker = app.page.getByRole('dialog', { name: 'Deadline' });
  const due = async () => (await tasksOf(ws))[0].due_ms;
  const focused = (target: Locator) => expect.poll(() => target.evaluate((el) => el === document.activeElement)).toBe(true);

  // The mouse: "+ due", the next month, its 14th, which gets a time at once; "Set".
  await taxes.hover();
  await taxes.getByRole('button', { name: '+ due' }).click();
  await picker.getByRole('button', { name: 'Next month' }).click();
  await picker.getByRole('button', { name: 'Thursday, January 14, 2027', exact: true }).click();
  expect(await picker.getByLabel('Time').inputValue()).toBe('09:00');
  await picker.getByRole('button', { name: 'Set', exact: true }).click();
  await taxes.getByRole('button', { name: 'Jan 14' }).waitFor();
  // 09:00 in Tokyo.
  await expect.poll(due).toBe(Date.UTC(2027, 0, 14, 0, 0));

  // The keyboard: Enter on the chip opens the picker on its day; a week on, Enter, a time, Enter.
  await taxes.getByRole('button', { name: 'Jan 14' }).focus();
  await app.page.keyboard.press('Enter');
  await focused(picker.getByRole('button', { name: 'Thursday, January 14, 2027', exact: true }));
  await app.page.keyboard.press('ArrowDown');
  await focused(picker.getByRole('button', { name: 'Thursday, January 21, 2027', exact: true }));
  await app.page.keyboard.press('Enter');
  await focused(picker.getByLabel('Time'));
  await app.page.keyboard.type('17:45');
  await app.page.keyboard.press('Enter');
  await taxes.getByRole('button', { name: 'Jan 21' }).waitFor();
  await expect.poll(due).toBe(Date.UTC(2027, 0, 21, 8, 45));
  expect(await taxes.getByRole('button', { name: 'Jan 21' }).getAttribute('title')).toBe(
    `Due ${new Date(Date.UTC(2027, 0, 21, 8, 45)).toLocaleString('en-US', { timeZone: 'Asia/Tokyo' })}`,
  );

  // Another day chosen, then Escape: the deadline stays.
  await taxes.getByRole('button', { name: 'Jan 21' }).click();
  await focused(picker.getByRole('button', { name: 'Thursday, January 21, 2027', exact: true }));
  await app.page.keyboard.press('ArrowLeft');
  await app.page.keyboard.press('Enter');
  await app.page.keyboard.press('Escape');
  await expect.poll(() => picker.count()).toBe(0);

  await taxes.hover();
  await taxes.getByRole('button', { name: 'Clear deadline' }).click();
  await taxes.hover();
  await taxes.getByRole('button', { name: '+ due' }).waitFor();
  expect(await due()).toBeNull();
  const id = (await tasksOf(ws))[0].id;
  expect(app.calls.filter((c) => c.cmd === 'task_set_due').map((c) => c.args)).toEqual([
    { args: { id, due_ms: Date.UTC(2027, 0, 14, 0, 0) } },
    { args: { id, due_ms: Date.UTC(2027, 0, 21, 8, 45) } },
    { args: { id, due_ms: null } },
  ]);
  expect(app.pageErrors).toEqual([]);
});

test('rows are reordered by dragging the handle and from the keyboard, and keep their order over a restart', async () => {
  const ws = await freshWorkspace('Order');
  // Newest first: Gamma, Beta, Alpha.
  await createInOrder(['Alpha', 'Beta', 'Gamma']);
  let app = await openMain();
  await expect.poll(() => openTitles(app)).toEqual(['Gamma', 'Beta', 'Alpha']);

  // Pointer: Alpha's handle dragged onto Gamma.
  await dragOnto(app.page, row(app, 'Alpha').getByRole('button', { name: 'Drag handle' }), row(app, 'Gamma'));
  await expect.poll(() => openTitles(app)).toEqual(['Alpha', 'Gamma', 'Beta']);
  await expect.poll(async () => (await tasksOf(ws)).map((t) => t.title)).toEqual(['Alpha', 'Gamma', 'Beta']);

  // A drag from the title is no drag.
  await dragOnto(app.page, row(app, 'Beta').getByText('Beta'), row(app, 'Alpha'));

  // Keyboard: Beta picked up, moved up one place, dropped.
  // Each key waits for the one before to take effect, as a person's next key would.
  const gammaId = (await tasksOf(ws)).find((t) => t.title === 'Gamma')!.id;
  const announcement = app.page.locator('[id^="DndLiveRegion"]');
  await pickUp(app, row(app, 'Beta').getByRole('button', { name: 'Drag handle' }));
  await app.page.keyboard.press('ArrowUp');
  await expect.poll(async () => (await announcement.textContent()) ?? '').toContain(`over droppable area ${gammaId}`);
  await app.page.keyboard.press('Space');
  await expect.poll(() => openTitles(app)).toEqual(['Alpha', 'Beta', 'Gamma']);
  await expect.poll(async () => (await tasksOf(ws)).map((t) => t.title)).toEqual(['Alpha', 'Beta', 'Gamma']);
  expect(app.calls.filter((c) => c.cmd === 'task_reorder')).toHaveLength(2);

  await program().restart();
  app = await openMain();
  await expect.poll(() => openTitles(app)).toEqual(['Alpha', 'Beta', 'Gamma']);
});

test('a row carried by the pointer over rows of another height keeps its own height', async () => {
  const ws = await freshWorkspace('Heights');
  await createInOrder(['Delta', 'Gamma', 'Beta', 'Alpha']);
  const ids = Object.fromEntries((await tasksOf(ws)).map((t) => [t.title, t.id]));
  // Beta and Delta have a deadline: their rows are two lines high.
  for (const title of ['Beta', 'Delta']) await call('task_set_due', { args: { id: ids[title], due_ms: Date.now() + 30 * 86_400_000 } });
  const app = await openMain();
  await expect.poll(() => openTitles(app)).toEqual(['Alpha', 'Beta', 'Gamma', 'Delta']);
  await row(app, 'Delta').getByRole('button', { name: /\w+ \d+/ }).waitFor();
  const announcement = app.page.locator('[id^="DndLiveRegion"]');
  const height = async (title: string) => (await row(app, title).boundingBox())!.height;

  for (const [carried, over] of [
    ['Alpha', 'Beta'],
    ['Beta', 'Gamma'],
    ['Gamma', 'Delta'],
  ]) {
    await expect.poll(() => rowsAtRest(app)).toBe(true);
    const resting = await height(carried);
    const handle = (await row(app, carried).getByRole('button', { name: 'Drag handle' }).boundingBox())!;
    const target = (await row(app, over).boundingBox())!;
    const x = handle.x + handle.width / 2;
    await app.page.mouse.move(x, handle.y + handle.height / 2);
    await app.page.mouse.down();
    await app.page.mouse.move(x, handle.y + handle.height / 2 + 6, { steps: 3 });
    await app.page.mouse.move(x, target.y + target.height / 2, { steps: 8 });
    await expect.poll(async () => (await announcement.textContent()) ?? '').toContain(`over droppable area ${ids[over]}`);
    await app.page.waitForTimeout(100);
    expect(await height(carried), `${carried} over ${over}`).toBeCloseTo(resting, 0);
    // Escape puts it back where it was.
    await app.page.keyboard.press('Escape');
    await app.page.mouse.up();
    await expect.poll(() => openTitles(app)).toEqual(['Alpha', 'Beta', 'Gamma', 'Delta']);
  }
  expect(app.calls.filter((c) => c.cmd === 'task_reorder')).toEqual([]);
});

test('a row carried by the pointer past the ends of the list stays in it, and the list stays where it is', async () => {
  const ws = await freshWorkspace('Ends');
  await createInOrder(['Gamma', 'Beta', 'Alpha']);
  const ids = Object.fromEntries((await tasksOf(ws)).map((t) => [t.title, t.id]));
  await call('task_set_due', { args: { id: ids.Beta, due_ms: Date.now() + 30 * 86_400_000 } });
  const app = await openMain();
  await expect.poll(() => openTitles(app)).toEqual(['Alpha', 'Beta', 'Gamma']);
  const openList = list(app).getByRole('list', { name: 'Open tasks' });
  // Where the list and its scrolling area are, and the rows in view.
  const looks = () =>
    openList.evaluate((ul) => {
      const area = ul.parentElement!;
      const box = (el: Element) => {
        const r = el.getBoundingClientRect();
        return { left: Math.round(r.left), top: Math.round(r.top), right: Math.round(r.right), bottom: Math.round(r.bottom) };
      };
      return {
        scrolled: [area.scrollLeft, area.scrollTop],
        list: box(ul),
        rows: [...ul.querySelectorAll('li')].map((li) => ({ title: li.querySelector('span[title]')?.textContent, ...box(li) })),
      };
    });
  const resting = await looks();

  for (const [carried, dx, dy] of [
    ['Gamma', 0, 160],
    ['Alpha', 0, -120],
    ['Beta', 140, 0],
  ] as const) {
    await expect.poll(() => rowsAtRest(app)).toBe(true);
    const handle = (await row(app, carried).getByRole('button', { name: 'Drag handle' }).boundingBox())!;
    const x = handle.x + handle.width / 2;
    const y = handle.y + handle.height / 2;
    await app.page.mouse.move(x, y);
    await app.page.mouse.down();
    await app.page.mouse.move(x, y + Math.sign(dy || 1) * 6, { steps: 3 });
    await app.page.mouse.move(x + dx, y + dy, { steps: 10 });
    await expect.poll(() => row(app, carried).getByRole('button', { name: 'Drag handle' }).getAttribute('aria-pressed')).toBe('true');
    await app.page.waitForTimeout(600);
    const now = await looks();
    const what = `${carried} carried by ${dx}, ${dy}`;
    expect(now.scrolled, what).toEqual([0, 0]);
    expect(now.list, what).toEqual(resting.list);
    const box = now.rows.find((r) => r.title === carried)!;
    const before = resting.rows.find((r) => r.title === carried)!;
    expect([box.left, box.right], what).toEqual([before.left, before.right]);
    expect(box.top, what).toBeGreaterThanOrEqual(now.list.top);
    expect(box.bottom, what).toBeLessThanOrEqual(now.list.bottom);
    await app.page.keyboard.press('Escape');
    await app.page.mouse.up();
    await expect.poll(() => openTitles(app)).toEqual(['Alpha', 'Beta', 'Gamma']);
  }
  expect(app.calls.filter((c) => c.cmd === 'task_reorder')).toEqual([]);
});

test('a row far down a long list is scrolled to, carried up past the rows in view from the keyboard, and keeps its place over a restart', async () => {
  const ws = await freshWorkspace('Long');
  // Newest first: "Chore 60" at the top, "Chore 1" at the bottom.
  await createInOrder(Array.from({ length: 60 }, (_, i) => `Chore ${i + 1}`));
  const ids = (await tasksOf(ws)).map((t) => t.id);
  let app = await openMain();
  const openList = list(app).getByRole('list', { name: 'Open tasks' });
  await row(app, 'Chore 60').waitFor();
  expect(await list(app).getByRole('heading').textContent()).toBe('Tasks · 60');

  // The wheel over the list brings the last row into view.
  const scrollToEnd = async (page: AppPage, lastTitle: string) => {
    await row(page, 'Chore 60').hover();
    await expect
      .poll(async () => {
        await page.page.mouse.wheel(0, 2000);
        return row(page, lastTitle).isVisible();
      })
      .toBe(true);
  };
  await scrollToEnd(app, 'Chore 1');
  const last = row(app, 'Chore 1');
  expect(await last.getAttribute('aria-posinset')).toBe('60');
  expect(await last.getAttribute('aria-setsize')).toBe('60');

  // Picked up and moved up 30 places, each key waiting for the one before to take effect; the list
  // scrolls along and draws the rows the carried row passes.
  const handle = last.getByRole('button', { name: 'Drag handle' });
  const announcement = app.page.locator('[id^="DndLiveRegion"]');
  await pickUp(app, handle);
  for (let step = 1; step <= 30; step++) {
    await app.page.keyboard.press('ArrowUp');
    await expect.poll(async () => (await announcement.textContent()) ?? '').toContain(`over droppable area ${ids[59 - step]}`);
  }
  await app.page.keyboard.press('Space');
  const expected = ids.slice(0, 29).concat(ids[59], ids.slice(29, 59));
  await expect.poll(async () => (await tasksOf(ws)).map((t) => t.id)).toEqual(expected);
  expect(app.calls.filter((c) => c.cmd === 'task_reorder').map((c) => c.args)).toEqual([
    { args: { ordered_ids: expected } },
  ]);
  await expect.poll(() => row(app, 'Chore 1').getAttribute('aria-posinset')).toBe('30');
  expect(await openList.getByRole('listitem').count()).toBeLessThan(60);

  await program().restart();
  app = await openMain();
  await row(app, 'Chore 60').waitFor();
  expect((await tasksOf(ws)).map((t) => t.id)).toEqual(expected);
  await scrollToEnd(app, 'Chore 2');
  expect(await row(app, 'Chore 2').getAttribute('aria-posinset')).toBe('60');
  // Back up to the carried row's place.
  await expect
    .poll(async () => {
      await app.page.mouse.wheel(0, -260);
      return row(app, 'Chore 1').isVisible();
    })
    .toBe(true);
  expect(await row(app, 'Chore 1').getAttribute('aria-posinset')).toBe('30');
  expect(app.pageErrors).toEqual([]);
});

test('a task completed here is read back once, the list and the week each', async () => {
  await freshWorkspace('Once');
  await call<TaskRecord>('task_create', { args: { title: 'File the invoice' } });
  const app = await openMain();
  await row(app, 'File the invoice').waitFor();
  const sent = (cmd: string) => app.calls.filter((c) => c.cmd === cmd).length;
  const before = { list: sent('task_list'), week: sent('momentum_snapshot') };

  await row(app, 'File the invoice').getByRole('button', { name: 'Mark done' }).click();
  await list(app).getByRole('button', { name: '1 done' }).waitFor();
  await expect.poll(() => sent('momentum_snapshot')).toBeGreaterThan(before.week);
  // The page hears its own announcement before the host answers it; once that answer is in,
  // and one more turn of the page's loop, any reload the announcement caused has been sent.
  await expect.poll(() => app.opsNamed('event.emit').filter((op) => op.reply).length).toBe(1);
  await app.page.evaluate(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));
  expect({ list: sent('task_list'), week: sent('momentum_snapshot') }).toEqual({
    list: before.list + 1,
    week: before.week + 1,
  });
  expect(app.emitted('task:changed')).toEqual([{ event: 'task:changed', payload: {} }]);
});

test('after a night asleep a deadline chip reads "overdue" moments after waking', async () => {
  const HOUR = 3_600_000;
  await freshWorkspace('Asleep');
  const evening = Date.now();
  const task = await call<TaskRecord>('task_create', { args: { title: 'Send the draft' } });
  await call('task_set_due', { args: { id: task.id, due_ms: evening + 11 * HOUR } });
  const app = await openMain({ clockAt: evening });
  const chip = row(app, 'Send the draft').getByTitle(/^Due /);
  expect(await chip.textContent()).toMatch(/^today /);
  expect(await chip.getAttribute('class')).toContain('text-focus');

  // The page's clock jumps as over a suspend: its timers do not see the time that went by.
  await app.page.clock.setSystemTime(evening + 11.5 * HOUR);
  await expect.poll(() => chip.textContent(), { timeout: 10_000 }).toMatch(/^overdue /);
  expect(await chip.getAttribute('class')).toContain('text-danger');
});

test('a task toggled by another page shows here without a reload', async () => {
  const ws = await freshWorkspace('Elsewhere');
  const task = await call<TaskRecord>('task_create', { args: { title: 'Read the contract' } });
  const app = await openMain();
  await row(app, 'Read the contract').waitFor();

  // The tasks widget's page completes the task as its command client does: the command, then the
  // page-to-page announcement.
  const widget = await AppPage.open(browser(), program(), {}, 'index.html?widget=tasks');
  await widget.page.evaluate(async (id) => {
    // With the token the page keeps for its tab, offered beside the page's protocol.
    const token = sessionStorage.getItem('orvix.access.token');
    const socket = new WebSocket(`ws://${location.host}/ipc/ws?page=${encodeURIComponent(location.search)}`, [
      'orvix',
      `bearer.${token}`,
    ]);
    await new Promise((resolve) => socket.addEventListener('open', resolve, { once: true }));
    const ask = (request: Record<string, unknown>) =>
      new Promise<void>((resolve, reject) => {
        const listener = (message: MessageEvent) => {
          const reply = JSON.parse(String(message.data));
          if (reply.id !== request.id) return;
          socket.removeEventListener('message', listener);
          if (reply.ok) resolve();
          else reject(new Error(String(reply.error)));
        };
        socket.addEventListener('message', listener);
        socket.send(JSON.stringify(request));
      });
    await ask({ id: 1, cmd: 'task_toggle', args: { id } });
    await ask({ id: 2, op: 'event.emit', args: { event: 'task:changed', payload: {} } });
    socket.close();
  }, task.id);

  await list(app).getByRole('button', { name: '1 done' }).waitFor();
  expect(await row(app, 'Read the contract').count()).toBe(0);
  expect((await tasksOf(ws))[0].status).toBe('done');
});

test('a task of no workspace shows in every workspace', async () => {
  const first = await freshWorkspace('First');
  await call('task_create', { args: { title: 'Renew the passport', workspace_id: '' } });
  await call('task_create', { args: { title: 'Only in First' } });
  const app = await openMain();
  await row(app, 'Renew the passport').waitFor();
  await row(app, 'Only in First').waitFor();

  const second = await call<{ id: string }>('workspace_create', { args: { name: 'Second' } });
  await app.page.reload();
  await app.region('Sidebar').getByRole('button', { name: 'Second' }).click();
  await expect.poll(() => row(app, 'Only in First').count()).toBe(0);
  expect(await row(app, 'Renew the passport').count()).toBe(1);
  expect((await call<{ id: string }>('workspace_active')).id).toBe(second.id);
  expect(first).not.toBe(second.id);

  const loose = (await call<TaskRecord[]>('task_list')).find((t) => t.title === 'Renew the passport')!;
  await call('task_delete', { id: loose.id });
});
