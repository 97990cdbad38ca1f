// The command bar: the running version, the theme switch, and the sound controls of the focus
// popover, which change the program's own audio state.
import { expect, test } from 'vitest';
import { AppPage, useBrowser } from './support/browser';
import { useProgram } from './support/program';

const program = useProgram();
const browser = useBrowser();

const skipTour = () => window.localStorage.setItem('orvix.tutorial.seen.v1', '1');

async function openMain(): Promise<AppPage> {
  const app = await AppPage.open(browser(), program(), skipTour);
  await app.layoutShown();
  await app.startupAnswered();
  return app;
}

async function audioState(): Promise<Record<string, unknown>> {
  const reply = await program().invoke('audio_state');
  expect(reply.ok).toBe(true);
  return reply.value as Record<string, unknown>;
}

test('the bar shows the running version; the theme switch lasts over a reload', async () => {
  const app = await openMain();
  const info = await program().invoke('get_runtime_info');
  const version = (info.value as { version: string }).version;
  const bar = app.region('CommandBar');
  await bar.getByText(`v${version}`).waitFor();

  const toggle = bar.getByRole('button', { name: 'Toggle theme' });
  expect(await toggle.getAttribute('title')).toBe('Switch to light theme');
  await toggle.click();
  expect(await app.theme()).toBe('light');
  expect(await toggle.getAttribute('title')).toBe('Switch to dark theme');

  await app.page.reload();
  await app.layoutShown();
  expect(await app.theme()).toBe('light');
  // The moon, drawn (not a glyph of the machine's fonts).
  const icon = app.region('CommandBar').getByRole('button', { name: 'Toggle theme' }).locator('svg');
  expect(await icon.getAttribute('data-icon')).toBe('moon');
  expect(app.pageErrors).toEqual([]);
});

test('mute, volume and the sound choice reach the audio engine', async () => {
  const app = await openMain();
  await app.region('CommandBar').getByRole('button', { name: /Focus/ }).click();
  const popover = app.page.getByRole('dialog', { name: 'Sound, focus, widgets' });
  await popover.waitFor();
  expect(await popover.getByText('Not supported on this desktop').count()).toBe(1);

  const slider = popover.getByRole('slider', { name: 'Completion volume' });
  await slider.fill('30');
  await expect.poll(async () => (await audioState()).volume).toBeCloseTo(0.3, 5);
  await popover.getByText('Volume 30%').waitFor();

  await popover.getByRole('button', { name: 'Chime' }).click();
  await expect.poll(async () => (await audioState()).sound).toBe('chime');
  await expect.poll(() => app.answered('audio_test').length).toBe(1);

  await popover.getByRole('button', { name: 'On', exact: true }).click();
  await expect.poll(async () => (await audioState()).muted).toBe(true);
  await popover.getByRole('button', { name: 'Muted' }).waitFor();
  expect(await popover.getByRole('button', { name: 'Test' }).isDisabled()).toBe(true);

  // The settings outlive the program.
  await program().restart();
  expect(await audioState()).toMatchObject({ muted: true, sound: 'chime' });
  expect((await audioState()).volume).toBeCloseTo(0.3, 5);
});
