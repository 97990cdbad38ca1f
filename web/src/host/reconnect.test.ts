import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TOKEN_KEY, type ProbeAnswer } from './access';
import {
  RECONNECT_EVERY_MS,
  RECONNECT_FOR_MS,
  RECONNECT_LATER_MS,
  accessState,
  followRestart,
  host,
  useTransport,
} from './instance';
import { createSocketTransport, type SocketLike } from './transport';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

// Answers in turn, the last one for good.
function answers(...list: ProbeAnswer[]) {
  return vi.fn(() => Promise.resolve(list.length > 1 ? list.shift()! : list[0]));
}

describe('following a restart of the browser host', () => {
  it('tells once that the connection is gone', () => {
    const socket = { readyState: 1, send: vi.fn() } as unknown as SocketLike;
    const lost = vi.fn();
    createSocketTransport('ws://x', () => socket, lost);
    socket.onerror?.(new Event('error'));
    socket.onclose?.(new Event('close') as CloseEvent);
    expect(lost).toHaveBeenCalledTimes(1);
  });

  it('loads the page again once the program lets its token in again', async () => {
    const probe = answers('away', 'away', 'admitted');
    const tell = vi.fn();
    const reload = vi.fn();
    const followed = followRestart(probe, tell, reload);
    await vi.advanceTimersByTimeAsync(3 * RECONNECT_EVERY_MS);
    await expect(followed).resolves.toBe(true);
    expect(probe).toHaveBeenCalledTimes(3);
    expect(tell.mock.calls).toEqual([['away'], ['away']]);
    expect(reload).toHaveBeenCalledTimes(1);
  });

  it('stops at a program that answers but refuses the token, and says so', async () => {
    const probe = answers('away', 'refused', 'admitted');
    const tell = vi.fn();
    const reload = vi.fn();
    const followed = followRestart(probe, tell, reload);
    await vi.advanceTimersByTimeAsync(10 * RECONNECT_EVERY_MS);
    await expect(followed).resolves.toBe(false);
    expect(probe).toHaveBeenCalledTimes(2);
    expect(tell.mock.calls).toEqual([['away'], ['refused']]);
    expect(reload).not.toHaveBeenCalled();
  });

  it('keeps asking a program that stays away, less often after a while', async () => {
    const probe = answers('away');
    const reload = vi.fn();
    void followRestart(probe, () => {}, reload);
    await vi.advanceTimersByTimeAsync(RECONNECT_FOR_MS);
    const fast = probe.mock.calls.length;
    expect(fast).toBe(RECONNECT_FOR_MS / RECONNECT_EVERY_MS);
    await vi.advanceTimersByTimeAsync(10 * RECONNECT_LATER_MS);
    expect(probe.mock.calls.length - fast).toBeGreaterThanOrEqual(9);
    expect(probe.mock.calls.length - fast).toBeLessThanOrEqual(11);
    // A program started again later, with a new token, still gets the page to say so.
    probe.mockImplementation(() => Promise.resolve('refused'));
    const before = probe.mock.calls.length;
    await vi.advanceTimersByTimeAsync(3 * RECONNECT_LATER_MS);
    expect(probe.mock.calls.length).toBe(before + 1);
    expect(reload).not.toHaveBeenCalled();
  });
});

// ---- the page's own way in -----------------------------------------------------------------

class RecordedSocket {
  static made: RecordedSocket[] = [];
  readyState = 0;
  onopen: SocketLike['onopen'] = null;
  onmessage: SocketLike['onmessage'] = null;
  onclose: SocketLike['onclose'] = null;
  onerror: SocketLike['onerror'] = null;
  constructor(
    readonly url: string,
    readonly protocols: string[],
  ) {
    RecordedSocket.made.push(this);
  }
  send() {}
  refuse() {
    this.readyState = 3;
    this.onerror?.(new Event('error'));
    this.onclose?.(new CloseEvent('close', { code: 1006 }));
  }
}

const TOKEN = 'fedcba9876543210fedcba9876543210';

describe("a browser page's way to the program", () => {
  let probes: { url: string; init: RequestInit }[];
  let status: number;

  beforeEach(() => {
    RecordedSocket.made = [];
    probes = [];
    status = 401;
    window.sessionStorage.clear();
    vi.stubGlobal('WebSocket', RecordedSocket);
    vi.stubGlobal(
      'fetch',
      vi.fn((url: string, init: RequestInit) => {
        probes.push({ url, init });
        return Promise.resolve({ status });
      }),
    );
    useTransport(null);
  });

  afterEach(() => {
    useTransport(null);
    window.history.replaceState(null, '', '/');
    window.sessionStorage.clear();
  });

  it.each([
    ['the printed address', `/?token=${TOKEN}`, '/', ''],
    ['a widget opened by a page', `/index.html?widget=tasks#token=${TOKEN}`, '/index.html?widget=tasks', '?widget=tasks'],
  ])('%s: the token leaves the address and opens the socket, beside the window it names', (_, address, shown, search) => {
    window.history.replaceState(null, '', address);
    host();
    expect(window.location.pathname + window.location.search + window.location.hash).toBe(shown);
    expect(window.sessionStorage.getItem(TOKEN_KEY)).toBe(TOKEN);
    const [socket] = RecordedSocket.made;
    expect(socket.protocols).toEqual(['orvix', `bearer.${TOKEN}`]);
    expect(socket.url).not.toContain(TOKEN);
    expect(new URL(socket.url).searchParams.get('page')).toBe(search);
  });

  it('a reload of the tab finds the token the tab kept', () => {
    window.sessionStorage.setItem(TOKEN_KEY, TOKEN);
    window.history.replaceState(null, '', '/index.html?sticky=n-1');
    host();
    expect(RecordedSocket.made[0].protocols).toEqual(['orvix', `bearer.${TOKEN}`]);
  });

  it.each([
    ['a page whose token a new run refuses', `/?token=${TOKEN}`, 401, 'restarted'],
    ['a page opened without a token', '/', 401, 'no-token'],
    ['a page whose program does not answer', `/?token=${TOKEN}`, 503, 'waiting'],
  ])('%s says so once the program was asked', async (_, address, answer, access) => {
    status = answer;
    window.history.replaceState(null, '', address);
    host();
    expect(accessState()).toBe('open');
    RecordedSocket.made[0].refuse();
    await vi.advanceTimersByTimeAsync(RECONNECT_EVERY_MS);
    expect(accessState()).toBe(access);
    const auth = (probes[0].init.headers as Record<string, string>).Authorization;
    expect(auth).toBe(address.includes(TOKEN) ? `Bearer ${TOKEN}` : undefined);
  });
});
