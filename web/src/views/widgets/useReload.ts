import { useEffect, useRef } from 'react';
import { listen } from '../../host';

export const WIDGET_RELOAD_MS = 30_000;

// Runs `load` on mount, every 30 seconds, whenever the window gains the focus and on each of the
// named events, for as long as the view is shown.
export function useReload(load: () => void, events: readonly string[]): void {
  const latest = useRef(load);
  latest.current = load;
  const key = events.join('|');

  useEffect(() => {
    let live = true;
    const run = () => {
      if (live) latest.current();
    };
    const stops: (() => void)[] = [];
    for (const event of key.split('|')) {
      void listen(event, run).then((stop) => {
        if (live) stops.push(stop);
        else stop();
      });
    }
    run();
    const interval = setInterval(run, WIDGET_RELOAD_MS);
    window.addEventListener('focus', run);
    return () => {
      live = false;
      clearInterval(interval);
      window.removeEventListener('focus', run);
      for (const stop of stops) stop();
    };
  }, [key]);
}
