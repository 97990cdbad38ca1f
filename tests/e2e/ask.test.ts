// The Ask pane against the fake model server: streamed answers, Stop and Escape, the history and
// the model choice.
import { expect, test } from 'vitest';
import { AppPage, useBrowser } from './support/browser';
import { useModelServer } from './support/model-server';
import { useProgram } from './support/program';

const models = useModelServer();
const program = useProgram(() => ({ env: { ORVIX_OLLAMA_URL: models().url } }));
const browser = useBrowser();

async function openAsk(): Promise<AppPage> {
  const app = await AppPage.open(browser(), program(), () =>
    window.localStorage.setItem('orvix.tutorial.seen.v1', '1'),
  );
  await app.layoutShown();
  await app.startupAnswered();
  await app.region('CommandBar').getByRole('button', { name: 'Ask Orvix' }).click();
  await app.page.getByRole('dialog', { name: 'Ask Orvix' }).waitFor();
  return app;
}

const pane = (app: AppPage) => app.page.getByRole('dialog', { name: 'Ask Orvix' });
const answer = (app: AppPage) => pane(app).getByTestId('ask-answer');

async function history(): Promise<{ prompt: string; response: string }[]> {
  const reply = await program().invoke('ai_history', { limit: 50 });
  expect(reply.ok).toBe(true);
  return reply.value as { prompt: string; response: string }[];
}

test('an answer streams in piece by piece, in order, and is kept in the history', async () => {
  models().chat = { pieces: ['Plan:', ' write', ' <b>the</b>', ' report.'], delayMs: 250 };
  const app = await openAsk();
  await pane(app).getByRole('combobox', { name: 'Active local model' }).waitFor();
  await pane(app).getByRole('textbox', { name: 'Question' }).fill('What should I do next?');
  await app.page.keyboard.press('Control+Enter');

  // Every text the answer shows on the way is a prefix of the next one.
  const seen: string[] = [];
  await expect
    .poll(
      async () => {
        const text = (await answer(app).textContent()) ?? '';
        if (seen.at(-1) !== text) seen.push(text);
        return text;
      },
      { interval: 30, timeout: 20_000 },
    )
    .toBe('Plan: write <b>the</b> report.');
  expect(seen.length).toBeGreaterThan(2);
  for (let i = 1; i < seen.length; i++) expect(seen[i].startsWith(seen[i - 1])).toBe(true);
  expect(await pane(app).locator('b').count()).toBe(0);
  await pane(app).getByRole('button', { name: 'Send' }).waitFor();

  await expect.poll(async () => (await history())[0]?.response).toBe('Plan: write <b>the</b> report.');
  await pane(app).getByRole('button', { name: 'History' }).click();
  const row = pane(app).getByRole('button', { name: /What should I do next\?/ });
  await row.waitFor();
  expect(await row.textContent()).toContain('just now');
  await pane(app).getByRole('textbox', { name: 'Question' }).fill('');
  await row.click();
  expect(await pane(app).getByRole('textbox', { name: 'Question' }).inputValue()).toBe('What should I do next?');
  expect(await answer(app).textContent()).toBe('Plan: write <b>the</b> report.');
  expect(app.pageErrors).toEqual([]);
});

test('past exchanges wait for a streaming answer before they open', async () => {
  models().chat = { pieces: ['Earlier', ' answer.'], delayMs: 20 };
  const app = await openAsk();
  const question = pane(app).getByRole('textbox', { name: 'Question' });
  await question.fill('An earlier question');
  await pane(app).getByRole('button', { name: 'Send' }).click();
  await expect.poll(() => answer(app).textContent(), { timeout: 20_000 }).toBe('Earlier answer.');
  await pane(app).getByRole('button', { name: 'Send' }).waitFor();

  const pieces = ['Slow', ' one', ' two', ' three', ' four', ' five', ' six', ' seven', '.'];
  models().chat = { pieces, delayMs: 600 };
  await question.fill('A slow question');
  await pane(app).getByRole('button', { name: 'Send' }).click();
  await expect.poll(() => answer(app).textContent(), { timeout: 20_000 }).toMatch(/^Slow/);
  await pane(app).getByRole('button', { name: 'History' }).click();
  const past = pane(app).getByRole('button', { name: /An earlier question/ });
  await past.waitFor();
  expect(await pane(app).getByRole('button', { name: 'Streaming…' }).count()).toBe(1);
  expect(await past.isDisabled()).toBe(true);
  await expect.poll(() => past.isEnabled(), { timeout: 20_000 }).toBe(true);
  await past.click();
  expect(await question.inputValue()).toBe('An earlier question');
  expect(await answer(app).textContent()).toBe('Earlier answer.');
});

test.each([
  ['"Stop"', (app: AppPage) => pane(app).getByRole('button', { name: 'Stop' }).click()],
  ['Escape', (app: AppPage) => app.page.keyboard.press('Escape')],
])('%s stops a running answer: nothing more arrives and nothing is recorded', async (_, stop) => {
  // Slow enough that the stop lands well before the last piece on a busy machine.
  models().chat = { pieces: ['First', ' second', ' third', ' fourth', ' fifth', ' sixth'], delayMs: 1_500 };
  const before = (await history()).length;
  const app = await openAsk();
  await pane(app).getByRole('textbox', { name: 'Question' }).fill('Count slowly');
  await pane(app).getByRole('button', { name: 'Send' }).click();
  await expect.poll(() => answer(app).textContent()).toMatch(/^First/);
  await stop(app);
  // A piece that arrived before the stop may still be drawn; read the answer once the stream
  // has ended, then nothing may change any more.
  await pane(app).getByRole('button', { name: 'Send' }).waitFor({ timeout: 10_000 });
  const shown = await answer(app).textContent();
  expect(shown).toMatch(/^First/);
  expect(shown).not.toContain('sixth');
  // The pane stays open, and a second Escape closes it.
  expect(await pane(app).count()).toBe(1);
  await new Promise((resolve) => setTimeout(resolve, 1_000));
  expect(await answer(app).textContent()).toBe(shown);
  expect(app.answered('ai_cancel').length).toBe(1);
  expect((await history()).length).toBe(before);
  await app.page.keyboard.press('Escape');
  await pane(app).waitFor({ state: 'detached' });
});

test('a model chosen in the pane is the assistant\'s model from then on', async () => {
  models().models = ['llama3.2:3b', 'qwen2.5:7b', 'nomic-embed-text:latest'];
  const app = await openAsk();
  const select = pane(app).getByRole('combobox', { name: 'Active local model' });
  await select.waitFor();
  expect(await select.inputValue()).toBe('llama3.2:3b');
  await select.selectOption('qwen2.5:7b');
  await expect
    .poll(async () => ((await program().invoke('ai_settings_get')).value as { model: string }).model)
    .toBe('qwen2.5:7b');

  await program().restart();
  const settings = await program().invoke('ai_settings_get');
  expect((settings.value as { model: string }).model).toBe('qwen2.5:7b');
});
