// Every window draws its icons: none shows an emoji or symbol glyph as text, which a machine
// without a font holding it shows as an empty box.
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { Note } from '../api';
import { useTransport } from '../host';
import { createFakeHost, type FakeHost } from '../host/fake';
import { todayIso } from '../lib/days';
import { glyphIcons } from '../lib/icons';
import { useAppStore } from '../store/app';
import { useHabitsPaneStore, usePaletteStore, useSettingsStore, useTourStore } from '../store/overlays';
import { audioState, fakeProgram, habit, task, timer } from '../test/fakeProgram';
import { useThemeStore } from '../theme/theme';
import { App, TOUR_SEEN_KEY } from './App';
import { CONSENT_KEY } from './consent/usage';
import { StickyNote } from './sticky';
import { Tutorial } from './tour/Tutorial';
import { HabitsWidget, TasksWidget, TimerWidget } from './widgets';
import './DeferredOverlays';
import '../host/window';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// Emoji, the symbol and dingbat blocks, the emoji presentation selector, and every glyph the icon
// module draws in place of text.
const glyphText = new RegExp(
  `[\\u{1F000}-\\u{1FAFF}\\u{2600}-\\u{27BF}\\u{2B00}-\\u{2BFF}\\u{FE0F}]|${Object.keys(glyphIcons).join('|')}`,
  'gu',
);

// Each text of the document that holds such a glyph, with the glyphs found.
function glyphsShownAsText(): string[] {
  const found: string[] = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.textContent ?? '';
    const glyphs = text.match(glyphText);
    if (glyphs) found.push(`${glyphs.join(' ')} in ${JSON.stringify(text.trim().slice(0, 60))}`);
  }
  return found;
}

const settle = () => act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));

let fake: FakeHost;

beforeEach(() => {
  fake = createFakeHost();
});

afterEach(() => {
  cleanup();
  useTransport(null);
  window.localStorage.clear();
  useThemeStore.getState().setTheme('dark');
  for (const store of [useAppStore, usePaletteStore, useSettingsStore, useHabitsPaneStore, useTourStore])
    (store as { setState: (s: unknown, replace: true) => void }).setState(store.getInitialState(), true);
});

const note: Note = { id: 'n1', workspace_id: 'w1', title: 'Plan', body: '# Plan\n- [ ] call', updated_ms: 1 };

// The program behind the main window: a running timer, tasks with and without a deadline,
// yes/no habits in every state of today and an amount habit, one note, and the audio given.
function mainProgram(withData: boolean, muted: boolean) {
  const today = todayIso();
  const habits = withData
    ? [habit('h1', { name: 'Read' }), habit('h2', { name: 'Walk' }), habit('h3', { name: 'Swim' }), habit('h4', { name: 'Yoga' }), habit('h5', { name: 'Water', kind: 'amount', target: 8 })]
    : [];
  const entry = (habit_id: string, value: number, skipped = false) => ({ habit_id, day: today, value, skipped, updated_ms: 1 });
  const p = fakeProgram(fake, {
    tasks: withData ? [task('t1', { title: 'Pay rent', due_ms: Date.now() + 3_600_000 }), task('t2', { title: 'Filed', status: 'done', completed_ms: 1 })] : [],
    habits,
    entries: withData ? [entry('h1', 1), entry('h2', 0, true), entry('h3', 0), entry('h5', 3)] : [],
  });
  const timers = withData ? [timer('a', { name: 'Focus', status: 'running', started_at_ms: Date.now() })] : [];
  fake.answer('timer_list', { value: timers });
  fake.answer('timer_tick', { value: { completed: [], timers } });
  fake.answer('note_list', { value: withData ? [{ id: note.id, workspace_id: 'w1', title: note.title, updated_ms: 1 }] : [] });
  fake.answer('note_get', { value: withData ? note : null });
  fake.answer('last_note_for_workspace', { value: withData ? note.id : null });
  fake.answer('audio_state', { value: audioState({ muted }) });
  fake.answer('habit_stats', ({ args }) => ({
    habit_id: (args as { habit_id: string }).habit_id,
    current_streak: 2,
    best_streak: 3,
    completion_30d: 0.5,
    completion_all: 0.5,
    total_completions: 4,
    weekday_rate: [0, 0, 0, 0, 0, 0, 0],
    sparkline_30d: [],
  }));
  for (const cmd of ['events_recent', 'ai_history', 'diag_list_crashes']) fake.answer(cmd, { value: [] });
  fake.answer('ai_health', { value: { available: false, model: 'llama3.2:3b', models: [], error: 'offline' } });
  fake.answer('get_runtime_info', { value: { version: '0.1.11', data_dir: '/data', event_count: 3 } });
  fake.answer('settings_get', { value: { ai_endpoint: 'http://127.0.0.1:11434', ai_model: 'm', installed_models: [], timer_presets_min: [25] } });
  return p;
}

