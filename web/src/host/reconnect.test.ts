import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RECONNECT_EVERY_MS, RECONNECT_FOR_MS, followRestart } from './instance';
import { createSocketTransport, type SocketLike } from './transport';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('following a restart of the browser host', () => {
  it('tells once that the connection is gone', () => {
    const socket = { readyState: 1, send: vi.fn() } as unknown as SocketLike;
    const lost = vi.fn();
    createSocketTransport('ws://x', () => socket, lost);
    socket.onerror?.(new Event('error'));
    socket.onclose?.(new Event('close') as CloseEvent);
    expect(lost).toHaveBeenCalledTimes(1);
  });

  it('loads the page again once its address answers', async () => {
    let refusals = 2;
    const probe = vi.fn(() =>
      refusals-- > 0 ? Promise.reject(new TypeError('refused')) : Promise.resolve({ ok: true, status: 200 }),
    );
    const reload = vi.fn();
    const followed = followRestart(probe, reload);
    await vi.advanceTimersByTimeAsync(3 * RECONNECT_EVERY_MS);
    await expect(followed).resolves.toBe(true);
    expect(probe).toHaveBeenCalledTimes(3);
    expect(reload).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['a host that no longer lets the page in', () => Promise.resolve({ ok: false, status: 401 })],
    ['a host that stays away', () => Promise.reject(new TypeError('refused'))],
  ])('gives up on %s', async (_, answer) => {
    const reload = vi.fn();
    const followed = followRestart(answer, reload);
    await vi.advanceTimersByTimeAsync(RECONNECT_FOR_MS + 2 * RECONNECT_EVERY_MS);
    await expect(followed).resolves.toBe(false);
    expect(reload).not.toHaveBeenCalled();
  });
});
