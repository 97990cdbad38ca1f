// The page's one host client, created on first use with the transport the page offers.
import {
  browserAddressBar,
  createAccessState,
  probeAccess,
  socketProtocols,
  tabTokenStore,
  takeToken,
  type Access,
  type ProbeAnswer,
} from './access';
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

// What the page can tell of its way to the program (the desktop's stays open).
const access = createAccessState();
export const accessState = (): Access => access.get();
export const watchAccess = (listener: (next: Access) => void): (() => void) => access.watch(listener);

export const RECONNECT_EVERY_MS = 500;
export const RECONNECT_FOR_MS = 120_000;
// How often a program that stayed away longer is asked after.
export const RECONNECT_LATER_MS = 5_000;

// After the connection is lost, the program is asked with the page's token until it answers.
// It comes back on the same port with the same token after a restart of its own (the data reset
// restarts the program): once it lets the token in again, the page loads anew at the same origin,
// where its local and session storage are still there. A program that answers but refuses the
// token was stopped and started again (or the page never had a token): nothing but the address
// it printed lets this page in again, so the asking ends. A program that does not answer is
// asked every RECONNECT_EVERY_MS for RECONNECT_FOR_MS, then every RECONNECT_LATER_MS.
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

// The desktop's script messages when the web view offers them; else the browser host's socket,
// opened with the token the page's address brought, where the program's other windows are
// browser windows that this page may be asked to open, and whose loss after a restart the page
// follows.
function defaultClient(): HostClient {
  const globals = window as unknown as DesktopGlobals;
  if (hasDesktopBridge(globals)) return createHostClient(createDesktopTransport(globals));
  const bar = browserAddressBar();
  const store = tabTokenStore();
  const token = takeToken(bar, store);
  let lost = false;
  const socket: Transport = createSocketTransport(
    socketUrl(window.location),
    (url) => new WebSocket(url, socketProtocols(token)),
    () => {
      lost = true;
      void followRestart(
        () => probeAccess(window.location.origin, token),
        (answer) => access.set(answer === 'away' ? 'waiting' : token === null ? 'no-token' : 'restarted'),
      );
    },
  );
  // A window this page lives in that is opened again (its address differs only in the fragment,
  // so the browser does not load it anew) brings a token: the page loads again with it when it is
  // another one or the connection is gone.
  window.addEventListener('hashchange', () => {
    const next = takeToken(bar, store);
    if (next !== null && (next !== token || lost)) window.location.reload();
  });
  const created = createHostClient(socket);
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
  access.set('open');
}

