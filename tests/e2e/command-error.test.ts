// A start-up command that fails in the back end: the page says so on its console with the
// program's own error text, unchanged, and takes the other commands' answers as usual.
import { execFileSync } from 'node:child_process';
import { expect, test } from 'vitest';
import { AppPage, STARTUP_COMMANDS, useBrowser } from './support/browser';
import { useProgram } from './support/program';

const program = useProgram();
const browser = useBrowser();

// Of the start-up commands only this one reads the event log itself; the others answer from the
// state rebuilt at start.
const READS_THE_LOG = 'momentum_snapshot';

test("a failing start-up command's error text reaches the page's console unchanged", async () => {
  const args = STARTUP_COMMANDS[READS_THE_LOG];
  // The call waits for the start to finish: the log has been read into the state by then.
  expect(await program().invoke(READS_THE_LOG, args)).toMatchObject({ ok: true });

  // Another program (sqlite3) moves the log table away under the running one.
  execFileSync('sqlite3', [program().databasePath, 'ALTER TABLE events RENAME TO events_moved;']);
  const native = await program().invoke(READS_THE_LOG, args);
  expect(native.ok).toBe(false);
  expect(native.error).toEqual(expect.stringContaining('no such table: events'));

  const app = await AppPage.open(browser(), program());
  await app.startupAnswered();
  const replies = (cmd: string) => app.answered(cmd).map((call) => call.reply);
  expect(replies(READS_THE_LOG)).toContainEqual({ ok: false, error: native.error });
  for (const cmd of Object.keys(STARTUP_COMMANDS).filter((c) => c !== READS_THE_LOG)) {
    expect(replies(cmd).every((reply) => reply?.ok), cmd).toBe(true);
  }

  await expect.poll(async () => (await app.bootstrapFailures()).length).toBeGreaterThan(0);
  const failures = await app.bootstrapFailures();
  expect(failures).toHaveLength(1);
  const [{ slice, reason, text }] = failures;
  expect(reason).toBe(native.error);
  expect(text).toBe(`[bootstrap] slice "${slice}" failed: ${native.error}`);

  // The same call through the plain HTTP form still answers the same text.
  expect(await program().invoke(READS_THE_LOG, args)).toEqual(native);
});
