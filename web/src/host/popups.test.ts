import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakeHost, type FakeHost } from './fake';
import { host, useTransport } from './instance';
import {
  CLOSE_WINDOW_EVENT,
  installBrowserWindows,
  OPEN_WINDOW_EVENT,
  POPUP_BLOCKED_EVENT,
  windowFeatures,
  type BrowserWindowsEnv,
} from './popups';

const request = { label: 'tasks-widget', url: 'index.html?widget=tasks', title: 'Orvix Tasks', width: 320, height: 460 };
const geometry = {
  screenX: 100,
  screenY: 50,
  outerWidth: 1280,
  availLeft: 0,
  availTop: 0,
  availWidth: 1920,
  availHeight: 1080,
};

let fake: FakeHost;
let remove: (() => void) | null = null;

const TOKEN = '00112233445566778899aabbccddeeff';

function env(open: BrowserWindowsEnv['open'], token: string | null = TOKEN) {
  return {
    token,
    open: vi.fn(open),
    closeSelf: vi.fn(),
    document,
    base: () => 'http://127.0.0.1:4000/index.html',
    geometry: () => geometry,
  };
}

const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

beforeEach(() => {
  fake = createFakeHost();
});

afterEach(() => {
  remove?.();
  remove = null;
  useTransport(null);
});

describe('browser windows', () => {
  it('places a window as the desktop does, kept on the screen', () => {
    expect(windowFeatures(request, geometry)).toBe('popup,width=320,height=460,left=1020,top=110');
    expect(windowFeatures(request, { ...geometry, screenX: 1500 })).toBe(
      'popup,width=320,height=460,left=1600,top=110',
    );
    expect(windowFeatures({ ...request, height: 2000 }, { ...geometry, screenY: -300 })).toBe(
      'popup,width=320,height=2000,left=1020,top=-920',
    );
  });

  it('opens the window the host asks for under its label, and closes it with the window', async () => {
    fake.page('main');
    const popup = { close: vi.fn() } as unknown as Window;
    const e = env(() => popup);
    remove = installBrowserWindows(host(), e);
    fake.emit(OPEN_WINDOW_EVENT, request);
    // The token rides in the fragment, which the browser sends to no server.
    expect(e.open).toHaveBeenCalledWith(
      `http://127.0.0.1:4000/index.html?widget=tasks#token=${TOKEN}`,
      'tasks-widget',
      'popup,width=320,height=460,left=1020,top=110',
    );
    fake.emit(CLOSE_WINDOW_EVENT, { label: 'tasks-widget' });
    await settle();
    expect(popup.close).toHaveBeenCalled();
    expect(e.closeSelf).not.toHaveBeenCalled();
  });

  it('a window\'s own page closes itself when its window is hidden or ends', async () => {
    fake.page('tasks-widget');
    const e = env(() => null);
    remove = installBrowserWindows(host(), e);
    fake.emit(CLOSE_WINDOW_EVENT, { label: 'timer-widget' });
    await settle();
    expect(e.closeSelf).not.toHaveBeenCalled();
    fake.emit(CLOSE_WINDOW_EVENT, { label: 'tasks-widget' });
    await settle();
    expect(e.closeSelf).toHaveBeenCalledTimes(1);
  });

  it('a blocked window shows a notice in the main page whose link opens it', async () => {
    fake.page('main');
    let allow = false;
    const popup = { close: vi.fn() } as unknown as Window;
    const e = env(() => (allow ? popup : null));
    remove = installBrowserWindows(host(), e);
    fake.emit(OPEN_WINDOW_EVENT, request);
    await settle();
    const notice = document.querySelector('[role="alert"]')!;
    expect(notice.textContent).toContain('The browser blocked the window “Orvix Tasks”.');
    const link = notice.querySelector('a')!;
    expect(link.textContent).toBe('Open Orvix Tasks');
    expect(link.target).toBe('tasks-widget');
    expect(link.href).toBe(`http://127.0.0.1:4000/index.html?widget=tasks#token=${TOKEN}`);

    allow = true;
    link.click();
    expect(e.open).toHaveBeenCalledTimes(2);
    expect(e.open.mock.calls[1][0]).toBe(`http://127.0.0.1:4000/index.html?widget=tasks#token=${TOKEN}`);
    expect(document.querySelector('[role="alert"]')).toBeNull();
  });

  it('a page other than the main one hands a blocked window to the main page', async () => {
    fake.page('sticky-n1');
    remove = installBrowserWindows(host(), env(() => null));
    fake.emit(OPEN_WINDOW_EVENT, request);
    await settle();
    expect(document.querySelector('[role="alert"]')).toBeNull();
    expect(fake.ops('event.emit').map((o) => o.args)).toEqual([{ event: POPUP_BLOCKED_EVENT, payload: request }]);
  });

  it('the notice goes when the window is hidden meanwhile', async () => {
    fake.page('main');
    remove = installBrowserWindows(host(), env(() => null));
    fake.emit(OPEN_WINDOW_EVENT, request);
    await settle();
    expect(document.querySelector('[role="alert"]')).not.toBeNull();
    fake.emit(CLOSE_WINDOW_EVENT, { label: 'tasks-widget' });
    expect(document.querySelector('[role="alert"]')).toBeNull();
  });
});
