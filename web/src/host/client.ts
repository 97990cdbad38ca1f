import type { Transport } from './transport';

export interface HostEvent<T = unknown> {
  event: string;
  payload: T;
}

export type EventHandler<T = unknown> = (event: HostEvent<T>) => void;
export type Unlisten = () => void;
export type FlushHandler = () => void | Promise<void>;

// The event the host sends when it wants every page to save its pending edits, and the operation
// with which a page says it has.
export const FLUSH_EVENT = 'app:flush';
export const FLUSHED_OP = 'app.flushed';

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
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const handler of [...handlers]) {
      try {
        handler({ event, payload });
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
    emit: (event: string, payload: unknown = null) =>
      op<void>('event.emit', { event, payload }).then(() => undefined),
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
