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

// The desktop's script messages when the web view offers them; else the browser host's socket,
// where the program's other windows are browser windows that this page may be asked to open.
function defaultClient(): HostClient {
  const globals = window as unknown as DesktopGlobals;
  if (hasDesktopBridge(globals)) return createHostClient(createDesktopTransport(globals));
  const socket: Transport = createSocketTransport(socketUrl(window.location), (url) => new WebSocket(url));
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

