import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { AiExchange, AiHealth } from '../../api';
import { createFakeHost, type FakeHost } from '../../host/fake';
import { useTransport } from '../../host';
import { usePaletteStore } from '../../store/overlays';
import { AskOrvix } from './AskOrvix';
import { relativeTime } from './relativeTime';

let fake: FakeHost;
let finish: (outcome: { text: string } | { error: string }) => void;
let requestId: string;

const health = (over: Partial<AiHealth> = {}): AiHealth => ({
  available: true,
  endpoint: 'http://127.0.0.1:11434',
  model: 'llama3.2:3b',
  installed_models: ['llama3.2:3b', 'qwen2.5:7b'],
  error: null,
  ...over,
});

const exchanges: AiExchange[] = [
  { id: 'x2', ts_ms: Date.now() - 5 * 60_000, prompt: 'Plan my day', response: 'Write, then rest.', model: 'llama3.2:3b' },
  { id: 'x1', ts_ms: Date.now() - 3 * 3_600_000, prompt: 'Older', response: 'Yes.', model: 'qwen2.5:7b' },
];

beforeEach(() => {
  fake = createFakeHost();
  fake.page('main');
  fake.answer('ai_health', { value: health() });
  fake.answer('ai_history', { value: exchanges });
  fake.answer('ai_cancel', { value: true });
  fake.answer('ai_set_model', ({ model }) => ({ endpoint: 'http://127.0.0.1:11434', model }));
  fake.answer('ai_ask', (args) => {
    requestId = (args.args as { request_id: string }).request_id;
    return new Promise((resolve, reject) => {
      finish = (outcome) =>
        'error' in outcome ? reject(outcome.error) : resolve({ request_id: requestId, text: outcome.text });
    });
  });
  render(<AskOrvix />);
});

afterEach(() => {
  cleanup();
  useTransport(null);
  usePaletteStore.setState(usePaletteStore.getInitialState(), true);
});

const settle = () => act(async () => {});
async function openWith(action: () => void) {
  act(action);
  await settle();
}
const chunk = async (delta: string) => {
  act(() => fake.emit('ai:chunk', { request_id: requestId, delta }));
};
const end = async (outcome: { text: string } | { error: string }) => {
  finish(outcome);
  await settle();
};
const dialog = () => screen.queryByRole('dialog', { name: 'Ask Orvix' });
const field = () => screen.getByRole('textbox', { name: 'Question' }) as HTMLTextAreaElement;
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const answer = () => screen.queryByTestId('ask-answer')?.textContent ?? null;
const asks = () => fake.commands('ai_ask').map((r) => (r.args.args as { prompt: string }).prompt);
const escape = () =>
  act(() => {
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  });

