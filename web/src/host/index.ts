// The page's access to the program: commands, events, the flush request, the updater, and (loaded
// on demand) the window API. The transport is chosen on first use: the desktop's script message
// handler when the web view offers one, else the loopback host's WebSocket, which the page's
// access token opens (see access.ts).
import type { EventHandler, FlushHandler } from './client';
import { host } from './instance';

export { accessState, host, keepCodeAtHand, mayLoadCode, useTransport, watchAccess } from './instance';
export type { Access } from './access';
export type { HostEvent, EventHandler, Unlisten, FlushHandler, HostClient } from './client';
export type { HostWindow, CloseRequestedEvent } from './window';

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return host().invoke<T>(cmd, args);
}

export function listen<T = unknown>(event: string, handler: EventHandler<T>) {
  return host().listen<T>(event, handler);
}

export function emit(event: string, payload: unknown = null): Promise<void> {
  return host().emit(event, payload);
}

// Registers work to finish when the host asks the pages to save ("app:flush"); the page answers
// "app.flushed" once every handler has settled. Returns the unregistration.
export function onFlush(handler: FlushHandler) {
  return host().onFlush(handler);
}

export function currentWindow() {
  return import('./window').then((m) => m.currentWindow());
}

export interface UpdateInfo {
  version: string;
  currentVersion: string;
  date?: string | null;
  body?: string | null;
}

export const updater = {
  check: () => host().op<UpdateInfo | null>('updater.check'),
  downloadAndInstall: () => host().op<void>('updater.download_and_install').then(() => undefined),
};

export function appVersion(): Promise<string> {
  return host().op<string>('app.version');
}
