// The page's one host client, created on first use with the transport the page offers.
import {
  browserAddressBar,
  createAccessState,
  proveServer,
  socketProtocols,
  tabTokenStore,
  takeToken,
  wellFormedProgramKey,
  type Access,
  type ProbeAnswer,
} from './access';
import { firstPaint } from '../lib/paint';
import { createHostClient, type HostClient } from './client';
import { browserEnv, installBrowserWindows } from './popups';
import {
  createDesktopTransport,
  createSocketTransport,
  hasDesktopBridge,
  socketUrl,
  type DesktopGlobals,
  type Transport,
} from './transport';

let client: HostClient | null = null;

// Whether the page may still fetch code of its own (a module or a worker it loads on demand): not
// once its connection is lost, since whoever holds the port by then would answer the request and
// its script would run at this origin. What the page will load on demand it fetches while it is let
// in (see fetchCodeAtHand).
let codeMayLoad = true;
export const mayLoadCode = (): boolean => codeMayLoad;

// The modules a browser page loads on demand, fetched while it is let in so that a later use finds
// them in the page's module map instead of asking the server again. Fetched once the window's
// first drawing is painted: run before it (the Markdown rules build their patterns as they load),
// they held that paint back by some 60 ms. Views add theirs with keepCodeAtHand.
const codeAtHand: (() => Promise<unknown>)[] = [() => import('./window'), () => import('../lib/MarkdownView')];
let fetchingCodeAtHand = false;

function fetchCodeAtHand(): void {
  void firstPaint
    .then(() => {
      fetchingCodeAtHand = true;
      for (const load of codeAtHand.splice(0)) keepCodeAtHand(load);
    })
    .catch(() => {});
}

// Code a view loads on demand (`load` fetches it): a browser page fetches it as soon as it may, with
// the rest of its code at hand (see fetchCodeAtHand); the desktop window, whose code the program
// serves itself, at its first use.
export function keepCodeAtHand(load: () => Promise<unknown>): void {
  if (!fetchingCodeAtHand) {
    codeAtHand.push(load);
    return;
  }
  if (codeMayLoad) load().catch(() => {});
}

// What the page can tell of its way to the program (the desktop's stays open).
const access = createAccessState();
export const accessState = (): Access => access.get();
export const watchAccess = (listener: (next: Access) => void): (() => void) => access.watch(listener);

export const RECONNECT_EVERY_MS = 500;
export const RECONNECT_FOR_MS = 120_000;
// How often a program that stayed away longer is asked after.
export const RECONNECT_LATER_MS = 5_000;

// After the connection is lost, whoever listens on the page's port is asked to prove that it holds
// the page's token (see proveServer) until it does; the page sends nothing that grants access and
// loads nothing before. The program comes back on the same port with the same token after a
// restart of its own (the data reset restarts the program): once it has proved it, the page loads
// anew at the same origin, where its local and session storage are still there. A program that
// proves only that it is this user's program holds another token: it was stopped and started
// again, and nothing but the address it printed lets this page in again, so the asking ends.
// Anything else (no answer, or a server that proves nothing) is asked every RECONNECT_EVERY_MS for
// RECONNECT_FOR_MS, then every RECONNECT_LATER_MS.
// `tell` hears each answer but the last one that let the page in. Resolves with whether the page
// was loaded again.
export function followRestart(
  probe: () => Promise<ProbeAnswer>,
  tell: (answer: Exclude<ProbeAnswer, 'admitted'>) => void,
  reload: () => void = () => window.location.reload(),
): Promise<boolean> {
  const fastUntil = Date.now() + RECONNECT_FOR_MS;
  return new Promise((resolve) => {
    const attempt = () => {
      void probe().then((answer) => {
        if (answer === 'admitted') {
          reload();
          resolve(true);
          return;
        }
        tell(answer);
        if (answer === 'refused') {
          resolve(false);
          return;
        }
        window.setTimeout(attempt, Date.now() < fastUntil ? RECONNECT_EVERY_MS : RECONNECT_LATER_MS);
      });
    };
    window.setTimeout(attempt, RECONNECT_EVERY_MS);
  });
}

// A page without a token asks the program nothing: every request fails at once.
const closedTransport: Transport = {
  send: () => Promise.reject('no connection to the program'),
  subscribe: () => {},
  label: () => Promise.reject('no connection to the program'),
};

// The desktop's script messages when the web view offers them; else the browser host's socket,
// opened with the token the page's address brought, where the program's other windows are
// browser windows that this page may be asked to open, and whose loss after a restart the page
// follows. Without a token the page says so and opens nothing.
function defaultClient(): HostClient {
  const globals = window as unknown as DesktopGlobals;
  if (hasDesktopBridge(globals)) return createHostClient(createDesktopTransport(globals));
  const bar = browserAddressBar();
  const store = tabTokenStore();
  const token = takeToken(bar, store);
  const origin = window.location.origin;
  let lost = token === null;
  // Given by the program while it lets the page in; it lets a program that holds another token by
  // now prove that it is still the program.
  let programKey: string | null = null;
  // A window this page lives in that is opened again (its address differs only in the fragment,
  // so the browser does not load it anew) brings a token: the page loads again with it when it is
  // another one or the connection is gone, once the server has proved that it holds that token.
  window.addEventListener('hashchange', () => {
    const next = takeToken(bar, store);
    if (next === null || (next === token && !lost)) return;
    void proveServer(origin, next, programKey).then((answer) => {
      if (answer === 'admitted') window.location.reload();
    });
  });
  if (token === null) {
    codeMayLoad = false;
    access.set('no-token');
    return createHostClient(closedTransport);
  }
  const socket: Transport = createSocketTransport(
    socketUrl(window.location),
    (url) => new WebSocket(url, socketProtocols(token)),
    () => {
      lost = true;
      codeMayLoad = false;
      void followRestart(
        () => proveServer(origin, token, programKey),
        (answer) => access.set(answer === 'away' ? 'waiting' : 'restarted'),
      );
    },
  );
  const created = createHostClient(socket);
  created.op<unknown>('web.program_key').then(
    (key) => {
      if (wellFormedProgramKey(key)) programKey = key;
      fetchCodeAtHand();
    },
    // A page whose connection went at once has nothing to keep: it says it is not answered.
    () => {},
  );
  installBrowserWindows(created, browserEnv(token));
  return created;
}

export function host(): HostClient {
  if (!client) client = defaultClient();
  return client;
}

// Puts another transport behind the page's host (the tests' fake host), or goes back to choosing
// one on next use when given null.
export function useTransport(transport: Transport | null): void {
  client = transport ? createHostClient(transport) : null;
  codeMayLoad = true;
  access.set('open');
}

