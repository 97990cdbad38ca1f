import { waitFor } from '@testing-library/react';
import { act } from 'react';
import { createRoot, type Root as ReactRoot } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakeHost, type FakeHost } from '../host/fake';
import { useTransport } from '../host';
import { startBootstrapEarly, useAppStore } from '../store/app';
import { useHabitsPaneStore, usePaletteStore, useSettingsStore, useTourStore } from '../store/overlays';
import { CONSENT_KEY } from './consent/usage';
import { App, TOUR_SEEN_KEY } from './App';
// The overlays the window loads once it has been painted, loaded here with the test file: the
// window still loads them itself, but a test's wait for them never holds their first transform.
import './DeferredOverlays';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let fake: FakeHost;
let container: HTMLDivElement;
let root: ReactRoot;

const startup: Record<string, unknown> = {
  workspace_list: [],
  workspace_active: null,
  timer_list: [],
  note_list: [],
  task_list: [],
  momentum_snapshot: [],
  audio_state: null,
  focus_state: null,
  timer_tick: { completed: [], timers: [] },
};

function resetStores() {
  for (const store of [useAppStore, usePaletteStore, useSettingsStore, useHabitsPaneStore, useTourStore])
    (store as { setState: (s: unknown, replace: true) => void }).setState(store.getInitialState(), true);
}

beforeEach(() => {
  resetStores();
  fake = createFakeHost();
  fake.page('main');
  for (const [cmd, value] of Object.entries(startup)) fake.answer(cmd, { value });
  window.localStorage.setItem(TOUR_SEEN_KEY, '1');
  // The usage question was answered before: its banner, which asks 1.5 s after the start, never
  // joins a test's overlays however long the test runs.
  window.localStorage.setItem(CONSENT_KEY, 'denied');
  container = document.createElement('div');
  document.body.append(container);
  root = createRoot(container);
});

afterEach(() => {
  act(() => root.unmount());
  container.remove();
  useTransport(null);
  window.localStorage.clear();
  delete window.__orvixRenderFault;
  vi.restoreAllMocks();
  vi.useRealTimers();
});

async function mount() {
  await act(async () => root.render(<App />));
}

const region = (scope: string) => container.querySelector(`[data-region="${scope}"]`);

// Mounts the window and waits for the overlays it loads once it has been painted.
async function mountWithOverlays() {
  await mount();
  await waitFor(() => expect(region('SettingsPane')).not.toBeNull());
}

function press(key: string, init: KeyboardEventInit = {}, target: EventTarget = window): KeyboardEvent {
  const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init });
  act(() => {
    target.dispatchEvent(event);
  });
  return event;
}

const sheet = () => container.querySelector('[role="dialog"][aria-label="Keyboard shortcuts"]');

describe('App', () => {
  it('starts the store once and lays out every region', async () => {
    await mount();
    expect(useAppStore.getState().ready).toBe(true);
    expect(fake.commands('workspace_list')).toHaveLength(1);
    for (const scope of ['CommandBar', 'Sidebar', 'TimerStage', 'NotesPanel', 'TimelineBar'])
      expect(region(scope), scope).not.toBeNull();
    expect(container.querySelector('[role="dialog"]')).toBeNull();
  });

  it('takes a start begun before its first render instead of starting again', async () => {
    startBootstrapEarly();
    await mount();
    expect(useAppStore.getState().ready).toBe(true);
    expect(fake.commands('workspace_list')).toHaveLength(1);
    expect(fake.commands('task_list')).toHaveLength(1);
  });

  it('asks for the timers every 250 ms once started, and stops when it goes', async () => {
    vi.useFakeTimers();
    await mount();
    const ticks = () => fake.commands('timer_tick').length;
    expect(ticks()).toBe(0);
    await act(async () => vi.advanceTimersByTimeAsync(1000));
    expect(ticks()).toBe(4);

    // A failing tick changes nothing and the poll goes on.
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    fake.fail('timer_tick', 'database is locked');
    await act(async () => vi.advanceTimersByTimeAsync(500));
    expect(ticks()).toBe(6);

    act(() => root.unmount());
    await vi.advanceTimersByTimeAsync(1000);
    expect(ticks()).toBe(6);
    root = createRoot(container);
  });

  it('tries the usage report 30 s after it starts, and not once it is gone', async () => {
    vi.useFakeTimers();
    window.localStorage.setItem('orvix.telemetry.consent', 'granted');
    for (const cmd of ['get_runtime_info', 'habit_list']) fake.answer(cmd, { value: [] });
    const sent = vi.fn(() => Promise.resolve(new Response(null, { status: 204 })));
    vi.stubGlobal('fetch', sent);
    await mount();
    await act(async () => vi.advanceTimersByTimeAsync(29_999));
    expect(sent).not.toHaveBeenCalled();
    await act(async () => vi.advanceTimersByTimeAsync(1));
    await vi.waitFor(() => expect(sent).toHaveBeenCalledTimes(1));

    window.localStorage.removeItem('orvix.telemetry.lastSent');
    act(() => root.unmount());
    await vi.advanceTimersByTimeAsync(2 * 86_400_000);
    expect(sent).toHaveBeenCalledTimes(1);
    root = createRoot(container);
  });

  it.each([
    ['not seen', null, true],
    ['seen', '1', false],
    ['another value', 'yes', true],
  ])('opens the quick tour when it was %s', async (_, stored, opens) => {
    window.localStorage.clear();
    if (stored !== null) window.localStorage.setItem(TOUR_SEEN_KEY, stored);
    await mountWithOverlays();
    expect(useTourStore.getState().open).toBe(opens);
    expect(region('Tutorial') !== null).toBe(opens);
  });

  it('blurs the window under the tour only while it is open', async () => {
    window.localStorage.clear();
    await mountWithOverlays();
    const content = region('CommandBar')!.parentElement!;
    expect(content.contains(region('Tutorial'))).toBe(false);
    expect(content.classList.contains('blur-sm')).toBe(true);
    act(() => useTourStore.getState().hide());
    expect(content.classList.contains('blur-sm')).toBe(false);
  });

  it('counts the tour as seen when storage cannot be read', async () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError');
    });
    await mount();
    expect(useTourStore.getState().open).toBe(false);
  });
});

