// An ordinary stop and start of the program gives it a new token: the tabs of the last run say
// so, keep what was typed in them, and come back once the new address is opened.
import { expect, test } from 'vitest';
import { openTourSeen, useBrowser } from './support/browser';
import { useProgram } from './support/program';

const program = useProgram();
const browser = useBrowser();
const WAIT = { timeout: 60_000 };
const RESTARTED = 'Orvix was restarted';

test('after a restart the open windows say so and keep what was typed; the new address brings them back', async () => {
  const p = program();
  const main = await openTourSeen(browser(), p);
  const widget = await main.windowOpened(() => p.value('open_tasks_widget'));
  await widget.page.getByText('Nothing open. Type above to add a task.').waitFor(WAIT);
  const oldToken = p.info.token;

  await p.restart();
  expect(p.info.token).not.toBe(oldToken);

  for (const page of [main, widget]) {
    await page.page.getByRole('alert').filter({ hasText: RESTARTED }).waitFor(WAIT);
    expect(await page.page.getByRole('alert').filter({ hasText: RESTARTED }).textContent()).toContain(
      'Open the address Orvix printed when it started again',
    );
  }

  // A task typed and sent with Enter stays in its field, which says it was not added.
  const field = main.page.getByPlaceholder('Add a task…');
  await field.fill('Written after the restart');
  await field.press('Enter');
  await main.page.getByRole('alert').filter({ hasText: 'Task not added: no connection to the program' }).waitFor(WAIT);
  expect(await field.inputValue()).toBe('Written after the restart');
  const small = widget.page.getByPlaceholder('+ task');
  await small.fill('Also kept');
  await small.press('Enter');
  await widget.page.getByRole('alert').filter({ hasText: 'Task not added: no connection to the program' }).waitFor(WAIT);
  expect(await small.inputValue()).toBe('Also kept');
  expect(await p.value('task_list')).toEqual([]);

  // The new printed address, opened in the same tab, lets the main window in again; the widget
  // it opens again is the same browser window, which takes the new token and loads anew.
  await main.page.goto(p.pageUrl);
  await expect.poll(() => main.answered('workspace_list').length, WAIT).toBe(2);
  await expect.poll(() => main.page.getByRole('alert').filter({ hasText: RESTARTED }).count(), WAIT).toBe(0);
  await p.value('open_tasks_widget');
  await expect.poll(() => widget.page.getByRole('alert').filter({ hasText: RESTARTED }).count(), WAIT).toBe(0);
  await small.fill('Added by the new run');
  await small.press('Enter');
  await widget.page.getByText('Added by the new run').waitFor(WAIT);
  expect((await p.value<{ title: string }[]>('task_list')).map((t) => t.title)).toEqual(['Added by the new run']);
  expect(main.context.pages().filter((page) => new URL(page.url()).search === '?widget=tasks')).toHaveLength(1);
});
