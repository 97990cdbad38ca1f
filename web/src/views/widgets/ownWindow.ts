// The widget and sticky-note windows' hold on their own window: hiding it, hooking its close
// request, and dragging it by its header.
import type { PointerEvent as ReactPointerEvent } from 'react';
import { api } from '../../api';
import { currentWindow, type CloseRequestedEvent, type HostWindow } from '../../host';

// Hides this window by its label; when that cannot be done, asks the host to close it instead (a
// close request, which the window's own hook turns into hiding). Never rejects.
export async function hideOwnWindow(): Promise<void> {
  try {
    const own = await currentWindow();
    await api.windowHide(own.label);
  } catch {
    try {
      const own = await currentWindow();
      await own.close();
    } catch {
      // Nothing more to try.
    }
  }
}

// Hooks the window's close request for as long as the returned function has not been called. A
// hook that is installed only after that is taken off again at once.
export function hookCloseRequest(
  handler: (own: HostWindow, event: CloseRequestedEvent) => void | Promise<void>,
): () => void {
  let stopped = false;
  let unlisten: (() => void) | null = null;
  currentWindow()
    .then((own) => own.onCloseRequested((event) => handler(own, event)))
    .then((stop) => {
      if (stopped) stop();
      else unlisten = stop;
    })
    .catch((e: unknown) => console.warn('[window] close request not hooked:', e));
  return () => {
    stopped = true;
    unlisten?.();
  };
}

// The widgets' close request: never close, hide instead (a failure is ignored).
export function hideOnCloseRequest(): () => void {
  return hookCloseRequest((own, event) => {
    event.preventDefault();
    api.windowHide(own.label).catch(() => {});
  });
}

// Elements of a header that take a press themselves instead of moving the window.
const OWN_PRESS = 'button, input, textarea, select, a, [contenteditable="true"]';

// A header's pointer-down: a primary-button press outside its controls moves the window.
export function dragByHeader(event: ReactPointerEvent<HTMLElement>): void {
  if (event.button !== 0) return;
  const target = event.target;
  if (target instanceof Element && target.closest(OWN_PRESS)) return;
  currentWindow()
    .then((own) => own.startDragging())
    .catch(() => {});
}
