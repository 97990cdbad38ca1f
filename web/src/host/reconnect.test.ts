import { createHmac } from 'node:crypto';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TOKEN_KEY, type ProbeAnswer } from './access';
import {
  RECONNECT_EVERY_MS,
  RECONNECT_FOR_MS,
  RECONNECT_LATER_MS,
  accessState,
  followRestart,
  host,
  mayLoadCode,
  useTransport,
} from './instance';
import { readParts } from '../lib/MarkdownView';
import type { Access } from './access';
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
  sent: Record<string, unknown>[] = [];
  send(text: string) {
    this.sent.push(JSON.parse(text) as Record<string, unknown>);
  }
  // Opens, and answers each request the page made with `value`.
  open(value: (request: Record<string, unknown>) => unknown) {
    this.readyState = 1;
    this.onopen?.(new Event('open'));
    for (const request of this.sent) {
      const data = JSON.stringify({ id: request.id, ok: true, value: value(request) });
      this.onmessage?.(new MessageEvent('message', { data }));
    }
  }
  refuse() {
    this.readyState = 3;
    this.onerror?.(new Event('error'));
    this.onclose?.(new CloseEvent('close', { code: 1006 }));
  }
}

const TOKEN = 'fedcba9876543210fedcba9876543210';

const PROGRAM_KEY = 'ab'.repeat(32);
const mac = (key: string, message: string) => createHmac('sha256', key).update(message).digest('hex');

// What a server on the page's port answers a challenge.
type Server = (challenge: string) => { status: number; text: string };
const proving =
  (token: string, key: string): Server =>
  (c) => ({ status: 200, text: JSON.stringify({ proof: mac(token, c), program: mac(key, c) }) });

describe("a browser page's way to the program", () => {
  let probes: { url: string; init: RequestInit }[];
  let answer: Server;

  beforeEach(() => {
    RecordedSocket.made = [];
    probes = [];
    answer = () => ({ status: 503, text: '' });
    window.sessionStorage.clear();
    vi.stubGlobal('WebSocket', RecordedSocket);
    vi.stubGlobal(
      'fetch',
      vi.fn((url: string, init: RequestInit) => {
        probes.push({ url, init });
        const { status, text } = answer(new URL(url).searchParams.get('challenge') ?? '');
        return Promise.resolve({ status, text: () => Promise.resolve(text) });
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

  it('a page opened without a token says so at once and opens nothing', async () => {
    window.history.replaceState(null, '', '/');
    const client = host();
    expect(accessState()).toBe('no-token');
    await expect(client.invoke('workspace_list')).rejects.toBe('no connection to the program');
    await vi.advanceTimersByTimeAsync(10 * RECONNECT_EVERY_MS);
    expect(RecordedSocket.made).toEqual([]);
    expect(probes).toEqual([]);
  });

  it.each<[string, Access, Server]>([
    ['a new run of the program, which holds another token', 'restarted', proving('0'.repeat(32), PROGRAM_KEY)],
    ['a program not answering yet', 'waiting', () => ({ status: 503, text: '' })],
    ['someone else on the port, answering every request', 'waiting', () => ({ status: 200, text: '<p>yes</p>' })],
    ['someone replaying an answer of the program', 'waiting', () => proving(TOKEN, PROGRAM_KEY)('e'.repeat(64))],
  ])('after the connection is lost, %s: the page says %s, having shown the server nothing', async (_, access, server) => {
    // The browser's HMAC answers in its own time, which fake timers do not move.
    vi.useRealTimers();
    answer = server;
    window.history.replaceState(null, '', `/?token=${TOKEN}`);
    host();
    const [socket] = RecordedSocket.made;
    socket.open((request) => (request.op === 'web.program_key' ? PROGRAM_KEY : null));
    expect(socket.sent.map((r) => r.op)).toContain('web.program_key');
    socket.refuse();
    expect(accessState()).toBe('open');
    await vi.waitFor(() => expect(accessState()).toBe(access), { timeout: 10_000 });
    if (access === 'waiting') await vi.waitFor(() => expect(probes.length).toBeGreaterThan(1), { timeout: 10_000 });
    expect(JSON.stringify(probes)).not.toContain(TOKEN);
    for (const { url, init } of probes) {
      expect(new URL(url).pathname).toBe('/ipc/proof');
      expect(init.headers).toBeUndefined();
      expect(init.credentials).toBe('omit');
    }
    // Each question has a challenge of its own.
    const challenges = probes.map(({ url }) => new URL(url).searchParams.get('challenge'));
    expect(new Set(challenges).size).toBe(challenges.length);
    // Nothing but the proof is asked for: no new socket.
    expect(RecordedSocket.made).toHaveLength(1);
  });

  it('once the connection is lost, a long note is read on the page: no worker script is fetched from the port', async () => {
    const made: string[] = [];
    vi.stubGlobal(
      'Worker',
      class {
        constructor(url: URL | string) {
          made.push(String(url));
        }
        postMessage() {}
        terminate() {}
      },
    );
    window.history.replaceState(null, '', `/?token=${TOKEN}`);
    host();
    const [socket] = RecordedSocket.made;
    socket.open((request) => (request.op === 'web.program_key' ? PROGRAM_KEY : null));
    expect(mayLoadCode()).toBe(true);
    readParts('# Before', () => {})();
    expect(made).toHaveLength(1);

    socket.refuse();
    expect(mayLoadCode()).toBe(false);
    const read = vi.fn();
    readParts('# After\n\nthe rest', read);
    await vi.advanceTimersByTimeAsync(10);
    expect(made).toHaveLength(1);
    expect(read).toHaveBeenCalledTimes(1);
    expect(JSON.stringify(read.mock.calls[0][0])).toContain('After');
  });
});
