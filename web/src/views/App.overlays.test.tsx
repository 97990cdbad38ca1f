// How the main window's overlays share Escape, and the Ask pane's life across closing.
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, expect, it, onTestFinished } from 'vitest';
import { createFakeHost, type FakeHost } from '../host/fake';
import { useTransport } from '../host';
import { useAppStore } from '../store/app';
import { useHabitsPaneStore, usePaletteStore, useSettingsStore, useTourStore } from '../store/overlays';
import { useThemeStore } from '../theme/theme';
import { CONSENT_KEY } from './consent/usage';
import { App, TOUR_SEEN_KEY } from './App';
// The overlays the window loads once it has been painted, loaded here with the test file: the
// window still loads them itself, but a test's wait for them never holds their first transform.
import './DeferredOverlays';

let fake: FakeHost;

beforeEach(async () => {
  fake = createFakeHost();
  fake.page('main');
  for (const cmd of ['workspace_list', 'timer_list', 'note_list', 'task_list', 'momentum_snapshot', 'events_recent'])
    fake.answer(cmd, { value: [] });
  for (const cmd of ['workspace_active', 'audio_state', 'focus_state', 'ai_health', 'get_runtime_info'])
    fake.answer(cmd, { value: null });
  fake.answer('timer_tick', { value: { completed: [], timers: [] } });
  window.localStorage.setItem(TOUR_SEEN_KEY, '1');
  // The usage question was answered before: its banner, which asks 1.5 s after the start, never
  // joins the overlays however long a test runs.
  window.localStorage.setItem(CONSENT_KEY, 'denied');
  render(<App />);
  // The overlays are loaded once the window has been painted.
  await waitFor(() => expect(document.querySelector('[data-region="AskOrvix"]')).not.toBeNull());
});

afterEach(() => {
  cleanup();
  useTransport(null);
  window.localStorage.clear();
  for (const store of [useAppStore, usePaletteStore, useSettingsStore, useHabitsPaneStore, useTourStore])
    (store as { setState: (s: unknown, replace: true) => void }).setState(store.getInitialState(), true);
});

const escape = () =>
  act(() => {
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
  });
const open = () => screen.queryAllByRole('dialog').map((d) => d.getAttribute('aria-label'));

it('Escape closes only the topmost overlay, one per press', async () => {
  act(() => useSettingsStore.getState().setOpen(true));
  act(() => useHabitsPaneStore.getState().show());
  act(() => usePaletteStore.getState().ask(''));
  // The panes' code comes at their first opening.
  await waitFor(() => expect(open()).toEqual(['Ask Orvix', 'Settings', 'Habits']));
  act(() => {
    window.dispatchEvent(new KeyboardEvent('keydown', { key: '?' }));
  });
  expect(open()).toEqual(['Keyboard shortcuts', 'Ask Orvix', 'Settings', 'Habits']);
  // The Ask pane lies above the sheet (which opened later), both above the panes, and among
  // the panes the one opened last is on top.
  // An overlay that animates out leaves the document once its exit has run.
  const closesTo = (left: string[]) => waitFor(() => expect(open()).toEqual(left));
  escape();
  await closesTo(['Keyboard shortcuts', 'Settings', 'Habits']);
  escape();
  await closesTo(['Settings', 'Habits']);
  escape();
  await closesTo(['Settings']);
  escape();
  await closesTo([]);
});

it('keeps the Ask pane mounted while it is closed', () => {
  const region = document.querySelector('[data-region="AskOrvix"]');
  expect(region).not.toBeNull();
  act(() => usePaletteStore.getState().ask(''));
  act(() => usePaletteStore.getState().closeAsk());
  expect(document.querySelector('[data-region="AskOrvix"]')).toBe(region);
});

