import { describe, expect, it, vi } from 'vitest';
import {
  createDesktopTransport,
  createSocketTransport,
  socketUrl,
  type DesktopGlobals,
  type SocketLike,
} from './transport';

// ---- desktop ------------------------------------------------------------------------------------

function desktop(answer: (request: Record<string, unknown>) => unknown) {
  const sent: Record<string, unknown>[] = [];
  const globals: DesktopGlobals = {
    __orvixLabel: 'timer-widget',
    webkit: {
      messageHandlers: {
        orvix: {
          postMessage: vi.fn((text: string) => {
            const request = JSON.parse(text) as Record<string, unknown>;
            sent.push(request);
            return Promise.resolve(answer(request));
          }),
        },
      },
    },
  };
  return { globals, sent, transport: createDesktopTransport(globals) };
}

const okReply = (request: Record<string, unknown>, value: unknown) =>
  JSON.stringify({ id: request.id, ok: true, value });

describe('desktop transport', () => {
  it('posts commands and host operations as JSON text with rising ids', async () => {
    const { sent, transport } = desktop((r) => okReply(r, null));
    await transport.send({ cmd: 'task_list', args: {} });
    await transport.send({ op: 'event.emit', args: { event: 'task:changed', payload: {} } });
    expect(sent).toEqual([
      { id: 1, cmd: 'task_list', args: {} },
      { id: 2, op: 'event.emit', args: { event: 'task:changed', payload: {} } },
    ]);
  });

  it('resolves with the reply value, null for none', async () => {
    const { transport } = desktop((r) =>
      r.cmd === 'ping' ? okReply(r, 'pong') : JSON.stringify({ id: r.id, ok: true }),
    );
    await expect(transport.send({ cmd: 'ping', args: {} })).resolves.toBe('pong');
    await expect(transport.send({ cmd: 'timer_delete', args: { id: 'a' } })).resolves.toBeNull();
  });

  it.each([
    ['an error reply', () => Promise.resolve('{"id":1,"ok":false,"error":"not found: a"}'), 'not found: a'],
    ['a rejected post', () => Promise.reject(new Error('the page is closing')), 'the page is closing'],
    ['a post that throws', () => { throw new Error('no handler'); }, 'no handler'],
    ['a dropped reply', () => Promise.resolve(null), 'no reply from the program'],
  ])('rejects with the bare text on %s', async (_, post, text) => {
    const globals: DesktopGlobals = { webkit: { messageHandlers: { orvix: { postMessage: post } } } };
    const error = await createDesktopTransport(globals)
      .send({ cmd: 'timer_start', args: { id: 'a' } })
      .catch((e: unknown) => e);
    expect(error).toBe(text);
  });

  it('hands every delivered event to the sink', () => {
    const { globals, transport } = desktop(() => null);
    const sink = vi.fn();
    transport.subscribe(sink);
    globals.__orvixDeliver!('{"event":"note:deleted","payload":{"id":"n"}}');
    globals.__orvixDeliver!('{"event":"app:flush"}');
    globals.__orvixDeliver!('not json');
    expect(sink.mock.calls).toEqual([
      ['note:deleted', { id: 'n' }],
      ['app:flush', null],
    ]);
  });

  it('takes the label the host set before the page loaded', async () => {
    const { sent, transport } = desktop(() => null);
    await expect(transport.label()).resolves.toBe('timer-widget');
    expect(sent).toEqual([]);
  });

  it('asks for the label when none was set', async () => {
    const { globals, sent, transport } = desktop((r) => okReply(r, 'main'));
    delete globals.__orvixLabel;
    await expect(transport.label()).resolves.toBe('main');
    await transport.label();
    expect(sent).toEqual([{ id: 1, op: 'window.label', args: {} }]);
  });
});

// ---- WebSocket ----------------------------------------------------------------------------------

