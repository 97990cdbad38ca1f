// The printed address in Firefox ESR: the token leaves the address and rides on the page's own
// socket, a reload and a widget window find it, and after a restart the window says so.
import { expect, test } from 'vitest';
import { openInFirefox, useFirefox } from './support/firefox';
import { useProgram } from './support/program';

const program = useProgram();
const firefox = useFirefox();

const listed = (title: string) =>
  new Function(`return document.body.innerText.includes(${JSON.stringify(title)})`) as () => boolean;

test('the printed address opens, reloads and opens a widget in Firefox, and a restart is said', async () => {
  const p = program();
  await p.value('task_create', { args: { title: 'Seen from Firefox' } });
  const page = await openInFirefox(firefox(), p, {
    init: () => window.localStorage.setItem('orvix.tutorial.seen.v1', '1'),
  });
  await page.waitForFunction(listed('Seen from Firefox'));
  expect(page.url()).toBe(`${p.info.url.replace(/\/$/, '')}/`);
  expect(await page.evaluate(() => document.cookie)).toBe('');

  await page.reload();
  await page.waitForFunction(listed('Seen from Firefox'));

  const opened = firefox().waitForTarget((target) => target.url().includes('widget=tasks'));
  await p.value('open_tasks_widget');
  const widget = await (await opened).page();
  await widget!.waitForFunction(listed('Seen from Firefox'));
  expect(new URL(widget!.url()).hash).toBe('');

  await p.restart();
  await page.waitForFunction(listed('Orvix was restarted'), { timeout: 60_000 });
});