it('keys over the open tour go to the palette above it, and to the tour once it is on top', async () => {
  const step = () => screen.getByText(/^Quick tour · \d+ \/ 11$/).textContent;
  act(() => useTourStore.getState().show());
  await screen.findByText('Quick tour · 1 / 11');
  act(() => usePaletteStore.getState().set(true));
  const field = await screen.findByRole('textbox', { name: 'Search actions' });
  const press = (key: string) =>
    act(() => {
      field.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
    });

  onTestFinished(() => useThemeStore.getState().setTheme('dark'));
  fireEvent.change(field, { target: { value: 'appearance' } });
  // "New task" comes first; the theme row is the next one.
  press('ArrowRight');
  press('ArrowDown');
  press('Enter');
  // The row ran (the theme switched) and closed the palette; the tour stayed on its card.
  await waitFor(() => expect(document.documentElement.dataset.theme).toBe('light'));
  expect(usePaletteStore.getState().open).toBe(false);
  expect(step()).toBe('Quick tour · 1 / 11');

  act(() => {
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight', cancelable: true }));
  });
  expect(step()).toBe('Quick tour · 2 / 11');
});

// Each overlay of the window, opened as a person opens it, from a control of the window behind it.
interface Overlay {
  opener: () => HTMLElement;
  open: (opener: HTMLElement) => void;
  panel: () => HTMLElement;
}
const themeButton = () => screen.getByRole('button', { name: 'Toggle theme' });
const click = (button: HTMLElement) => fireEvent.click(button);
const OVERLAYS: [string, Overlay][] = [
  [
    'the command palette',
    {
      opener: themeButton,
      open: () => press('k', { ctrlKey: true }),
      panel: () => screen.getByRole('dialog', { name: 'Command palette' }),
    },
  ],
  [
    'the settings pane',
    {
      opener: themeButton,
      open: () => press(',', { ctrlKey: true }),
      panel: () => screen.getByRole('dialog', { name: 'Settings' }),
    },
  ],
  [
    'the habits pane',
    {
      opener: themeButton,
      open: () => press('h', { ctrlKey: true }),
      panel: () => screen.getByRole('dialog', { name: 'Habits' }),
    },
  ],
  [
    'the keyboard sheet',
    { opener: themeButton, open: () => press('?'), panel: () => screen.getByRole('dialog', { name: 'Keyboard shortcuts' }) },
  ],
  [
    'the Ask pane',
    {
      opener: () => screen.getByRole('button', { name: 'Ask Orvix' }),
      open: click,
      panel: () => screen.getByRole('dialog', { name: 'Ask Orvix' }),
    },
  ],
  [
    'the quick tour',
    {
      opener: () => screen.getByRole('button', { name: 'Show quick tour' }),
      open: click,
      panel: () => screen.getByText(/^Quick tour · 1 \/ 11$/).closest<HTMLElement>('[role="dialog"]')!,
    },
  ],
  [
    'the focus popover',
    {
      opener: () => screen.getByTitle('Sound, focus, widgets'),
      open: click,
      panel: () => screen.getByRole('dialog', { name: 'Sound, focus, widgets' }),
    },
  ],
];

function press(key: string, init: KeyboardEventInit = {}) {
  act(() => {
    (document.activeElement ?? document.body).dispatchEvent(
      new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init }),
    );
  });
}

it.each(OVERLAYS)('%s takes the focus, keeps Tab and Shift+Tab inside, and gives the focus back', async (_, overlay) => {
  const opener = overlay.opener();
  opener.focus();
  overlay.open(opener);
  const panel = await waitFor(() => {
    const found = overlay.panel();
    expect(found.contains(document.activeElement)).toBe(true);
    return found;
  });
  for (const shiftKey of [false, true]) {
    for (let i = 0; i < 12; i++) {
      press('Tab', { shiftKey });
      expect(panel.contains(document.activeElement), `Tab ${i + 1}`).toBe(true);
    }
  }
  press('Escape');
  await waitFor(() => expect(document.activeElement).toBe(opener));
  expect(panel.isConnected && panel.contains(document.activeElement)).toBe(false);
});
