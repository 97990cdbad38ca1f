// The label of the window this page runs in ("main", "widget-timer", "sticky-…"), read through the
// host's window API; "main" when it cannot be read. Pages put it as the `src` of what they
// broadcast, so each can tell its own events from another window's.
import { currentWindow } from '../host';

export function currentWindowLabel(): Promise<string> {
  return currentWindow().then(
    (w) => w.label || 'main',
    () => 'main',
  );
}
