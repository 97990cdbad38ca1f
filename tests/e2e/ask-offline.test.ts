// The Ask pane when no model server answers.
import { expect, test } from 'vitest';
import { AppPage, useBrowser } from './support/browser';
import { useProgram } from './support/program';

// The program's default environment points the assistant at a port nobody listens on.
const program = useProgram();
const browser = useBrowser();

test('offline: the notice, "Send" disabled, and a forced send shows the error', async () => {
  const app = await AppPage.open(browser(), program(), () =>
    window.localStorage.setItem('orvix.tutorial.seen.v1', '1'),
  );
  await app.layoutShown();
  await app.region('CommandBar').getByRole('button', { name: 'Ask Orvix' }).click();
  const pane = app.page.getByRole('dialog', { name: 'Ask Orvix' });
  await pane.getByText("Ollama isn't reachable.").waitFor();
  expect(await pane.getByText('· offline').count()).toBe(1);
  expect(await pane.getByText('ollama.com').count()).toBe(1);
  expect(await pane.getByRole('link').count()).toBe(0);
  expect(await pane.locator('pre').textContent()).toBe('ollama serve   # starts the sidecar\nollama pull llama3.2:3b');

  const field = pane.getByRole('textbox', { name: 'Question' });
  await field.fill('Anyone there?');
  expect(await pane.getByRole('button', { name: 'Send' }).isDisabled()).toBe(true);
  await field.press('Control+Enter');
  await pane.getByText(/^Error: invalid: ollama request: could not connect to ollama/).waitFor();
  expect(app.pageErrors).toEqual([]);
});
