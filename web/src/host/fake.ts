// A stand-in for the program in tests: several labelled windows on one event bus, commands
// answered from a script, every request recorded. Events reach the windows synchronously, before
// the reply of the request that caused them, as the native hosts order them.
import { useTransport } from './instance';
import type { EventSink, Request, Transport } from './transport';

export interface FakeRequest {
  label: string;
  kind: 'cmd' | 'op';
  name: string;
  args: Record<string, unknown>;
}

export interface DeliveredEvent {
  event: string;
  payload: unknown;
}

// Answers a request: return the value, or throw (or reject with) the error text.
export type FakeAnswer = (args: Record<string, unknown>, label: string) => unknown;

export interface FakeWindow {
  readonly label: string;
  readonly transport: Transport;
  // Every event this window was sent, in order.
  readonly events: DeliveredEvent[];
  alwaysOnTop: boolean;
  interceptClose: boolean;
  state: 'shown' | 'hidden' | 'closed' | 'destroyed';
  flushed: number;
  // The host's side of a click on the window's close button.
  requestClose(): void;
}

export interface FakeHost {
  readonly requests: FakeRequest[];
  window(label: string): FakeWindow;
  // Makes the window the page's own (the page's host talks through its transport) and returns it.
  page(label: string): FakeWindow;
  answer(name: string, answer: FakeAnswer | { value: unknown }): void;
  fail(name: string, error: string): void;
  // An event from the program to every window.
  emit(event: string, payload?: unknown): void;
  commands(name?: string): FakeRequest[];
  ops(name?: string): FakeRequest[];
}

export function createFakeHost(): FakeHost {
  const windows = new Map<string, FakeWindow & { sink: EventSink }>();
  const answers = new Map<string, FakeAnswer>();
  const requests: FakeRequest[] = [];

  const deliver = (target: FakeWindow & { sink: EventSink }, event: string, payload: unknown) => {
    if (target.state === 'destroyed' || target.state === 'closed') return;
    target.events.push({ event, payload });
    target.sink(event, payload);
  };
  const emitAll = (event: string, payload: unknown) => {
    for (const w of [...windows.values()]) deliver(w, event, payload);
  };

  const builtIn = (w: FakeWindow, name: string, args: Record<string, unknown>): unknown => {
    switch (name) {
      case 'event.emit':
        if (typeof args.event !== 'string' || args.event === '') {
          throw 'event.emit needs an event name';
        }
        emitAll(args.event, args.payload ?? null);
        return null;
      case 'event.listen':
      case 'event.unlisten':
        return null;
      case 'window.label':
        return w.label;
      case 'window.is_always_on_top':
        return w.alwaysOnTop;
      case 'window.intercept_close':
        w.interceptClose = args.enabled !== false;
        return null;
      case 'window.hide':
        w.state = 'hidden';
        return null;
      case 'window.show':
      case 'window.set_focus':
        w.state = 'shown';
        return null;
      case 'window.close':
        if (w.interceptClose) w.requestClose();
        else w.state = 'closed';
        return null;
      case 'window.destroy':
        if (!w.label.startsWith('sticky-')) throw `window.destroy is not allowed for ${w.label}`;
        w.state = 'destroyed';
        return null;
      case 'window.start_dragging':
        return null;
      case 'app.flushed':
        w.flushed += 1;
        return null;
      case 'app.version':
        return '0.1.11';
      case 'updater.check':
        return null;
      default:
        throw `unknown host operation: ${name}`;
    }
  };

  const handle = async (w: FakeWindow, request: Request): Promise<unknown> => {
    const kind = 'cmd' in request ? 'cmd' : 'op';
    const name = 'cmd' in request ? request.cmd : request.op;
    const args = (request.args ?? {}) as Record<string, unknown>;
    requests.push({ label: w.label, kind, name, args });
    const scripted = answers.get(name);
    if (scripted) return scripted(args, w.label);
    if (kind === 'op') return builtIn(w, name, args);
    throw `command ${name} not found`;
  };

  const window = (label: string): FakeWindow => {
    const existing = windows.get(label);
    if (existing) return existing;
    let sink: EventSink = () => {};
    const w: FakeWindow & { sink: EventSink } = {
      label,
      events: [],
      alwaysOnTop: false,
      interceptClose: false,
      state: 'shown',
      flushed: 0,
      get sink() {
        return sink;
      },
      requestClose() {
        if (this.interceptClose) deliver(w, 'window:close-requested', {});
        else this.state = 'closed';
      },
      transport: {
        send: (request) =>
          handle(w, request).then(
            (value) => value ?? null,
            (e: unknown) => {
              throw typeof e === 'string' ? e : String(e);
            },
          ),
        subscribe(next) {
          sink = next;
        },
        label: () => Promise.resolve(label),
      },
    };
    windows.set(label, w);
    return w;
  };

  return {
    requests,
    window,
    page(label) {
      const w = window(label);
      useTransport(w.transport);
      return w;
    },
    answer(name, answer) {
      answers.set(name, typeof answer === 'function' ? answer : () => answer.value);
    },
    fail(name, error) {
      answers.set(name, () => {
        throw error;
      });
    },
    emit: emitAll,
    commands: (name) => requests.filter((r) => r.kind === 'cmd' && (!name || r.name === name)),
    ops: (name) => requests.filter((r) => r.kind === 'op' && (!name || r.name === name)),
  };
}
