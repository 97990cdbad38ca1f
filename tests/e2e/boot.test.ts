// A fresh profile's first start: the page the address with the token leads to, the main layout,
// and the start-up commands answered by the real back end.
import { expect, test } from 'vitest';
import { AppPage, MAIN_REGIONS, STARTUP_COMMANDS, useBrowser } from './support/browser';
import { useProgram } from './support/program';

const program = useProgram();
const browser = useBrowser();

test('the token address leads to the main layout; every start-up command is answered', async () => {
  const app = await AppPage.open(browser(), program());

  // The token left the address at once, and no cookie holds anything.
  expect(new URL(app.page.url()).href).toBe(`${program().info.url.replace(/\/$/, '')}/`);
  expect(await app.context.cookies()).toEqual([]);

  await app.layoutShown();
  await app.startupAnswered();
  for (const [cmd, args] of Object.entries(STARTUP_COMMANDS)) {
    const calls = app.answered(cmd);
    expect(calls.map((call) => call.args), cmd).toEqual(calls.map(() => args));
    expect(calls.map((call) => call.reply?.ok), cmd).toEqual(calls.map(() => true));
  }
  // The first start made the default workspace, and the page was told which one is active.
  const [workspaces] = app.answered('workspace_list');
  const [active] = app.answered('workspace_active');
  expect(workspaces.reply?.value).toEqual([active.reply?.value]);

  expect(await app.bootstrapFailures()).toEqual([]);
  expect(app.pageErrors).toEqual([]);
  expect(await app.page.getByRole('alert').count()).toBe(0);
  for (const scope of MAIN_REGIONS) expect(await app.region(scope).count(), scope).toBe(1);
  expect(await app.theme()).toBe('dark');

  // The page's icon is there, where the page links it.
  const icon = await app.page.evaluate(async () => {
    const link = document.querySelector<HTMLLinkElement>('link[rel="icon"]');
    const reply = await fetch(link?.href ?? '/none');
    return [reply.status, reply.headers.get('content-type')];
  });
  expect(icon).toEqual([200, 'image/png']);
});