describe('the main window', () => {
  it.each<[string, 'dark' | 'light', boolean, boolean]>([
    ['dark, muted, with records', 'dark', true, true],
    ['light, sound on, empty', 'light', false, false],
  ])('draws every icon of its regions and overlays (%s)', async (_, theme, withData, muted) => {
    fake.page('main');
    mainProgram(withData, muted);
    useThemeStore.getState().setTheme(theme);
    window.localStorage.setItem(TOUR_SEEN_KEY, '1');
    window.localStorage.setItem(CONSENT_KEY, 'denied');
    render(<App />);
    await waitFor(() => expect(document.querySelector('[data-region="AskOrvix"]')).not.toBeNull());
    if (withData) await screen.findByText('Pay rent');
    await settle();
    expect(glyphsShownAsText()).toEqual([]);

    // The palette lists every action with its glyph; the habits pane, the Ask pane and the
    // settings' diagnostics (after a partial start) and About tabs have glyphs of their own.
    act(() => usePaletteStore.getState().set(true));
    await screen.findByRole('dialog', { name: 'Command palette' });
    expect(glyphsShownAsText()).toEqual([]);
    act(() => usePaletteStore.getState().set(false));
    act(() => useHabitsPaneStore.getState().show());
    await screen.findByText(withData ? 'Water' : 'Start with one habit');
    if (withData) await screen.findByRole('button', { name: '✓ Done' });
    await settle();
    expect(glyphsShownAsText()).toEqual([]);
    act(() => useHabitsPaneStore.getState().hide());
    act(() => usePaletteStore.getState().ask(''));
    await screen.findByRole('dialog', { name: 'Ask Orvix' });
    expect(glyphsShownAsText()).toEqual([]);
    act(() => usePaletteStore.getState().closeAsk());
    act(() => useAppStore.setState({ bootstrapErrors: ['habits'] }));
    act(() => useSettingsStore.getState().openOn('diag'));
    await screen.findByText(/Partial boot/);
    expect(glyphsShownAsText()).toEqual([]);
    fireEvent.click(screen.getByRole('tab', { name: 'About' }));
    await screen.findByText(/Sponsor Orvix/);
    expect(glyphsShownAsText()).toEqual([]);
  });

  it('the quick tour names the buttons by their icons on every step', async () => {
    render(<Tutorial open onClose={() => {}} />);
    for (let step = 1; step <= 11; step++) {
      await screen.findByText(`Quick tour · ${step} / 11`);
      expect(glyphsShownAsText(), `step ${step}`).toEqual([]);
      if (step < 11) fireEvent.click(screen.getByRole('button', { name: 'Next →' }));
    }
  });
});

describe('the small windows', () => {

  it.each<[string, string, () => void, () => JSX.Element, string]>([
    [
      'the timer widget, running',
      'timer-widget',
      () => fake.answer('timer_tick', { value: { completed: [], timers: [timer('a', { name: 'Focus', status: 'running' })] } }),
      () => <TimerWidget />,
      'Pause',
    ],
    [
      'the timer widget, paused and pinned',
      'timer-widget',
      () => {
        fake.window('timer-widget').alwaysOnTop = true;
        fake.answer('timer_tick', { value: { completed: [], timers: [timer('a', { name: 'Focus', status: 'paused' })] } });
      },
      () => <TimerWidget />,
      'Unpin (let other windows cover this)',
    ],
    [
      'the tasks widget',
      'tasks-widget',
      () => fakeProgram(fake, { tasks: [task('t1', { title: 'Pay rent' })] }),
      () => <TasksWidget />,
      'Complete',
    ],
    [
      'the habits widget',
      'habits-widget',
      () =>
        fakeProgram(fake, {
          habits: [habit('h1', { name: 'Read' }), habit('h2', { name: 'Walk' })],
          entries: [{ habit_id: 'h1', day: todayIso(), value: 1, skipped: false, updated_ms: 1 }],
        }),
      () => <HabitsWidget />,
      'Done — click to mark skipped',
    ],
    [
      'a sticky note',
      'sticky-n1',
      () => fake.answer('note_get', { value: note }),
      () => <StickyNote noteId="n1" />,
      'Pin on top (float above other apps)',
    ],
  ])('%s draws its icons', async (_, label, program, view, shownTitle) => {
    fake.page(label);
    program();
    render(view());
    await screen.findByTitle(shownTitle);
    await settle();
    expect(glyphsShownAsText()).toEqual([]);
  });
});
