// The settings pane as a user goes through it: the assistant's endpoint and model (from a fake
// model server), the timer presets, audio, diagnostics with the crash files, and About.
import { mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test } from 'vitest';
import { AppPage, useBrowser } from './support/browser';
import { pastFirstRun } from './support/first-run';
import { useModelServer } from './support/model-server';
import { useProgram } from './support/program';

const models = useModelServer();
const program = useProgram(() => ({ env: { ORVIX_OLLAMA_URL: models().url } }));
const browser = useBrowser();

async function openSettings(): Promise<AppPage> {
  const app = await AppPage.open(browser(), program(), pastFirstRun);
  await app.layoutShown();
  await app.startupAnswered();
  await app.page.keyboard.press('Control+,');
  await dialog(app).waitFor({ state: 'visible' });
  await dialog(app).getByText('loading…').waitFor({ state: 'detached' });
  return app;
}

const dialog = (app: AppPage) => app.page.getByRole('dialog', { name: 'Settings' });
const tab = (app: AppPage, name: string) => dialog(app).getByRole('tab', { name }).click();

test('Orvix AI: the endpoint is trimmed and validated, the model list comes from the model server', async () => {
  models().models = ['mistral:7b', 'qwen2:1.5b'];
  const app = await openSettings();
  const endpoint = dialog(app).getByRole('textbox', { name: 'Ollama endpoint' });
  expect(await endpoint.inputValue()).toBe(models().url);

  await endpoint.fill(`  ${models().url}///  `);
  await endpoint.press('Enter');
  await expect.poll(() => endpoint.inputValue()).toBe(models().url);

  for (const [typed, refusal] of [
    ['localhost:11434', 'invalid: endpoint must be http(s)://…'],
    ['   ', 'invalid: endpoint required'],
  ]) {
    await endpoint.fill(typed);
    await endpoint.press('Enter');
    await dialog(app).getByText(refusal, { exact: true }).waitFor();
    expect(await endpoint.inputValue()).toBe(models().url);
  }

  const model = dialog(app).getByRole('combobox', { name: 'Model' });
  expect(await model.locator('option').allTextContents()).toEqual([
    'llama3.2:3b (not installed)',
    'mistral:7b',
    'qwen2:1.5b',
  ]);
  expect(await dialog(app).getByText('2 installed').count()).toBe(1);
  await model.selectOption('mistral:7b');
  await expect
    .poll(async () => ((await program().invoke('ai_settings_get')).value as { model: string }).model)
    .toBe('mistral:7b');
  await expect.poll(() => model.locator('option').count()).toBe(2);
});

test('Timers and Audio: presets are stored sorted and deduplicated; mute fixes the ding slider', async () => {
  const app = await openSettings();
  await tab(app, 'Timers');
  const presets = dialog(app).getByRole('textbox', { name: 'Default timer durations (minutes)' });
  await presets.fill('25, 50, 25, 0, x, 2000');
  await presets.press('Enter');
  await expect.poll(() => presets.inputValue()).toBe('25, 50');
  expect(await dialog(app).getByText(/^\d+m$/).allTextContents()).toEqual(['25m', '50m']);
  const view = await program().invoke('settings_get');
  expect((view.value as { timer_presets_min: number[] }).timer_presets_min).toEqual([25, 50]);
  await presets.fill('soon');
  await presets.press('Enter');
  await dialog(app).getByText('at least one positive number required').waitFor();

  await tab(app, 'Audio');
  await dialog(app).getByRole('button', { name: 'Bell' }).click();
  await expect.poll(() => app.answered('audio_test').length).toBe(1);
  await dialog(app).getByRole('switch', { name: 'Muted' }).click();
  const ding = dialog(app).getByRole('slider', { name: 'Completion ding volume' });
  await expect.poll(() => ding.isDisabled()).toBe(true);
  expect(await ding.inputValue()).toBe('0');
  expect(await dialog(app).getByRole('slider', { name: 'Ambient volume' }).isDisabled()).toBe(false);
  const audio = (await program().invoke('audio_state')).value as { muted: boolean; sound: string };
  expect(audio).toMatchObject({ muted: true, sound: 'bell' });
});

test('Diagnostics: the data folder, the event count, and crash files listed, viewed and cleared', async () => {
  const crashes = join(program().root, 'data', 'orvix', 'crashes');
  mkdirSync(crashes, { recursive: true });
  writeFileSync(join(crashes, '1765000000000.log'), 'thread main panicked at src/app/run.cpp:12\nbacktrace:\n  0: orvix::run\n');
  writeFileSync(join(crashes, '1765000001000.log'), 'thread orvix-audio panicked at boom\n');

  const app = await openSettings();
  await tab(app, 'Diagnostics');
  await dialog(app).getByText(program().dataDir, { exact: true }).waitFor();
  await dialog(app).getByText(/^[\d,]+ events? in store$/).waitFor();

  await dialog(app).getByText('1765000001000.log').waitFor();
  expect(await dialog(app).getByText(/^17650000\d+\.log$/).allTextContents()).toEqual([
    '1765000001000.log',
    '1765000000000.log',
  ]);
  await dialog(app).getByText('1765000000000.log').click();
  const viewer = app.page.getByRole('dialog', { name: '1765000000000.log' });
  await viewer.getByText(/backtrace:/).waitFor();
  await viewer.getByRole('button', { name: 'Close' }).click();
  await viewer.waitFor({ state: 'detached' });

  await dialog(app).getByRole('button', { name: 'Clear all' }).click();
  expect(await app.answerDialog('Cancel')).toBe('Delete 2 crash logs?');
  expect(readdirSync(crashes)).toHaveLength(2);
  await dialog(app).getByRole('button', { name: 'Clear all' }).click();
  expect(await app.answerDialog('Delete')).toBe('Delete 2 crash logs?');
  await dialog(app).getByText('No crashes recorded.').waitFor();
  expect(app.browserDialogs).toEqual([]);
  expect(readdirSync(crashes)).toEqual([]);
  expect(await dialog(app).getByRole('button', { name: 'Clear all' }).isDisabled()).toBe(true);

  // Escape closes the whole dialog, also with the viewer open.
  await app.page.keyboard.press('Escape');
  await dialog(app).waitFor({ state: 'detached' });
});

test('About: the running version, the consent switch and an update check the browser host cannot make', async () => {
  const app = await openSettings();
  await tab(app, 'About');
  await dialog(app).getByText(/^v0\.1\.11 · /).waitFor();
  const consent = dialog(app).getByRole('switch', { name: 'Share anonymous usage stats (weekly)' });
  expect(await consent.getAttribute('aria-checked')).toBe('false');
  await consent.click();
  expect(await app.page.evaluate(() => window.localStorage.getItem('orvix.telemetry.consent'))).toBe('granted');
  await consent.click();
  expect(await app.page.evaluate(() => window.localStorage.getItem('orvix.telemetry.consent'))).toBe('denied');

  await dialog(app).getByRole('button', { name: 'Check for updates' }).click();
  const failed = dialog(app).getByText('Check failed — see Diagnostics.');
  await failed.waitFor();
  expect(await failed.getAttribute('title')).toBe('the browser host does not check for updates');
  expect(await dialog(app).getByText("You're on the latest version.").count()).toBe(0);
  expect(app.opsNamed('updater.check').length).toBeGreaterThan(0);
  expect(app.opsNamed('updater.download_and_install')).toEqual([]);
});
