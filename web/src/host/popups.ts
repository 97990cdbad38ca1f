// On the browser host the program's other windows (widgets, sticky notes) are browser windows:
// the host asks a page to open a window's page under the window's label, and tells a window's
// pages to close when the program hides or ends it. The host's records stay the truth for what
// is shown and pinned; these pages only follow them. A window the browser refuses to open is
// offered in the main page as a notice with a link, which the user's click may open; the offer
// stays until the window's page says that it is shown, or the user dismisses it: a browser may
// hand back a window for a later request that it never shows. Each window's address carries the
// page's token in its fragment, which the browser sends to no server; the new page takes it out
// of its address at once.
import { withToken } from './access';
import type { HostClient } from './client';

export const OPEN_WINDOW_EVENT = 'browser:open-window';
export const CLOSE_WINDOW_EVENT = 'browser:close-window';
// A page other than the main one could not open a window: the main page offers it.
export const POPUP_BLOCKED_EVENT = 'browser:popup-blocked';
// A window's page is shown ({label}): sent by each page but the main one once it is visible.
export const WINDOW_SHOWN_EVENT = 'browser:window-shown';

export interface OpenWindowRequest {
  label: string;
  url: string;
  title: string;
  width: number;
  height: number;
}

interface Geometry {
  screenX: number;
  screenY: number;
  outerWidth: number;
  availLeft: number;
  availTop: number;
  availWidth: number;
  availHeight: number;
}

export interface BrowserWindowsEnv {
  open(url: string, name: string, features: string): Window | null;
  closeSelf(): void;
  document: Document;
  base(): string;
  geometry(): Geometry;
  // The browser host's token, handed to the windows this page opens.
  token: string | null;
}

const MAIN = 'main';

export function browserEnv(token: string | null): BrowserWindowsEnv {
  return {
    token,
    open: (url, name, features) => window.open(url, name, features),
    closeSelf: () => window.close(),
    document,
    base: () => window.location.href,
    geometry: () => {
      const screen = window.screen as Screen & { availLeft?: number; availTop?: number };
      return {
        screenX: window.screenX,
        screenY: window.screenY,
        outerWidth: window.outerWidth,
        availLeft: screen.availLeft ?? 0,
        availTop: screen.availTop ?? 0,
        availWidth: screen.availWidth,
        availHeight: screen.availHeight,
      };
    },
  };
}

function readRequest(payload: unknown): OpenWindowRequest | null {
  const p = payload as Partial<OpenWindowRequest> | null;
  if (!p || typeof p.label !== 'string' || typeof p.url !== 'string') return null;
  const size = (n: unknown, fallback: number) =>
    typeof n === 'number' && Number.isFinite(n) && n > 0 ? Math.round(n) : fallback;
  return {
    label: p.label,
    url: p.url,
    title: typeof p.title === 'string' && p.title !== '' ? p.title : p.label,
    width: size(p.width, 320),
    height: size(p.height, 420),
  };
}

// The window's size, placed as the desktop places it: its right edge 40 pixels inside this
// window's, 60 pixels below its top, kept on the screen.
export function windowFeatures(request: OpenWindowRequest, g: Geometry): string {
  let left = g.screenX + g.outerWidth - (request.width + 40);
  let top = g.screenY + 60;
  left = Math.min(Math.max(left, g.availLeft), g.availLeft + g.availWidth - request.width);
  top = Math.min(Math.max(top, g.availTop), g.availTop + g.availHeight - request.height);
  return `popup,width=${request.width},height=${request.height},left=${Math.round(left)},top=${Math.round(top)}`;
}