class FakeSocket implements SocketLike {
  readyState = 0;
  onopen: SocketLike['onopen'] = null;
  onmessage: SocketLike['onmessage'] = null;
  onclose: SocketLike['onclose'] = null;
  onerror: SocketLike['onerror'] = null;
  readonly sent: Record<string, unknown>[] = [];

  send(data: string) {
    if (this.readyState !== 1) throw new Error('not open');
    this.sent.push(JSON.parse(data) as Record<string, unknown>);
  }
  open() {
    this.readyState = 1;
    this.onopen?.(new Event('open'));
  }
  push(message: unknown) {
    this.onmessage?.(new MessageEvent('message', { data: JSON.stringify(message) }));
  }
  drop() {
    this.readyState = 3;
    this.onclose?.(new CloseEvent('close'));
  }
}

function socket() {
  let made: FakeSocket | null = null;
  const urls: string[] = [];
  const transport = createSocketTransport('ws://127.0.0.1:5000/ipc/ws?page=', (url) => {
    urls.push(url);
    return (made = new FakeSocket());
  });
  return { transport, socket: made! as FakeSocket, urls };
}

describe('socket transport', () => {
  it('addresses the page by its raw query string', () => {
    expect(socketUrl({ protocol: 'http:', host: '127.0.0.1:5000', search: '?sticky=a b&x=1' })).toBe(
      'ws://127.0.0.1:5000/ipc/ws?page=%3Fsticky%3Da%20b%26x%3D1',
    );
    expect(socketUrl({ protocol: 'https:', host: 'localhost:1', search: '' })).toBe(
      'wss://localhost:1/ipc/ws?page=',
    );
  });

  it('holds requests until the socket opens, then sends them in order', () => {
    const { transport, socket: s } = socket();
    void transport.send({ cmd: 'task_list', args: {} });
    void transport.send({ op: 'window.label', args: {} });
    expect(s.sent).toEqual([]);
    s.open();
    expect(s.sent).toEqual([
      { id: 1, cmd: 'task_list', args: {} },
      { id: 2, op: 'window.label', args: {} },
    ]);
  });

  it('matches replies to requests by id, in whatever order they come', async () => {
    const { transport, socket: s } = socket();
    s.open();
    const first = transport.send({ cmd: 'timer_list', args: {} });
    const second = transport.send({ cmd: 'note_get', args: { id: 'x' } });
    s.push({ id: 2, ok: false, error: 'not found: x' });
    s.push({ id: 1, ok: true, value: [] });
    await expect(first).resolves.toEqual([]);
    await expect(second).rejects.toBe('not found: x');
  });

  it('ignores replies to nothing it asked and passes events on', async () => {
    const { transport, socket: s } = socket();
    const sink = vi.fn();
    transport.subscribe(sink);
    s.open();
    const pending = transport.send({ cmd: 'ping', args: {} });
    s.push({ id: 99, ok: true, value: 'stray' });
    s.push({ event: 'ai:chunk', payload: { request_id: 'r', delta: 'Hi' } });
    s.push({ id: 1, ok: true, value: 'pong' });
    await expect(pending).resolves.toBe('pong');
    expect(sink.mock.calls).toEqual([['ai:chunk', { request_id: 'r', delta: 'Hi' }]]);
  });

  it('asks for the label once', async () => {
    const { transport, socket: s } = socket();
    s.open();
    const label = transport.label();
    transport.label();
    expect(s.sent).toEqual([{ id: 1, op: 'window.label', args: {} }]);
    s.push({ id: 1, ok: true, value: 'habits-widget' });
    await expect(label).resolves.toBe('habits-widget');
    await expect(transport.label()).resolves.toBe('habits-widget');
  });

  it('fails what is waiting, and what comes later, once the connection is lost', async () => {
    const { transport, socket: s } = socket();
    s.open();
    const waiting = transport.send({ cmd: 'timer_tick', args: {} });
    s.drop();
    await expect(waiting).rejects.toBe('no connection to the program');
    await expect(transport.send({ cmd: 'ping', args: {} })).rejects.toBe('no connection to the program');
  });
});
