import type { Transport } from './transport';

export interface HostEvent<T = unknown> {
  event: string;
  payload: T;
  // True when this is this page's own emit coming back (every page hears every event, the
  // sender too).
  fromThisPage: boolean;
}

export type EventHandler<T = unknown> = (event: HostEvent<T>) => void;
export type Unlisten = () => void;
export type FlushHandler = () => void | Promise<void>;

// The event the host sends when it wants every page to save its pending edits, and the operation
// with which a page says it has.
export const FLUSH_EVENT = 'app:flush';
export const FLUSHED_OP = 'app.flushed';

// How long an emit of this page waits for its echo. The host hands an emitted event to every
// page, the sender included, before it answers the emit, so the echo comes at once; one that has
// not come by then is not looked for any more.
export const ECHO_WAIT_MS = 10_000;

export interface HostClient {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  op<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten>;
  emit(event: string, payload?: unknown): Promise<void>;
  onFlush(handler: FlushHandler): Unlisten;
  label(): Promise<string>;
}

// One page's side of the bridge. Listeners live in the page: every page hears every event, so
// the host is told nothing about who listens.
export function createHostClient(transport: Transport): HostClient {
  const listeners = new Map<string, Set<EventHandler>>();
  const flushHandlers = new Set<FlushHandler>();
  // This page's emits whose echo has not come yet, by event name, oldest first (when each was
  // sent). The events carry nothing that names their sender: an event of the same name from
  // elsewhere that comes in between is taken for the echo, and the echo then for that event.
  const unheard = new Map<string, number[]>();

  const takeEcho = (event: string): boolean => {
    const sent = unheard.get(event);
    if (!sent) return false;
    const oldest = Date.now() - ECHO_WAIT_MS;
    while (sent.length > 0 && sent[0] < oldest) sent.shift();
    const echo = sent.length > 0;
    if (echo) sent.shift();
    if (sent.length === 0) unheard.delete(event);
    return echo;
  };

  const op = <T>(name: string, args: Record<string, unknown> = {}) =>
    transport.send({ op: name, args }) as Promise<T>;

  const flush = async () => {
    const results = await Promise.allSettled([...flushHandlers].map(async (handler) => handler()));
    for (const result of results) {
      if (result.status === 'rejected') console.warn('[host] a flush handler failed:', result.reason);
    }
    await op(FLUSHED_OP).catch((e: unknown) => console.warn('[host] app.flushed failed:', e));
  };

  transport.subscribe((event, payload) => {
    if (event === FLUSH_EVENT) void flush();
    const fromThisPage = takeEcho(event);
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const handler of [...handlers]) {
      try {
        handler({ event, payload, fromThisPage });
      } catch (e) {
        console.error(`[host] a listener of "${event}" failed:`, e);
      }
    }
  });

  return {
    invoke: <T>(cmd: string, args: Record<string, unknown> = {}) =>
      transport.send({ cmd, args }) as Promise<T>,
    op,
    listen<T>(event: string, handler: EventHandler<T>) {
      // Each call is its own registration, so the same function may listen twice.
      const entry: EventHandler = (e) => handler(e as HostEvent<T>);
      let handlers = listeners.get(event);
      if (!handlers) listeners.set(event, (handlers = new Set()));
      handlers.add(entry);
      const unlisten = () => {
        const current = listeners.get(event);
        current?.delete(entry);
        if (current && current.size === 0) listeners.delete(event);
      };
      return Promise.resolve(unlisten);
    },
    emit(event: string, payload: unknown = null) {
      const sentAt = Date.now();
      let sent = unheard.get(event);
      if (!sent) unheard.set(event, (sent = []));
      sent.push(sentAt);
      return op<void>('event.emit', { event, payload }).then(
        () => undefined,
        (error: unknown) => {
          // Not emitted: no echo comes.
          const waiting = unheard.get(event);
          const at = waiting?.indexOf(sentAt) ?? -1;
          if (waiting && at >= 0) waiting.splice(at, 1);
          if (waiting?.length === 0) unheard.delete(event);
          throw error;
        },
      );
    },
    onFlush(handler) {
      const entry: FlushHandler = () => handler();
      flushHandlers.add(entry);
      return () => {
        flushHandlers.delete(entry);
      };
    },
    label: () => transport.label(),
  };
}
