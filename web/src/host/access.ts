// The browser host's access token. It reaches a page only through the page's address: the query
// of the address the program prints ("?token=…"), or the fragment of a window that one of the
// program's pages opened ("#token=…", which the browser sends to no server). The page takes it
// out of the address at once, keeps it in the tab's session storage for reloads of that tab, and
// presents it only on the requests that read or change data: the page's WebSocket (as one of the
// protocols it offers) and POST /ipc/invoke (as a bearer token). No cookie carries it: a browser
// sends a cookie of 127.0.0.1 to every port of that address, so every other local server the
// browser visits would receive it.

export const TOKEN_KEY = 'orvix.access.token';
const PARAM = 'token';
// The protocol the page speaks on its WebSocket; the token rides beside it as "bearer.<token>".
export const SOCKET_PROTOCOL = 'orvix';
const BEARER_PROTOCOL = 'bearer.';

// What a page may hold as a token: the characters a WebSocket protocol name may have (a token
// of HTTP), so that offering it never makes the socket's constructor throw.
const WELL_FORMED = /^[!#$%&'*+\-.^_`|~0-9A-Za-z]{1,256}$/;

export interface AddressBar {
  href(): string;
  // Shows `url` in place of the current address, adding no history entry and loading nothing.
  replace(url: string): void;
}

export interface TokenStore {
  get(): string | null;
  set(token: string): void;
}

export function browserAddressBar(): AddressBar {
  return {
    href: () => window.location.href,
    replace: (url) => window.history.replaceState(window.history.state, '', url),
  };
}

// The tab's session storage; storage that cannot be used keeps nothing (a reload then needs the
// printed address again).
export function tabTokenStore(): TokenStore {
  return {
    get: () => {
      try {
        return window.sessionStorage.getItem(TOKEN_KEY);
      } catch {
        return null;
      }
    },
    set: (token) => {
      try {
        window.sessionStorage.setItem(TOKEN_KEY, token);
      } catch {
        // Kept for this load only.
      }
    },
  };
}

function decodedKey(part: string): string {
  const key = part.split('=', 1)[0].replace(/\+/g, ' ');
  try {
    return decodeURIComponent(key);
  } catch {
    return key;
  }
}

function decodedValue(part: string): string {
  const eq = part.indexOf('=');
  const value = eq < 0 ? '' : part.slice(eq + 1).replace(/\+/g, ' ');
  try {
    return decodeURIComponent(value);
  } catch {
    return value;
  }
}

// Splits "a=1&token=x&b" into the token's value (the last one given) and the other parts, left
// as they were written.
function withoutToken(list: string): { token: string | null; rest: string } {
  let token: string | null = null;
  const kept: string[] = [];
  for (const part of list.split('&')) {
    if (part !== '' && decodedKey(part) === PARAM) token = decodedValue(part);
    else if (part !== '') kept.push(part);
  }
  return { token, rest: kept.join('&') };
}

// Takes the token out of the address (its query and its fragment; the rest of both stays as
// written) and into the tab's store. Answers the token the page is to use: the address's, else
// the one the tab kept; null when there is none or it could never be valid.
export function takeToken(address: AddressBar, store: TokenStore): string | null {
  const url = new URL(address.href());
  const query = withoutToken(url.search.slice(1));
  const fragment = withoutToken(url.hash.slice(1));
  const given = fragment.token ?? query.token;
  if (query.token !== null || fragment.token !== null) {
    url.search = query.rest === '' ? '' : `?${query.rest}`;
    url.hash = fragment.rest === '' ? '' : `#${fragment.rest}`;
    address.replace(url.href);
  }
  if (given !== null && WELL_FORMED.test(given)) {
    store.set(given);
    return given;
  }
  if (given !== null) return null;
  const kept = store.get();
  return kept !== null && WELL_FORMED.test(kept) ? kept : null;
}

// The address of a window this page opens, carrying the token in its fragment.
export function withToken(url: string, token: string | null): string {
  if (token === null) return url;
  const parsed = new URL(url);
  const fragment = withoutToken(parsed.hash.slice(1)).rest;
  const entry = `${PARAM}=${encodeURIComponent(token)}`;
  parsed.hash = fragment === '' ? entry : `${fragment}&${entry}`;
  return parsed.href;
}

// The protocols the page's WebSocket offers: its own, and the token when it has one.
export function socketProtocols(token: string | null): string[] {
  return token === null ? [SOCKET_PROTOCOL] : [SOCKET_PROTOCOL, `${BEARER_PROTOCOL}${token}`];
}

// How the server on the page's port answers a page that lost its connection: it proves that it
// holds the page's token (the program came back after a restart of its own, on the same port
// with the same token), it proves only that it is this user's program, whose token is another
// now (an ordinary stop and start gave it a new one), or it proves nothing: it does not answer
// (yet), or it is not the program at all.
export type ProbeAnswer = 'admitted' | 'refused' | 'away';

export interface FetchedAnswer {
  status: number;
  text(): Promise<string>;
}

export type Fetch = (url: string, init: RequestInit) => Promise<FetchedAnswer>;

export interface ProofMeans {
  fetcher: Fetch;
  // A fresh random challenge: 64 lower-case hexadecimal digits.
  challenge: () => string;
  // HMAC-SHA-256 of `message` under `key`, in lower-case hexadecimal.
  hmac: (key: string, message: string) => Promise<string>;
}

function hex(bytes: Uint8Array): string {
  let out = '';
  for (const byte of bytes) out += byte.toString(16).padStart(2, '0');
  return out;
}

export function freshChallenge(): string {
  return hex(crypto.getRandomValues(new Uint8Array(32)));
}

// The browser's own HMAC (127.0.0.1 and localhost are secure contexts, where it is offered).
export async function hmacSha256Hex(key: string, message: string): Promise<string> {
  const encoder = new TextEncoder();
  const imported = await crypto.subtle.importKey('raw', encoder.encode(key), { name: 'HMAC', hash: 'SHA-256' }, false, [
    'sign',
  ]);
  return hex(new Uint8Array(await crypto.subtle.sign('HMAC', imported, encoder.encode(message))));
}

const browserProofMeans = (): ProofMeans => ({
  fetcher: (url, init) => fetch(url, init),
  challenge: freshChallenge,
  hmac: hmacSha256Hex,
});

// Asks whoever listens on the page's port to prove that it is the program, without showing it
// anything that grants access: a fresh challenge, no token, no cookie. The program answers
// {"proof": HMAC(token, challenge), "program": HMAC(program key, challenge)}; the program key
// came from the program over the page's socket while the page was let in (null: none came).
export async function proveServer(
  origin: string,
  token: string | null,
  programKey: string | null,
  means: ProofMeans = browserProofMeans(),
): Promise<ProbeAnswer> {
  try {
    const challenge = means.challenge();
    const res = await means.fetcher(`${origin}/ipc/proof?challenge=${challenge}`, {
      method: 'GET',
      cache: 'no-store',
      credentials: 'omit',
      redirect: 'error',
      referrerPolicy: 'no-referrer',
    });
    if (res.status !== 200) return 'away';
    const answer: unknown = JSON.parse(await res.text());
    if (answer === null || typeof answer !== 'object') return 'away';
    const { proof, program } = answer as { proof?: unknown; program?: unknown };
    if (token !== null && typeof proof === 'string' && proof === (await means.hmac(token, challenge))) {
      return 'admitted';
    }
    if (programKey !== null && typeof program === 'string' && program === (await means.hmac(programKey, challenge))) {
      return 'refused';
    }
    return 'away';
  } catch {
    return 'away';
  }
}

// What the program's key looks like (it proves the program, not the page's access).
export const wellFormedProgramKey = (key: unknown): key is string => typeof key === 'string' && /^[0-9a-f]{64}$/.test(key);

// What the page can tell the user about its way to the program.
//   open       connected, or connecting for the first time
//   waiting    the connection is gone and the program does not answer; the page keeps asking
//   restarted  the program answers but with another token: it was stopped and started
//   no-token   the page was opened without a token: it asks the program nothing
export type Access = 'open' | 'waiting' | 'restarted' | 'no-token';

export interface AccessState {
  get(): Access;
  set(next: Access): void;
  watch(listener: (access: Access) => void): () => void;
}

export function createAccessState(): AccessState {
  let access: Access = 'open';
  const listeners = new Set<(access: Access) => void>();
  return {
    get: () => access,
    set(next) {
      if (next === access) return;
      access = next;
      for (const listener of [...listeners]) listener(next);
    },
    watch(listener) {
      const entry = (a: Access) => listener(a);
      listeners.add(entry);
      return () => {
        listeners.delete(entry);
      };
    },
  };
}
