// Views whose code a window fetches the first time it draws them. Such a fetch fails when the
// program stopped while the code was on its way: the view then stays away (the page loads anew
// once the program is back and has proved itself) instead of taking the whole window, and what
// was typed in it, down with it. A fetch that fails while the page is still let in is tried again
// a few times before its error is the view's.
import { lazy, type ComponentType } from 'react';
import { mayLoadCode } from '../host';

export const LOAD_TRIES = 3;
export const LOAD_PAUSE_MS = 500;

const never = new Promise<never>(() => {});
const pause = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

// `load` until it gives its module; pending for good once the page may load no code of its own.
// The pause after a failure gives the page's socket time to tell a lost program.
export async function loadWhileLetIn<T>(
  load: () => Promise<T>,
  mayLoad: () => boolean = mayLoadCode,
  pauseMs: number = LOAD_PAUSE_MS,
): Promise<T> {
  for (let attempt = 1; ; attempt += 1) {
    try {
      return await load();
    } catch (error) {
      await pause(pauseMs);
      if (!mayLoad()) return never;
      if (attempt >= LOAD_TRIES) throw error;
    }
  }
}

// React's lazy with the loading above.
export function lazyView<T extends ComponentType<any>>(load: () => Promise<{ default: T }>) {
  return lazy(() => loadWhileLetIn(load));
}