describe('AskOrvix', () => {
  it('sends a prompt it opens with at once, streams the pieces and ends on the returned text', async () => {
    await openWith(() => usePaletteStore.getState().ask('  Recap today  '));
    expect(asks()).toEqual(['Recap today']);
    expect((fake.commands('ai_ask')[0].args.args as { include_context: boolean }).include_context).toBe(true);
    expect(button('Streaming…').disabled).toBe(true);
    expect(field().disabled).toBe(true);
    await chunk('You <b>finished</b>');
    await chunk('  two\ntasks');
    expect(answer()).toBe('You <b>finished</b>  two\ntasks');
    expect(document.querySelector('b')).toBeNull();
    // A piece went missing on the way: the returned text is the whole answer.
    await end({ text: 'You <b>finished</b>  two\ntasks, well done.' });
    expect(answer()).toBe('You <b>finished</b>  two\ntasks, well done.');
    expect(button('Send').disabled).toBe(false);
    expect(screen.queryByRole('button', { name: 'Stop' })).toBeNull();
  });

  it('opening with an empty prompt only checks the server; Ctrl+Enter sends, a blank prompt not', async () => {
    await openWith(() => usePaletteStore.getState().ask(''));
    expect(asks()).toEqual([]);
    expect(fake.commands('ai_health')).toHaveLength(1);
    expect(screen.getByText(/Replies stream here\./)).toBeTruthy();
    expect(button('Send').disabled).toBe(true);
    fireEvent.change(field(), { target: { value: '   ' } });
    fireEvent.keyDown(field(), { key: 'Enter', ctrlKey: true });
    expect(asks()).toEqual([]);
    fireEvent.change(field(), { target: { value: 'Plan' } });
    fireEvent.keyDown(field(), { key: 'Enter', metaKey: true });
    await settle();
    expect(asks()).toEqual(['Plan']);
  });

  it('Escape stops a stream first and keeps what was shown; the next Escape closes', async () => {
    await openWith(() => usePaletteStore.getState().ask('Go'));
    await chunk('Half');
    escape();
    expect(fake.commands('ai_cancel').map((r) => r.args)).toEqual([{ requestId }]);
    expect(dialog()).not.toBeNull();
    await chunk(' more');
    await end({ text: 'Half more' });
    expect(answer()).toBe('Half');
    expect(screen.getByText('close')).toBeTruthy();
    escape();
    expect(dialog()).toBeNull();
  });

  it('"Stop" cancels too', async () => {
    await openWith(() => usePaletteStore.getState().ask('Go'));
    fireEvent.click(button('Stop'));
    expect(fake.commands('ai_cancel')).toHaveLength(1);
    await end({ text: '' });
  });

  it('keeps a running answer over closing and reopening, and refuses another question meanwhile', async () => {
    await openWith(() => usePaletteStore.getState().ask('First'));
    await chunk('Part one');
    fireEvent.mouseDown(dialog()!.parentElement!);
    expect(dialog()).toBeNull();
    await chunk(', part two');
    await openWith(() => usePaletteStore.getState().ask('Second'));
    expect(answer()).toBe('Part one, part two');
    expect(field().value).toBe('First');
    expect(asks()).toEqual(['First']);
    await end({ text: 'Part one, part two.' });
    expect(answer()).toBe('Part one, part two.');

    // Once it has ended, a reopening starts afresh.
    act(() => usePaletteStore.getState().closeAsk());
    await openWith(() => usePaletteStore.getState().ask(''));
    expect(answer()).toBeNull();
    expect(field().value).toBe('');
  });

  it('opens on the history, which fills the question and answer without asking', async () => {
    await openWith(() => usePaletteStore.getState().askHistory());
    expect(fake.commands('ai_history').map((r) => r.args)).toEqual([{ limit: 30 }]);
    expect(asks()).toEqual([]);
    const rows = screen.getAllByRole('button', { name: /Plan my day|Older/ });
    expect(rows.map((r) => r.textContent)).toEqual([
      '5m agollama3.2:3bPlan my dayWrite, then rest.',
      '3h agoqwen2.5:7bOlderYes.',
    ]);
    fireEvent.click(rows[0]);
    expect(field().value).toBe('Plan my day');
    expect(answer()).toBe('Write, then rest.');
    expect(asks()).toEqual([]);
  });

  it('past exchanges wait while an answer streams: not clickable until it ends', async () => {
    await openWith(() => usePaletteStore.getState().ask('Live'));
    await chunk('streaming');
    fireEvent.click(button('History'));
    await settle();
    const past = () => screen.getAllByRole('button', { name: /Plan my day/ })[0] as HTMLButtonElement;
    expect(past().disabled).toBe(true);
    expect(past().className).toContain('disabled:cursor-wait');
    fireEvent.click(past());
    expect(field().value).toBe('Live');

    // The list stays; once the answer is in, an exchange opens.
    await end({ text: 'streaming' });
    expect(past().disabled).toBe(false);
    fireEvent.click(past());
    expect([field().value, answer()]).toEqual(['Plan my day', 'Write, then rest.']);
  });

  it('shows the health of the latest check when an earlier one answers after it', async () => {
    const replies: ((h: AiHealth) => void)[] = [];
    fake.answer('ai_health', () => new Promise<AiHealth>((resolve) => replies.push(resolve)));
    await openWith(() => usePaletteStore.getState().ask(''));
    escape();
    await openWith(() => usePaletteStore.getState().ask(''));
    expect(replies).toHaveLength(2);
    await act(async () => replies[1](health({ model: 'qwen2.5:7b' })));
    await act(async () => replies[0](health({ available: false, installed_models: [], error: 'timed out' })));
    expect(screen.queryByText('· offline')).toBeNull();
    const select = screen.getByRole('combobox', { name: 'Active local model' }) as HTMLSelectElement;
    expect(select.value).toBe('qwen2.5:7b');
  });

  it('shows an empty or failed history as empty', async () => {
    fake.fail('ai_history', 'boom');
    await openWith(() => usePaletteStore.getState().askHistory());
    expect(screen.getByText('No saved exchanges yet. Anything you ask Orvix will appear here.')).toBeTruthy();
  });

  it('offline: the notice in plain text, "Send" disabled, and Ctrl+Enter reports the failure', async () => {
    fake.answer('ai_health', {
      value: health({ available: false, installed_models: [], error: 'could not connect to ollama (is it running on 127.0.0.1:11434?)' }),
    });
    await openWith(() => usePaletteStore.getState().ask(''));
    expect(screen.getByText('· offline')).toBeTruthy();
    const notice = screen.getByRole('status');
    expect(notice.textContent).toBe(
      "Ollama isn't reachable.could not connect to ollama (is it running on 127.0.0.1:11434?)" +
        'Install from ollama.com, then run:ollama serve   # starts the sidecar\nollama pull llama3.2:3b',
    );
    expect(notice.querySelector('a')).toBeNull();
    fireEvent.change(field(), { target: { value: 'Hi' } });
    expect(button('Send').disabled).toBe(true);
    fireEvent.keyDown(field(), { key: 'Enter', ctrlKey: true });
    await settle();
    expect(asks()).toEqual(['Hi']);
    await end({ error: 'invalid: ollama request: could not connect to ollama (is it running on 127.0.0.1:11434?)' });
    expect(screen.getByText(/^Error: invalid: ollama request: could not connect/)).toBeTruthy();
  });

  it('a failed health check reads "· checking…" and leaves "Send" enabled', async () => {
    fake.fail('ai_health', 'boom');
    await openWith(() => usePaletteStore.getState().ask(''));
    expect(screen.getByText('· checking…')).toBeTruthy();
    fireEvent.change(field(), { target: { value: 'Hi' } });
    expect(button('Send').disabled).toBe(false);
  });

  it('lists a configured model that is not installed first, and changes the model', async () => {
    fake.answer('ai_health', { value: health({ model: 'mistral:7b' }) });
    await openWith(() => usePaletteStore.getState().ask(''));
    const select = screen.getByRole('combobox', { name: 'Active local model' }) as HTMLSelectElement;
    expect([...select.options].map((o) => o.value)).toEqual(['mistral:7b', 'llama3.2:3b', 'qwen2.5:7b']);
    expect(select.value).toBe('mistral:7b');
    fireEvent.change(select, { target: { value: 'qwen2.5:7b' } });
    await settle();
    expect(fake.commands('ai_set_model').map((r) => r.args)).toEqual([{ model: 'qwen2.5:7b' }]);
    expect(select.value).toBe('qwen2.5:7b');

    fake.fail('ai_set_model', 'invalid: model required');
    fireEvent.change(select, { target: { value: 'llama3.2:3b' } });
    await settle();
    expect(screen.getByText('Error: invalid: model required')).toBeTruthy();
  });
});

describe('relativeTime', () => {
  const now = new Date(2026, 11, 16, 12, 0).getTime();
  it.each([
    ['30 s', 30_000, 'just now'],
    ['a minute', 60_000, '1m ago'],
    ['59 minutes', 59 * 60_000 + 59_000, '59m ago'],
    ['an hour', 3_600_000, '1h ago'],
    ['23 h 59 m', 24 * 3_600_000 - 60_000, '23h ago'],
    ['6 days', 6 * 86_400_000 + 3_600_000, '6d ago'],
    ['a week', 7 * 86_400_000, '12/9/2026'],
  ])('%s ago reads %s', (_, ago, text) => {
    expect(relativeTime(now - ago, now, 'en-US')).toBe(text);
  });
});
