import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { createFakeHost, type FakeHost } from '../host/fake';
import { useTransport } from '../host';
import { aiApi } from '.';

let fake: FakeHost;
// Settles the pending ai_ask: with the answer text, or with an error text.
let finish: (outcome: { text: string } | { error: string }) => void;
let requestId: string;

beforeEach(() => {
  fake = createFakeHost();
  fake.page('main');
  fake.answer('ai_cancel', { value: true });
  fake.answer('ai_ask', (args) => {
    requestId = (args.args as { request_id: string }).request_id;
    return new Promise((resolve, reject) => {
      finish = (outcome) =>
        'error' in outcome ? reject(outcome.error) : resolve({ request_id: requestId, text: outcome.text });
    });
  });
});

afterEach(() => useTransport(null));

const chunk = (delta: string, id = requestId) => fake.emit('ai:chunk', { request_id: id, delta });
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('aiApi.ask', () => {
  it('streams the pieces of its own request in order and returns the whole answer', async () => {
    const pieces: string[] = [];
    const answer = aiApi.ask('What now?', { onChunk: (d) => pieces.push(d) });
    await flush();
    expect(fake.commands('ai_ask')[0].args).toEqual({
      args: { request_id: requestId, prompt: 'What now?', include_context: true },
    });
    expect(requestId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    chunk('Fo');
    chunk('other', 'someone-else');
    chunk('cus');
    finish({ text: 'Focus.' });
    await expect(answer).resolves.toBe('Focus.');
    chunk('late');
    expect(pieces).toEqual(['Fo', 'cus']);
    expect(fake.commands('ai_cancel')).toEqual([]);
  });

  it('asks without context when told to, and each ask has its own id', async () => {
    void aiApi.ask('a', { includeContext: false });
    await flush();
    const first = requestId;
    void aiApi.ask('b');
    await flush();
    expect(fake.commands('ai_ask').map((r) => (r.args.args as { include_context: boolean }).include_context)).toEqual([false, true]);
    expect(requestId).not.toBe(first);
  });

  it('an abort cancels the request and no later piece arrives', async () => {
    const controller = new AbortController();
    const pieces: string[] = [];
    const answer = aiApi.ask('Q', { signal: controller.signal, onChunk: (d) => pieces.push(d) });
    await flush();
    chunk('one');
    controller.abort();
    chunk('two');
    expect(fake.commands('ai_cancel').map((r) => r.args)).toEqual([{ requestId }]);
    finish({ text: 'one two' });
    await expect(answer).resolves.toBe('one two');
    expect(pieces).toEqual(['one']);
  });

  it('a signal aborted before the ask still sends the cancel, ahead of the ask', async () => {
    const controller = new AbortController();
    controller.abort();
    const answer = aiApi.ask('Q', { signal: controller.signal });
    await flush();
    expect(fake.commands().map((r) => r.name)).toEqual(['ai_cancel', 'ai_ask']);
    expect(fake.commands('ai_cancel')[0].args).toEqual({ requestId });
    finish({ text: '' });
    await expect(answer).resolves.toBe('');
  });

  it('throws the failure, and an abort after the answer sends nothing', async () => {
    const controller = new AbortController();
    const answer = aiApi.ask('Q', { signal: controller.signal });
    await flush();
    finish({ error: 'invalid: ollama returned HTTP 404 Not Found' });
    await expect(answer).rejects.toBe('invalid: ollama returned HTTP 404 Not Found');
    controller.abort();
    expect(fake.commands('ai_cancel')).toEqual([]);
  });

  it('a failed cancel is ignored', async () => {
    fake.fail('ai_cancel', 'gone');
    const controller = new AbortController();
    const answer = aiApi.ask('Q', { signal: controller.signal });
    await flush();
    controller.abort();
    finish({ text: 'x' });
    await expect(answer).resolves.toBe('x');
  });
});
