import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ECHO_WAIT_MS } from './client';
import { createFakeHost, type FakeHost } from './fake';
import { currentWindow, emit, host, invoke, listen, onFlush, useTransport } from '.';

let fake: FakeHost;

beforeEach(() => {
  fake = createFakeHost();
});

afterEach(() => {
  useTransport(null);
});

const settled = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

describe('events', () => {
  it('hands listeners an event object with the payload, for their event only', async () => {
    fake.page('main');
    const saved = vi.fn();
    const deleted = vi.fn();
    await listen('note:saved', saved);
    await listen('note:deleted', deleted);
    fake.emit('note:deleted', { id: 'n' });
    expect(deleted).toHaveBeenCalledWith({ event: 'note:deleted', payload: { id: 'n' }, fromThisPage: false });
    expect(saved).not.toHaveBeenCalled();
  });

  it('stops a listener with its unlisten, leaving the others', async () => {
    fake.page('main');
    const kept = vi.fn();
    const dropped = vi.fn();
    await listen('habit:changed', kept);
    const unlisten = await listen('habit:changed', dropped);
    unlisten();
    unlisten();
    fake.emit('habit:changed', {});
    expect(kept).toHaveBeenCalledTimes(1);
    expect(dropped).not.toHaveBeenCalled();
  });

  it('keeps two registrations of one function apart', async () => {
    fake.page('main');
    const handler = vi.fn();
    const first = await listen('task:changed', handler);
    await listen('task:changed', handler);
    first();
    fake.emit('task:changed', {});
    expect(handler).toHaveBeenCalledTimes(1);
  });

  it('a failing listener does not keep the event from the others', async () => {
    fake.page('main');
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const after = vi.fn();
    await listen('workspace:activated', () => {
      throw new Error('boom');
    });
    await listen('workspace:activated', after);
    fake.emit('workspace:activated', { id: 'w' });
    expect(after).toHaveBeenCalledTimes(1);
  });

  it('emit reaches every window, the sender included', async () => {
    const main = fake.page('main');
    const sticky = fake.window('sticky-n');
    const heard = vi.fn();
    await listen('note:saved', heard);
    await emit('note:saved', { id: 'n', src: 'main' });
    expect(heard).toHaveBeenCalledWith({ event: 'note:saved', payload: { id: 'n', src: 'main' }, fromThisPage: true });
    expect(main.events).toEqual([{ event: 'note:saved', payload: { id: 'n', src: 'main' } }]);
    expect(sticky.events).toEqual(main.events);
  });

  it("tells this page's own emits from the events of the program and of other windows", async () => {
    fake.page('main');
    const widget = fake.window('tasks-widget');
    const heard: [string, boolean][] = [];
    await listen('task:changed', (e) => heard.push([String((e.payload as { n?: unknown })?.n), e.fromThisPage]));
    const fromWidget = (n: number) =>
      widget.transport.send({ op: 'event.emit', args: { event: 'task:changed', payload: { n } } });

    await emit('task:changed', { n: 1 });
    await fromWidget(2);
    fake.emit('task:changed', { n: 3 });
    // Two of this page's emits on their way at once: both echoes are its own, and no more.
    await Promise.all([emit('task:changed', { n: 4 }), emit('task:changed', { n: 5 })]);
    await fromWidget(6);
    expect(heard).toEqual([
      ['1', true],
      ['2', false],
      ['3', false],
      ['4', true],
      ['5', true],
      ['6', false],
    ]);
  });

  it('looks for no echo of an emit that failed, nor for long of one that never came', async () => {
    fake.page('main');
    const heard = vi.fn();
    await listen('task:changed', (e) => heard(e.fromThisPage));

    fake.fail('event.emit', 'not allowed: event.emit');
    await expect(emit('task:changed', {})).rejects.toBe('not allowed: event.emit');
    fake.emit('task:changed', {});
    expect(heard).toHaveBeenLastCalledWith(false);

    // An emit the host answered without sending the event.
    vi.useFakeTimers({ toFake: ['Date'] });
    try {
      fake.answer('event.emit', { value: null });
      await emit('task:changed', {});
      vi.setSystemTime(Date.now() + ECHO_WAIT_MS + 1);
      fake.emit('task:changed', {});
      expect(heard).toHaveBeenLastCalledWith(false);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('flush', () => {
  it('answers app.flushed once every flush handler has finished', async () => {
    const page = fake.page('main');
    const order: string[] = [];
    let finish!: () => void;
    onFlush(() => {
      order.push('sync');
    });
    onFlush(
      () =>
        new Promise<void>((resolve) => {
          finish = () => {
            order.push('async');
            resolve();
          };
        }),
    );
    fake.emit('app:flush', null);
    await settled();
    expect(page.flushed).toBe(0);
    finish();
    await settled();
    expect(order).toEqual(['sync', 'async']);
    expect(page.flushed).toBe(1);
  });

  it('answers even when a handler fails, and forgets unregistered handlers', async () => {
    const page = fake.page('tasks-widget');
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const removed = vi.fn();
    onFlush(() => Promise.reject('io: disk full'));
    onFlush(removed)();
    fake.emit('app:flush', {});
    await settled();
    expect(removed).not.toHaveBeenCalled();
    expect(page.flushed).toBe(1);
  });

  it('answers right away when nothing is registered', async () => {
    const page = fake.page('main');
    fake.emit('app:flush', {});
    await settled();
    expect(page.flushed).toBe(1);
  });
});

describe('transport choice', () => {
  afterEach(() => {
    delete (window as { webkit?: unknown }).webkit;
    delete (window as { __orvixLabel?: unknown }).__orvixLabel;
  });

  it('uses the desktop message handler when the web view offers one', async () => {
    const postMessage = vi.fn((text: string) =>
      Promise.resolve(JSON.stringify({ id: JSON.parse(text).id, ok: true, value: 'pong' })),
    );
    Object.assign(window, { webkit: { messageHandlers: { orvix: { postMessage } } } });
    const socket = vi.fn();
    vi.stubGlobal('WebSocket', socket);
    useTransport(null);
    await expect(invoke('ping')).resolves.toBe('pong');
    expect(JSON.parse(postMessage.mock.calls[0][0])).toEqual({ id: 1, cmd: 'ping', args: {} });
    expect(socket).not.toHaveBeenCalled();
  });

  it('opens the loopback WebSocket otherwise, given a token', () => {
    const socket = vi.fn(function (this: Record<string, unknown>, _url: string) {
      this.readyState = 0;
      this.send = vi.fn();
    });
    vi.stubGlobal('WebSocket', socket);
    useTransport(null);
    window.history.replaceState(null, '', `/?token=${'5'.repeat(32)}`);
    try {
      host();
    } finally {
      window.history.replaceState(null, '', '/');
      window.sessionStorage.clear();
    }
    expect(socket).toHaveBeenCalledTimes(1);
    expect(socket.mock.calls[0][0]).toMatch(/^ws:\/\/[^/]+\/ipc\/ws\?page=$/);
  });
});

describe('current window', () => {
  it('knows its label and pin state', async () => {
    const page = fake.page('timer-widget');
    page.alwaysOnTop = true;
    const win = await currentWindow();
    expect(win.label).toBe('timer-widget');
    await expect(win.isAlwaysOnTop()).resolves.toBe(true);
  });

  it('a close request that the handler prevents leaves the window alone', async () => {
    const page = fake.page('sticky-n');
    const win = await currentWindow();
    await win.onCloseRequested(async (event) => {
      event.preventDefault();
      await win.hide();
    });
    expect(page.interceptClose).toBe(true);
    page.requestClose();
    await settled();
    expect(page.state).toBe('hidden');
    expect(fake.ops('window.destroy')).toEqual([]);
  });

  it('a close request that nobody prevents destroys the window', async () => {
    const page = fake.page('sticky-n');
    const win = await currentWindow();
    const handler = vi.fn();
    await win.onCloseRequested(handler);
    page.requestClose();
    await settled();
    expect(handler).toHaveBeenCalledTimes(1);
    expect(page.state).toBe('destroyed');
  });

  it('after unlisten the host closes the window itself again', async () => {
    const page = fake.page('sticky-n');
    const win = await currentWindow();
    const handler = vi.fn();
    const unlisten = await win.onCloseRequested(handler);
    unlisten();
    await settled();
    expect(page.interceptClose).toBe(false);
    await win.close();
    expect(handler).not.toHaveBeenCalled();
    expect(page.state).toBe('closed');
  });
});