// Listens for the host's window requests on this page's client. Returns the removal.
export function installBrowserWindows(client: HostClient, env: BrowserWindowsEnv): () => void {
  const opened = new Map<string, Window>();
  const notices = new Map<string, HTMLElement>();
  // Windows opened while their notice was up, whose page has not said yet that it is shown.
  const unconfirmed = new Map<string, Window>();
  let tray: HTMLElement | null = null;

  const dropNotice = (label: string) => {
    unconfirmed.delete(label);
    notices.get(label)?.remove();
    notices.delete(label);
    if (tray && notices.size === 0) {
      tray.remove();
      tray = null;
    }
  };

  const address = (request: OpenWindowRequest) => withToken(new URL(request.url, env.base()).href, env.token);

  // Opens the window; false when the browser refuses. With its notice up, the notice stays until
  // the window's page says that it is shown. A window of the same name that was handed back but
  // never said so is closed first when the user asks from the notice: a window of that name would
  // otherwise only be loaded again where nobody sees it.
  const open = (request: OpenWindowRequest, fromNotice = false): boolean => {
    const { label } = request;
    const stale = fromNotice ? unconfirmed.get(label) : undefined;
    if (stale) {
      unconfirmed.delete(label);
      try {
        if (!stale.closed) stale.close();
      } catch {
        // A window that cannot be closed is opened over.
      }
    }
    let popup: Window | null = null;
    try {
      popup = env.open(address(request), label, windowFeatures(request, env.geometry()));
    } catch {
      popup = null;
    }
    if (!popup) return false;
    opened.set(label, popup);
    if (notices.has(label)) unconfirmed.set(label, popup);
    return true;
  };

  const showNotice = (request: OpenWindowRequest) => {
    dropNotice(request.label);
    const doc = env.document;
    if (!tray) {
      tray = doc.createElement('div');
      tray.setAttribute('data-blocked-windows', '');
      tray.className = 'pointer-events-none fixed bottom-4 right-4 z-[70] flex w-80 flex-col gap-2';
      doc.body.append(tray);
    }
    const notice = doc.createElement('div');
    notice.setAttribute('role', 'alert');
    notice.className =
      'glass pointer-events-auto flex items-start gap-3 rounded-xl px-3.5 py-3 text-[13px] text-ink-200 shadow-lg';
    const text = doc.createElement('div');
    text.className = 'min-w-0 flex-1 leading-snug';
    const line = doc.createElement('p');
    line.textContent = `The browser blocked the window “${request.title}”.`;
    const link = doc.createElement('a');
    link.href = address(request);
    link.target = request.label;
    link.textContent = `Open ${request.title}`;
    link.className = 'mt-1 inline-block font-medium text-accent underline-offset-2 hover:underline';
    link.addEventListener('click', (event) => {
      event.preventDefault();
      open(request, true);
    });
    text.append(line, link);
    const dismiss = doc.createElement('button');
    dismiss.type = 'button';
    dismiss.title = 'Dismiss';
    dismiss.setAttribute('aria-label', `Dismiss the notice about “${request.title}”`);
    dismiss.textContent = '×';
    dismiss.className = 'shrink-0 text-[16px] leading-none text-ink-400 hover:text-ink-100';
    dismiss.addEventListener('click', () => dropNotice(request.label));
    notice.append(text, dismiss);
    tray.append(notice);
    notices.set(request.label, notice);
  };

  const blocked = (request: OpenWindowRequest) => {
    client
      .label()
      .then((own) => {
        if (own === MAIN) showNotice(request);
        else return client.emit(POPUP_BLOCKED_EVENT, request);
      })
      .catch(() => {});
  };

  const stops: Promise<() => void>[] = [
    client.listen(OPEN_WINDOW_EVENT, ({ payload }) => {
      const request = readRequest(payload);
      if (request && !open(request)) blocked(request);
    }),
    client.listen(POPUP_BLOCKED_EVENT, ({ payload }) => {
      const request = readRequest(payload);
      if (!request) return;
      void client
        .label()
        .then((own) => {
          if (own === MAIN) showNotice(request);
        })
        .catch(() => {});
    }),
    client.listen(WINDOW_SHOWN_EVENT, ({ payload }) => {
      const label = (payload as { label?: unknown } | null)?.label;
      if (typeof label === 'string') dropNotice(label);
    }),
    client.listen(CLOSE_WINDOW_EVENT, ({ payload }) => {
      const label = (payload as { label?: unknown } | null)?.label;
      if (typeof label !== 'string') return;
      dropNotice(label);
      const popup = opened.get(label);
      opened.delete(label);
      popup?.close();
      void client
        .label()
        .then((own) => {
          if (own === label) env.closeSelf();
        })
        .catch(() => {});
    }),
  ];

  // This page, when it is a window's, says that it is shown once the browser shows it.
  let gone = false;
  let stopWatching = () => {};
  client
    .label()
    .then((own) => {
      if (own === MAIN || gone) return;
      const doc = env.document;
      const announce = () => {
        if (gone || doc.visibilityState === 'hidden') return false;
        client.emit(WINDOW_SHOWN_EVENT, { label: own }).catch(() => {});
        return true;
      };
      if (announce()) return;
      const onChange = () => {
        if (announce()) stopWatching();
      };
      doc.addEventListener('visibilitychange', onChange);
      stopWatching = () => doc.removeEventListener('visibilitychange', onChange);
    })
    .catch(() => {});

  return () => {
    gone = true;
    stopWatching();
    for (const stop of stops) void stop.then((s) => s());
    for (const label of [...notices.keys()]) dropNotice(label);
  };
}
