// The page's one host client, created on first use with the transport the page offers.
import { createHostClient, type HostClient } from './client';
import {
  createDesktopTransport,
  createSocketTransport,
  hasDesktopBridge,
  socketUrl,
  type DesktopGlobals,
  type Transport,
} from './transport';

let client: HostClient | null = null;

function defaultTransport(): Transport {
  const globals = window as unknown as DesktopGlobals;
  if (hasDesktopBridge(globals)) return createDesktopTransport(globals);
  return createSocketTransport(socketUrl(window.location), (url) => new WebSocket(url));
}

export function host(): HostClient {
  if (!client) client = createHostClient(defaultTransport());
  return client;
}

// Puts another transport behind the page's host (the tests' fake host), or goes back to choosing
// one on next use when given null.
export function useTransport(transport: Transport | null): void {
  client = transport ? createHostClient(transport) : null;
}

