// The page's one host client, created on first use with the transport the page offers.
import { createHostClient, type HostClient } from './client';
import { installBrowserWindows } from './popups';
import {
  createDesktopTransport,
  createSocketTransport,
  hasDesktopBridge,
  socketUrl,
  type DesktopGlobals,
  type Transport,
} from './transport';

let client: HostClient | null = null;

export const RECONNECT_EVERY_MS = 500;
export const RECONNECT_FOR_MS = 120_000;

// The browser host comes back on the same port with the same token after a restart (the data
// reset restarts the program): once the page's own address answers again, the page loads anew
// at the same origin, so its local storage is still there. A host that answers but no longer
// lets this page in (a fresh start with a new token) or that stays away ends the waiting.
export function followRestart(
  probe: () => Promise<{ ok: boolean; status: number }> = () =>
    fetch(`${window.location.origin}/index.html`, { cache: 'no-store', credentials: 'same-origin' }),
  reload: () => void = () => window.location.reload(),
): Promise<boolean> {
  const deadline = Date.now() + RECONNECT_FOR_MS;
  return new Promise((resolve) => {
    const attempt = () => {
      probe().then(
        (res) => {
          if (res.ok) {
            reload();
            resolve(true);
          } else {
            resolve(false);
          }
        },
        () => {
          if (Date.now() >= deadline) resolve(false);
          else window.setTimeout(attempt, RECONNECT_EVERY_MS);
        },
      );
    };
    window.setTimeout(attempt, RECONNECT_EVERY_MS);
  });
}

// The desktop's script messages when the web view offers them; else the browser host's socket,
// where the program's other windows are browser windows that this page may be asked to open, and
// whose loss after a restart the page follows.
function defaultClient(): HostClient {
  const globals = window as unknown as DesktopGlobals;
  if (hasDesktopBridge(globals)) return createHostClient(createDesktopTransport(globals));
  const socket: Transport = createSocketTransport(
    socketUrl(window.location),
    (url) => new WebSocket(url),
    () => void followRestart(),
  );
  const created = createHostClient(socket);
  installBrowserWindows(created);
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
}