describe('global shortcuts', () => {
  const palette = () => usePaletteStore.getState().open;
  const settings = () => useSettingsStore.getState().open;
  const habits = () => useHabitsPaneStore.getState().open;

  it.each<[string, string, KeyboardEventInit, () => boolean]>([
    ['Ctrl+K', 'k', { ctrlKey: true }, palette],
    ['Shift+Ctrl+K', 'K', { ctrlKey: true, shiftKey: true }, palette],
    ['Meta+K', 'k', { metaKey: true }, palette],
    ['Ctrl+,', ',', { ctrlKey: true }, settings],
    ['Ctrl+H', 'h', { ctrlKey: true }, habits],
    ['Ctrl+Shift+H', 'H', { ctrlKey: true, shiftKey: true }, habits],
  ])('%s toggles its overlay, also while typing', async (_, key, init, isOpen) => {
    await mount();
    const field = document.createElement('textarea');
    container.append(field);
    const first = press(key, init, field);
    expect(first.defaultPrevented).toBe(true);
    expect(isOpen()).toBe(true);
    press(key, init);
    expect(isOpen()).toBe(false);
  });

  it('leaves other keys alone', async () => {
    await mount();
    for (const [key, init] of [
      ['k', {}],
      ['j', { ctrlKey: true }],
    ] as const) {
      expect(press(key, init).defaultPrevented).toBe(false);
    }
    expect(palette() || settings() || habits()).toBe(false);
  });

  it('shows the palette frame while the palette is open', async () => {
    await mountWithOverlays();
    press('k', { ctrlKey: true });
    expect(region('CommandPalette')).not.toBeNull();
    press('Escape');
    expect(region('CommandPalette')).toBeNull();
  });
});

describe('keyboard sheet', () => {
  it('opens and closes with "?" and closes with Escape', async () => {
    await mount();
    expect(press('?').defaultPrevented).toBe(true);
    expect(sheet()?.textContent).toContain('Keyboard shortcuts');
    expect(sheet()?.querySelectorAll('h3')).toHaveLength(4);
    press('?');
    expect(sheet()).toBeNull();
    press('?');
    press('Escape');
    expect(sheet()).toBeNull();
  });

  it('types "?" into text fields and ignores it with a modifier', async () => {
    await mount();
    const input = document.createElement('input');
    const editable = document.createElement('div');
    editable.setAttribute('contenteditable', 'true');
    container.append(input, editable);
    expect(press('?', {}, input).defaultPrevented).toBe(false);
    press('?', {}, editable);
    press('?', { ctrlKey: true });
    press('?', { altKey: true });
    expect(sheet()).toBeNull();
  });

  it('closes on a press of the backdrop but not of the card', async () => {
    await mount();
    press('?');
    act(() => {
      sheet()!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    });
    expect(sheet()).not.toBeNull();
    act(() => {
      sheet()!.parentElement!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    });
    expect(sheet()).toBeNull();
  });
});

describe('error boundaries', () => {
  // React reports a render error as an uncaught error event as well; the test environment would
  // print each one.
  const quiet = (e: ErrorEvent) => e.preventDefault();
  beforeEach(() => window.addEventListener('error', quiet));
  afterEach(() => window.removeEventListener('error', quiet));

  it('replaces only the failing region, and "Try again" renders it again', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    window.__orvixRenderFault = ['NotesPanel'];
    await mount();

    const alert = region('NotesPanel')!.querySelector('[role="alert"]');
    expect(alert?.textContent).toContain('Something went wrong in NotesPanel.');
    expect(alert?.textContent).toContain('render fault: NotesPanel');
    expect(container.querySelectorAll('[role="alert"]')).toHaveLength(1);
    expect(error.mock.calls.some((c) => c[0] === '[ErrorBoundary:NotesPanel]')).toBe(true);

    // The rest of the window works on.
    press('?');
    expect(sheet()).not.toBeNull();
    press('Escape');

    delete window.__orvixRenderFault;
    const retry = [...alert!.querySelectorAll('button')].find((b) => b.textContent === 'Try again')!;
    act(() => retry.click());
    expect(container.querySelector('[role="alert"]')).toBeNull();
    expect(region('NotesPanel')).not.toBeNull();
  });
});
