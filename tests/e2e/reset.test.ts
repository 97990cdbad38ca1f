// "Reset all data…": after the confirmation, local storage keeps only the theme, the database
// moves into a backup, and the same tab comes back by itself to an empty program.
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test } from 'vitest';
import { AppPage, useBrowser } from './support/browser';
import { useProgram } from './support/program';

const program = useProgram();
const browser = useBrowser();

test('reset after confirming keeps only the theme and the program comes back empty in the same tab', async () => {
  expect((await program().invoke('task_create', { args: { title: 'Before the reset' } })).ok).toBe(true);
  const before = program().info;

  const app = await AppPage.open(browser(), program(), () => {
    if (window.sessionStorage.getItem('seeded')) return;
    window.sessionStorage.setItem('seeded', '1');
    window.localStorage.setItem('orvix-theme', '{"state":{"theme":"light"},"version":0}');
    window.localStorage.setItem('orvix.tutorial.seen.v1', '1');
    window.localStorage.setItem('orvix.telemetry.consent', 'denied');
  });
  await app.startupAnswered();
  await app.layoutShown();
  const origin = new URL(app.page.url()).origin;
  await app.page.keyboard.press('Control+,');
  const settings = app.page.getByRole('dialog', { name: 'Settings' });
  await settings.getByRole('tab', { name: 'Diagnostics' }).click();

  const reloaded = app.page.waitForEvent('load', { timeout: 60_000 });
  await settings.getByRole('button', { name: 'Reset all data…' }).click();
  expect(await app.answerDialog('Reset')).toMatch(/^Reset Orvix to a clean state\?\n\nThis wipes every task/);
  await reloaded;
  expect(app.browserDialogs).toEqual([]);

  // The same tab, at the same origin, with what the reset kept.
  expect(new URL(app.page.url()).origin).toBe(origin);
  await app.startupAnswered();
  const kept = await app.page.evaluate(() => Object.keys(window.localStorage));
  expect(kept).toEqual(['orvix-theme']);
  expect(await app.theme()).toBe('light');
  // First-run state again: the tour opens and the banner asks.
  await app.page.getByText('Quick tour · 1 / 11').waitFor();
  await app.page.getByRole('dialog', { name: 'Help improve Orvix?' }).waitFor();

  // The program came back on the same port with the same token (it writes them anew).
  await expect.poll(() => existsSync(program().hostFile)).toBe(true);
  const after = JSON.parse(readFileSync(program().hostFile, 'utf8'));
  expect({ port: after.port, token: after.token }).toEqual({ port: before.port, token: before.token });
  const tasks = await program().invoke('task_list');
  expect(tasks).toEqual({ ok: true, value: [] });
  const backups = readdirSync(program().dataDir).filter((name) => name.startsWith('backup-'));
  expect(backups).toHaveLength(1);
  expect(existsSync(join(program().dataDir, backups[0], 'orvix.db'))).toBe(true);
  expect(app.pageErrors).toEqual([]);
});
