import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakeHost, type FakeHost } from './fake';
import { host, useTransport } from './instance';
import {
  CLOSE_WINDOW_EVENT,
  installBrowserWindows,
  OPEN_WINDOW_EVENT,
  POPUP_BLOCKED_EVENT,
  WINDOW_SHOWN_EVENT,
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
    // Gone once the window's page says it is shown.
    fake.emit(WINDOW_SHOWN_EVENT, { label: 'tasks-widget' });
    expect(document.querySelector('[role="alert"]')).toBeNull();
  });

  it('keeps offering a window the browser hands back but never shows, until its page is shown', async () => {
    fake.page('main');
    // Refused first; then a window that the browser keeps out of sight, as a blocked one.
    const unseen = { close: vi.fn(), closed: false } as unknown as Window;
    const shown = { close: vi.fn(), closed: false } as unknown as Window;
    const answers: (Window | null)[] = [null, unseen, shown];
    const e = env(() => answers.shift() ?? null);
    remove = installBrowserWindows(host(), e);
    const notice = () => document.querySelector('[role="alert"]');
    fake.emit(OPEN_WINDOW_EVENT, request);
    await settle();
    expect(notice()).not.toBeNull();

    // Asked again (the palette, the tray, a command): the window comes back, the offer stays.
    fake.emit(OPEN_WINDOW_EVENT, request);
    await settle();
    expect(e.open).toHaveBeenCalledTimes(2);
    expect(notice()?.textContent).toContain('The browser blocked the window “Orvix Tasks”.');
    // Another window's page says it is shown: this offer stays.
    fake.emit(WINDOW_SHOWN_EVENT, { label: 'timer-widget' });
    expect(notice()).not.toBeNull();

    // The link closes the unseen window before it opens the window again.
    notice()!.querySelector('a')!.click();
    expect(unseen.close).toHaveBeenCalledTimes(1);
    expect(e.open).toHaveBeenCalledTimes(3);
    expect(shown.close).not.toHaveBeenCalled();
    fake.emit(WINDOW_SHOWN_EVENT, { label: 'tasks-widget' });
    expect(notice()).toBeNull();
  });

  it('names the notice\'s "×" by what it does, and takes the notice away with it', async () => {
    fake.page('main');
    remove = installBrowserWindows(host(), env(() => null));
    fake.emit(OPEN_WINDOW_EVENT, request);
    await settle();
    const dismiss = document.querySelector<HTMLButtonElement>('[role="alert"] button')!;
    expect(dismiss.textContent).toBe('×');
    expect(dismiss.getAttribute('aria-label')).toBe('Dismiss the notice about “Orvix Tasks”');
    dismiss.click();
    expect(document.querySelector('[role="alert"]')).toBeNull();
  });

  it("a window's page says it is shown once the browser shows it, and the main page does not", async () => {
    let state: DocumentVisibilityState = 'hidden';
    vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => state);
    const shownEmits = () => fake.ops('event.emit').filter((o) => (o.args as { event: string }).event === WINDOW_SHOWN_EVENT);

    fake.page('main');
    let stop = installBrowserWindows(host(), env(() => null));
    state = 'visible';
    document.dispatchEvent(new Event('visibilitychange'));
    await settle();
    expect(shownEmits()).toEqual([]);
    stop();

    useTransport(null);
    fake = createFakeHost();
    fake.page('timer-widget');
    state = 'hidden';
    stop = installBrowserWindows(host(), env(() => null));
    await settle();
    expect(shownEmits()).toEqual([]);
    state = 'visible';
    document.dispatchEvent(new Event('visibilitychange'));
    document.dispatchEvent(new Event('visibilitychange'));
    await settle();
    expect(shownEmits().map((o) => o.args)).toEqual([{ event: WINDOW_SHOWN_EVENT, payload: { label: 'timer-widget' } }]);
    stop();
  });

  it('a page other than the main one hands a blocked window to the main page', async () => {
    fake.page('sticky-n1');
    remove = installBrowserWindows(host(), env(() => null));
    fake.emit(OPEN_WINDOW_EVENT, request);
    await settle();
    expect(document.querySelector('[role="alert"]')).toBeNull();
    const handed = fake.ops('event.emit').filter((o) => (o.args as { event: string }).event === POPUP_BLOCKED_EVENT);
    expect(handed.map((o) => o.args)).toEqual([{ event: POPUP_BLOCKED_EVENT, payload: request }]);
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
