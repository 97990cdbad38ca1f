import { describe, expect, it, vi } from 'vitest';
import { probeAccess, socketProtocols, takeToken, withToken, type AddressBar, type TokenStore } from './access';

function bar(href: string): AddressBar & { shown: string; replaced: number } {
  const state = {
    shown: href,
    replaced: 0,
    href: () => state.shown,
    replace(url: string) {
      state.shown = url;
      state.replaced += 1;
    },
  };
  return state;
}

function store(kept: string | null = null): TokenStore & { kept: string | null } {
  const state = {
    kept,
    get: () => state.kept,
    set(token: string) {
      state.kept = token;
    },
  };
  return state;
}

const T = '0123456789abcdef0123456789abcdef';

describe('taking the token out of the address', () => {
  it.each<[string, string, string | null, string, string | null]>([
    // [address, tab's store before, token used, address shown after, store after]
    [`http://h:1/?token=${T}`, '', T, 'http://h:1/', T],
    [`http://h:1/index.html?widget=tasks&token=${T}`, '', T, 'http://h:1/index.html?widget=tasks', T],
    // The rest of the query stays as it was written, so the page's window stays the same.
    [`http://h:1/?token=${T}&sticky=a%20b+c&x`, '', T, 'http://h:1/?sticky=a%20b+c&x', T],
    [`http://h:1/?%74oken=${T}&widget=timer`, '', T, 'http://h:1/?widget=timer', T],
    // A window a page opened: the token in the fragment.
    [`http://h:1/index.html?sticky=n-1#token=${T}`, '', T, 'http://h:1/index.html?sticky=n-1', T],
    [`http://h:1/index.html#top&token=${T}`, '', T, 'http://h:1/index.html#top', T],
    [`http://h:1/?token=old#token=${T}`, '', T, 'http://h:1/', T],
    // The address's token wins over the one the tab kept (the address of a new run).
    [`http://h:1/?token=${T}`, 'old', T, 'http://h:1/', T],
    // A reload: nothing in the address, the tab's token.
    ['http://h:1/index.html?widget=habits', T, T, 'http://h:1/index.html?widget=habits', T],
    ['http://h:1/', '', null, 'http://h:1/', null],
    // A token no socket could offer is taken out but not used, nor kept.
    ['http://h:1/?token=a%20b', T, null, 'http://h:1/', T],
    ['http://h:1/?token=', '', null, 'http://h:1/', null],
  ])('%s (kept %j) uses %j and shows %s', (address, kept, used, shown, keptAfter) => {
    const b = bar(address);
    const s = store(kept === '' ? null : kept);
    expect(takeToken(b, s)).toBe(used);
    expect(b.shown).toBe(shown);
    expect(b.replaced).toBe(shown === address ? 0 : 1);
    expect(s.kept).toBe(keptAfter);
  });

  it.each([
    'http://h:1/index.html?widget=tasks',
    'http://h:1/index.html?sticky=0f1e-aa%202',
    'http://h:1/index.html#notes',
  ])('a window opened with %s gets the token and shows its own address', (address) => {
    const opened = withToken(address, T);
    expect(new URL(opened).search).toBe(new URL(address).search);
    const b = bar(opened);
    const s = store();
    expect(takeToken(b, s)).toBe(T);
    expect(b.shown).toBe(address);
  });

  it('a page without a token opens windows without one', () => {
    expect(withToken('http://h:1/index.html?widget=timer', null)).toBe('http://h:1/index.html?widget=timer');
  });

  it('the socket offers its protocol and, beside it, the token', () => {
    expect(socketProtocols(T)).toEqual(['orvix', `bearer.${T}`]);
    expect(socketProtocols(null)).toEqual(['orvix']);
  });
});

describe('asking the program whether it lets the page in', () => {
  it.each<[string, () => Promise<{ status: number }>, string]>([
    ['an answer', () => Promise.resolve({ status: 200 }), 'admitted'],
    ['a refusal of the token', () => Promise.resolve({ status: 401 }), 'refused'],
    ['a program not ready yet', () => Promise.resolve({ status: 503 }), 'away'],
    ['no answer', () => Promise.reject(new TypeError('Failed to fetch')), 'away'],
  ])('%s is %s', async (_, reply, answer) => {
    await expect(probeAccess('http://h:1', T, reply)).resolves.toBe(answer);
  });

  it('presents the token as a bearer and nothing else', async () => {
    const fetcher = vi.fn((_url: string, _init: RequestInit) => Promise.resolve({ status: 200 }));
    await probeAccess('http://127.0.0.1:4000', T, fetcher);
    await probeAccess('http://127.0.0.1:4000', null, fetcher);
    const [[url, init], [, without]] = fetcher.mock.calls;
    expect(url).toBe('http://127.0.0.1:4000/ipc/invoke');
    expect(init).toMatchObject({ method: 'POST', credentials: 'omit', cache: 'no-store' });
    expect(init.headers).toEqual({ 'Content-Type': 'application/json', Authorization: `Bearer ${T}` });
    expect(JSON.parse(String(init.body))).toEqual({ cmd: 'ping', args: {} });
    expect(without.headers).toEqual({ 'Content-Type': 'application/json' });
  });
});
