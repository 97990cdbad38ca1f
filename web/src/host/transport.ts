// The two ways a page talks to the program. Both carry the same envelopes:
//   {"id": 7, "cmd": "task_list", "args": {...}}   a command of the program
//   {"id": 8, "op": "event.emit", "args": {...}}   one of the host's own operations
//   {"id": 7, "ok": true, "value": ...} / {"id": 8, "ok": false, "error": "<text>"}
//   {"event": "task:changed", "payload": ...}      an event pushed to the page
// A request resolves with the reply's value and rejects with the bare error text (a string, never
// an Error), so that String(error) is exactly what the program said.

export type Request = { cmd: string; args: unknown } | { op: string; args: unknown };

export type EventSink = (event: string, payload: unknown) => void;

export interface Transport {
  send(request: Request): Promise<unknown>;
  // Receives every event pushed to this page. One sink per transport; a later call replaces it.
  subscribe(sink: EventSink): void;
  // The label of the window this page lives in.
  label(): Promise<string>;
}

interface Reply {
  id?: number;
  ok?: boolean;
  value?: unknown;
  error?: unknown;
  event?: unknown;
  payload?: unknown;
}

function parse(message: unknown): Reply | null {
  if (typeof message === 'string') {
    try {
      const parsed: unknown = JSON.parse(message);
      return parsed !== null && typeof parsed === 'object' ? (parsed as Reply) : null;
    } catch {
      return null;
    }
  }
  return message !== null && typeof message === 'object' ? (message as Reply) : null;
}

// The text of a failure, without any "Error: " prefix.
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

function settle(reply: Reply | null): unknown {
  if (!reply || typeof reply.ok !== 'boolean') throw 'no reply from the program';
  if (reply.ok) return reply.value ?? null;
  throw typeof reply.error === 'string' ? reply.error : errorText(reply.error);
}

function deliverTo(sink: EventSink, message: unknown): void {
  const parsed = parse(message);
  if (parsed && typeof parsed.event === 'string') sink(parsed.event, parsed.payload ?? null);
}

// ---- desktop: the web view's script message handler ---------------------------------------------

export interface DesktopGlobals {
  webkit?: { messageHandlers?: { orvix?: { postMessage(text: string): Promise<unknown> } } };
  __orvixDeliver?: (message: unknown) => void;
  __orvixLabel?: string;
}

// The window's label, asked for once; a failed answer is asked for again next time.
function onceLabel(ask: () => Promise<string>): () => Promise<string> {
  let label: Promise<string> | null = null;
  return () => {
    if (!label) {
      label = ask();
      label.catch(() => {
        label = null;
      });
    }
    return label;
  };
}

export function hasDesktopBridge(globals: DesktopGlobals): boolean {
  return Boolean(globals.webkit?.messageHandlers?.orvix);
}

export function createDesktopTransport(globals: DesktopGlobals): Transport {
  const handler = globals.webkit?.messageHandlers?.orvix;
  if (!handler) throw new Error('the desktop message handler is missing');
  let nextId = 1;
  let sink: EventSink = () => {};
  // The host calls this with each event's text; the label is set before any page script runs.
  globals.__orvixDeliver = (message) => deliverTo(sink, message);

  const send = (request: Request): Promise<unknown> => {
    const text = JSON.stringify({ id: nextId++, ...request });
    let posted: Promise<unknown>;
    try {
      posted = Promise.resolve(handler.postMessage(text));
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    return posted.then(
      (reply) => settle(parse(reply)),
      (e: unknown) => {
        throw errorText(e);
      },
    );
  };

  return {
    send,
    subscribe(next) {
      sink = next;
    },
    label: onceLabel(() =>
      typeof globals.__orvixLabel === 'string'
        ? Promise.resolve(globals.__orvixLabel)
        : send({ op: 'window.label', args: {} }).then(String),
    ),
  };
}

// ---- browser: the loopback host's WebSocket ------------------------------------------------------

export interface SocketLike {
  readonly readyState: number;
  onopen: ((ev: Event) => unknown) | null;
  onmessage: ((ev: MessageEvent) => unknown) | null;
  onclose: ((ev: CloseEvent) => unknown) | null;
  onerror: ((ev: Event) => unknown) | null;
  send(data: string): void;
}

export type SocketFactory = (url: string) => SocketLike;

const OPEN = 1;
const CLOSING = 2;

export function socketUrl(location: { protocol: string; host: string; search: string }): string {
  const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
  return `${scheme}${location.host}/ipc/ws?page=${encodeURIComponent(location.search)}`;
}

// `onLost` is told once when the connection ends (the program quit or is restarting).
export function createSocketTransport(
  url: string,
  open: SocketFactory,
  onLost?: () => void,
): Transport {
  let nextId = 1;
  let sink: EventSink = () => {};
  const pending = new Map<number, { resolve(v: unknown): void; reject(e: string): void }>();
  // Requests made before the socket opened, sent in order once it is.
  let queued: string[] = [];
  let closed = false;

  const socket = open(url);
  socket.onopen = () => {
    const waiting = queued;
    queued = [];
    for (const text of waiting) socket.send(text);
  };
  socket.onmessage = (ev) => {
    const message = parse(ev.data);
    if (!message) return;
    if (typeof message.id === 'number' && pending.has(message.id)) {
      const waiter = pending.get(message.id)!;
      pending.delete(message.id);
      try {
        waiter.resolve(settle(message));
      } catch (e) {
        waiter.reject(errorText(e));
      }
      return;
    }
    if (typeof message.event === 'string') sink(message.event, message.payload ?? null);
  };
  const fail = () => {
    if (closed) return;
    closed = true;
    queued = [];
    const waiting = [...pending.values()];
    pending.clear();
    for (const waiter of waiting) waiter.reject('no connection to the program');
    onLost?.();
  };
  socket.onclose = fail;
  socket.onerror = fail;

  const send = (request: Request): Promise<unknown> => {
    if (closed || socket.readyState >= CLOSING) return Promise.reject('no connection to the program');
    const id = nextId++;
    const text = JSON.stringify({ id, ...request });
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      if (socket.readyState === OPEN) socket.send(text);
      else queued.push(text);
    });
  };

  return {
    send,
    subscribe(next) {
      sink = next;
    },
    label: onceLabel(() => send({ op: 'window.label', args: {} }).then(String)),
  };
}
