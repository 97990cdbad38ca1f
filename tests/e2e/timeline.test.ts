// The timeline follows the log as the user works, and a scrubbed event stays put.
import { expect, test } from 'vitest';
import { AppPage, useBrowser } from './support/browser';
import { useProgram } from './support/program';

const program = useProgram();
const browser = useBrowser();

test('a new task shows within one poll; a scrubbed event stays while the list grows', async () => {
  const app = await AppPage.open(browser(), program(), () =>
    window.localStorage.setItem('orvix.tutorial.seen.v1', '1'),
  );
  await app.layoutShown();
  const bar = app.region('TimelineBar');
  const detail = bar.getByTestId('timeline-detail');
  await bar.getByText(/^\d+ events$/).waitFor();

  const created = await program().invoke('task_create', { args: { title: 'Write the quarterly report draft now' } });
  expect(created.ok).toBe(true);
  // One poll is 3 s.
  await expect.poll(() => detail.textContent(), { timeout: 4_000, interval: 100 }).toMatch(
    /^k·created · .+ · Write the quarterly report draft now$/,
  );
  const count = Number((await bar.getByText(/^\d+ events$/).textContent())?.split(' ')[0]);

  const slider = bar.getByRole('slider', { name: 'Scrub timeline' });
  await slider.fill('0');
  const scrubbed = await detail.textContent();
  const now = bar.getByRole('button', { name: 'now' });
  expect(await now.isEnabled()).toBe(true);

  for (const title of ['Second', 'Third'])
    expect((await program().invoke('task_create', { args: { title } })).ok).toBe(true);
  await bar.getByText(`${count + 2} events`).waitFor({ timeout: 10_000 });
  expect(await detail.textContent()).toBe(scrubbed);

  await now.click();
  await expect.poll(() => detail.textContent()).toMatch(/ · Third$/);
  expect(await now.isDisabled()).toBe(true);
  expect(app.pageErrors).toEqual([]);
});
