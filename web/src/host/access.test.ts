import { describe, expect, it } from 'vitest';
import { createHmac } from 'node:crypto';
import {
  freshChallenge,
  hmacSha256Hex,
  proveServer,
  socketProtocols,
  takeToken,
  withToken,
  type AddressBar,
  type FetchedAnswer,
  type ProofMeans,
  type TokenStore,
} from './access';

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

const mac = (key: string, message: string) => createHmac('sha256', key).update(message).digest('hex');
const KEY = '00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff';

// A server on the page's port: it answers each challenge as `answer` says.
function server(answer: (challenge: string) => { status: number; text: string } | Promise<never>) {
  const asked: { url: string; init: RequestInit }[] = [];
  let n = 0;
  const means: ProofMeans = {
    fetcher: (url, init): Promise<FetchedAnswer> => {
      asked.push({ url, init });
      const challenge = new URL(url).searchParams.get('challenge') ?? '';
      return Promise.resolve(answer(challenge)).then(({ status, text }) => ({ status, text: () => Promise.resolve(text) }));
    },
    challenge: () => (n++).toString(16).padStart(64, 'c'),
    hmac: hmacSha256Hex,
  };
  return { asked, means };
}

const json = (value: unknown) => ({ status: 200, text: JSON.stringify(value) });

describe('proving the server before the page trusts it again', () => {
  it('the browser computes HMAC-SHA-256 as the reference vectors have it, and challenges are fresh', async () => {
    await expect(hmacSha256Hex('Jefe', 'what do ya want for nothing?')).resolves.toBe(
      '5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843',
    );
    const long = String.fromCharCode(...new Array<number>(131).fill(0x61));
    await expect(hmacSha256Hex(long, 'x')).resolves.toBe(mac(long, 'x'));
    const challenges = new Set(Array.from({ length: 20 }, freshChallenge));
    expect(challenges.size).toBe(20);
    for (const c of challenges) expect(c).toMatch(/^[0-9a-f]{64}$/);
  });

  it.each<[string, (challenge: string) => { status: number; text: string } | Promise<never>, string]>([
    ['the proof of the token', (c) => json({ proof: mac(T, c), program: mac(KEY, c) }), 'admitted'],
    ['only the proof of the program (a new token)', (c) => json({ proof: mac('another', c), program: mac(KEY, c) }), 'refused'],
    ['a proof of another challenge', () => json({ proof: mac(T, 'f'.repeat(64)), program: mac(KEY, 'f'.repeat(64)) }), 'away'],
    ['the token itself', () => json({ proof: T, program: KEY }), 'away'],
    ['a 200 page of anybody', () => ({ status: 200, text: '<!doctype html><script>steal()</script>' }), 'away'],
    ['a JSON value that is no answer', () => json(['proof']), 'away'],
    ['a refusal', () => ({ status: 401, text: '' }), 'away'],
    ['a program not ready yet', (c) => ({ status: 503, text: JSON.stringify({ proof: mac(T, c) }) }), 'away'],
    ['no answer', () => Promise.reject(new TypeError('Failed to fetch')), 'away'],
  ])('%s is %s', async (_, answer, expected) => {
    const { means } = server(answer);
    await expect(proveServer('http://127.0.0.1:4000', T, KEY, means)).resolves.toBe(expected);
  });

  it('without the program key only the token proves anything', async () => {
    const { means } = server((c) => json({ proof: mac('another', c), program: mac(KEY, c) }));
    await expect(proveServer('http://127.0.0.1:4000', T, null, means)).resolves.toBe('away');
  });

  it('sends a fresh challenge each time and nothing that grants access', async () => {
    const { asked, means } = server((c) => json({ proof: mac(T, c), program: mac(KEY, c) }));
    await proveServer('http://127.0.0.1:4000', T, KEY, means);
    await proveServer('http://127.0.0.1:4000', T, KEY, means);
    const [first, second] = asked;
    expect(new URL(first.url).pathname).toBe('/ipc/proof');
    expect(new URL(first.url).searchParams.get('challenge')).not.toBe(new URL(second.url).searchParams.get('challenge'));
    expect(first.init).toEqual({
      method: 'GET',
      cache: 'no-store',
      credentials: 'omit',
      redirect: 'error',
      referrerPolicy: 'no-referrer',
    });
    expect(JSON.stringify(asked)).not.toContain(T);
    expect(JSON.stringify(asked)).not.toContain(KEY);
  });

  it('an earlier answer replayed proves nothing', async () => {
    let recorded: string | null = null;
    const { means } = server((c) => {
      recorded ??= JSON.stringify({ proof: mac(T, c), program: mac(KEY, c) });
      return { status: 200, text: recorded };
    });
    await expect(proveServer('http://127.0.0.1:4000', T, KEY, means)).resolves.toBe('admitted');
    await expect(proveServer('http://127.0.0.1:4000', T, KEY, means)).resolves.toBe('away');
  });
});
