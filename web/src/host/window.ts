// The page's own window. Loaded on demand (its own script module), the first time a view needs
// its label, its pin state or to close it.
import type { Unlisten } from './client';
import { host } from './instance';

export const CLOSE_REQUESTED_EVENT = 'window:close-requested';

export interface CloseRequestedEvent {
  preventDefault(): void;
  readonly defaultPrevented: boolean;
}

export interface HostWindow {
  readonly label: string;
  isAlwaysOnTop(): Promise<boolean>;
  // Once a handler is set the host no longer closes the window itself: it asks the page, and
  // unless a handler prevents it the window is destroyed.
  onCloseRequested(handler: (event: CloseRequestedEvent) => void | Promise<void>): Promise<Unlisten>;
  close(): Promise<void>;
  hide(): Promise<void>;
  show(): Promise<void>;
  setFocus(): Promise<void>;
  destroy(): Promise<void>;
  // Moves the window with the pointer while its primary button is held (the browser host ignores
  // it: a browser window has its own frame).
  startDragging(): Promise<void>;
}

const done = () => undefined;

export async function currentWindow(): Promise<HostWindow> {
  const client = host();
  const label = await client.label();
  const op = (name: string, args: Record<string, unknown> = {}) => client.op(name, args);
  return {
    label,
    isAlwaysOnTop: () => op('window.is_always_on_top').then(Boolean),
    async onCloseRequested(handler) {
      const unlisten = await client.listen(CLOSE_REQUESTED_EVENT, () => {
        let prevented = false;
        const event: CloseRequestedEvent = {
          preventDefault() {
            prevented = true;
          },
          get defaultPrevented() {
            return prevented;
          },
        };
        void Promise.resolve()
          .then(() => handler(event))
          .then(() => (prevented ? undefined : op('window.destroy')))
          .catch((e: unknown) => console.warn('[window] close request failed:', e));
      });
      try {
        await op('window.intercept_close', { enabled: true });
      } catch (e) {
        unlisten();
        throw e;
      }
      return () => {
        unlisten();
        op('window.intercept_close', { enabled: false }).catch(done);
      };
    },
    close: () => op('window.close').then(done),
    hide: () => op('window.hide').then(done),
    show: () => op('window.show').then(done),
    setFocus: () => op('window.set_focus').then(done),
    destroy: () => op('window.destroy').then(done),
    startDragging: () => op('window.start_dragging').then(done),
  };
}
