// Listening to the events other windows (and the program) send, from a component: the handler is
// called with the latest props, and the listener goes when the component does.
import { useEffect, useRef } from 'react';
import { listen, type HostEvent } from '../host';

export function useHostEvent<T = unknown>(event: string, handler: (e: HostEvent<T>) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    let stop: (() => void) | null = null;
    let gone = false;
    listen<T>(event, (e) => latest.current(e)).then(
      (unlisten) => {
        if (gone) unlisten();
        else stop = unlisten;
      },
      (error: unknown) => console.warn(`[events] could not listen to "${event}":`, error),
    );
    return () => {
      gone = true;
      stop?.();
    };
  }, [event]);
}

// Runs `work` now, or once more after the run in progress when one is under way: a burst of
// change events costs at most two reloads, and the last one starts after the last event.
export function coalesced(work: () => Promise<void>): () => void {
  let running = false;
  let again = false;
  const run = async () => {
    running = true;
    try {
      do {
        again = false;
        await work().catch((error: unknown) => console.warn('[events] reload failed:', error));
      } while (again);
    } finally {
      running = false;
    }
  };
  return () => {
    if (running) again = true;
    else void run();
  };
}
