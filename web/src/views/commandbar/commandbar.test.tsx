import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AudioState, FocusState } from '../../api';
import { createFakeHost, type FakeHost } from '../../host/fake';
import { useTransport } from '../../host';
import { useAppStore } from '../../store/app';
import { useHabitsPaneStore, usePaletteStore, useSettingsStore, useTourStore } from '../../store/overlays';
import { audioState } from '../../test/fakeProgram';
import { useThemeStore } from '../../theme/theme';
import { CommandBar } from './CommandBar';
import { popoverState } from './FocusPopover';
import { shownText } from '../../test/icons';

let fake: FakeHost;

const audio = audioState;
const unsupported: FocusState = { dnd: null, supported: false };

beforeEach(() => {
  fake = createFakeHost();
  fake.page('main');
  fake.answer('get_runtime_info', { value: { version: '0.1.11', data_dir: '/d', event_count: 3 } });
});

afterEach(() => {
  cleanup();
  useTransport(null);
  for (const store of [useAppStore, usePaletteStore, useSettingsStore, useHabitsPaneStore, useTourStore])
    (store as { setState: (s: unknown, replace: true) => void }).setState(store.getInitialState(), true);
  useThemeStore.getState().setTheme('dark');
  vi.restoreAllMocks();
});

describe('popoverState', () => {
  it.each<[string, AudioState | null, FocusState | null, Partial<ReturnType<typeof popoverState>>]>([
    ['55 %', audio(), unsupported, { percent: 55, volumeLine: 'Volume 55%', audioDisabled: false, muted: false }],
    ['a tiny volume', audio({ volume: 0.004 }), unsupported, { percent: 0, volumeLine: 'Volume 0%' }],
    ['muted', audio({ muted: true }), unsupported, { muted: true, audioDisabled: true, volumeLine: 'Volume 55%' }],
    ['no output', audio({ available: false }), unsupported, { audioDisabled: true, volumeLine: 'No audio device' }],
    ['no audio state', null, null, { percent: 0, muted: false, audioDisabled: true, volumeLine: 'No audio device', dndSupported: false }],
    ['do-not-disturb on where supported', audio(), { dnd: true, supported: true }, { dndSupported: true, dndOn: true }],
    ['do-not-disturb unsupported', audio(), unsupported, { dndSupported: false, dndOn: false }],
  ])('%s', (_, a, f, expected) => {
    expect(popoverState(a, f)).toMatchObject(expected);
  });
});

async function mount() {
  render(<CommandBar />);
  await act(async () => {});
}

const button = (name: string | RegExp) => screen.getByRole('button', { name }) as HTMLButtonElement;

describe('CommandBar', () => {
  it('shows the running version, or "…" when it cannot be read', async () => {
    await mount();
    expect(screen.getByTestId('app-version').textContent).toBe('v0.1.11');
    cleanup();
    fake.fail('get_runtime_info', 'boom');
    await mount();
    expect(screen.getByTestId('app-version').textContent).toBe('v…');
  });

  it('opens the other views through their stores', async () => {
    await mount();
    fireEvent.click(button(/Search, spawn timers/));
    expect(usePaletteStore.getState().open).toBe(true);
    fireEvent.click(button('Ask Orvix'));
    expect(usePaletteStore.getState()).toMatchObject({ open: false, askPrompt: '', askShowHistory: false });
    fireEvent.click(button('Open habits tracker'));
    expect(useHabitsPaneStore.getState().open).toBe(true);
    fireEvent.click(button('Show quick tour'));
    expect(useTourStore.getState().open).toBe(true);
    fireEvent.click(button('Open settings'));
    fireEvent.click(button('Open settings'));
    expect(useSettingsStore.getState().open).toBe(false);
  });

  it('switches the theme and names the next one', async () => {
    await mount();
    const theme = button('Toggle theme');
    expect([shownText(theme), theme.title]).toEqual(['[sun]', 'Switch to light theme']);
    fireEvent.click(theme);
    expect(useThemeStore.getState().theme).toBe('light');
    expect([shownText(theme), theme.title]).toEqual(['[moon]', 'Switch to dark theme']);
  });
});

describe('FocusPopover', () => {
  const openPopover = async (a: AudioState | null, f: FocusState | null = unsupported) => {
    useAppStore.setState({ audio: a, focus: f });
    await mount();
    fireEvent.click(button(/Focus/));
    return screen.getByRole('dialog', { name: 'Sound, focus, widgets' });
  };
  const slider = () => screen.getByRole('slider', { name: 'Completion volume' }) as HTMLInputElement;
  const sent = () => fake.commands().filter((r) => r.name !== 'get_runtime_info').map((r) => [r.name, r.args]);

  it('sends the volume, the sound with a preview, and the mute switch', async () => {
    fake.answer('audio_set_volume', ({ volume }) => audio({ volume: volume as number }));
    fake.answer('audio_set_sound', ({ sound }) => audio({ sound: sound as AudioState['sound'] }));
    fake.answer('audio_test', { value: null });
    fake.answer('audio_set_muted', ({ muted }) => audio({ muted: muted as boolean }));
    await openPopover(audio());
    expect(slider().value).toBe('55');
    await act(async () => {
      fireEvent.change(slider(), { target: { value: '40' } });
    });
    expect(screen.getByText('Volume 40%')).toBeTruthy();
    await act(async () => {
      fireEvent.click(button('Bell'));
    });
    expect(button('Bell').getAttribute('aria-pressed')).toBe('true');
    expect(button('Bell').title).toBe('Use the “Bell” completion sound (plays a preview)');
    await act(async () => {
      fireEvent.click(button('On'));
    });
    expect(sent()).toEqual([
      ['audio_set_volume', { volume: 0.4 }],
      ['audio_set_sound', { sound: 'bell' }],
      ['audio_test', {}],
      ['audio_set_muted', { muted: true }],
    ]);
    // Muted: the trigger says so, and only the mute switch is left working.
    expect(shownText(button(/Focus/))).toBe('[speaker-muted]Focus');
    expect(button('Muted').disabled).toBe(false);
    for (const name of ['Test', 'Classic', 'Bell']) expect(button(name).disabled, name).toBe(true);
    expect(slider().disabled).toBe(true);
  });

  it('without an audio state only the mute switch works, and it mutes', async () => {
    fake.answer('audio_set_muted', ({ muted }) => audio({ muted: muted as boolean }));
    await openPopover(null, null);
    expect(shownText(button(/Focus/))).toBe('[bell]Focus');
    expect(slider().value).toBe('0');
    expect(screen.getByText('No audio device')).toBeTruthy();
    expect(button('Test').disabled).toBe(true);
    expect(button('Do not disturb').disabled).toBe(true);
    expect(screen.getByText('Not supported on this desktop')).toBeTruthy();
    await act(async () => {
      fireEvent.click(button('On'));
    });
    expect(sent()).toEqual([['audio_set_muted', { muted: true }]]);
  });

  it('a failed sound change keeps the shown state and plays no preview', async () => {
    fake.fail('audio_set_sound', 'audio engine gone');
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await openPopover(audio());
    await act(async () => {
      fireEvent.click(button('Chime'));
    });
    expect(sent()).toEqual([['audio_set_sound', { sound: 'chime' }]]);
    expect(button('Classic').getAttribute('aria-pressed')).toBe('true');
    expect(warn).toHaveBeenCalledWith('[FocusPopover]', 'audio engine gone');
  });

  it('stays open after actions, closes on the layer, and pops up the timer widget', async () => {
    fake.answer('open_timer_widget', { value: null });
    const dialog = await openPopover(audio());
    await act(async () => {
      fireEvent.click(button('Pop up timer widget'));
    });
    expect(sent()).toEqual([['open_timer_widget', {}]]);
    expect(dialog.isConnected).toBe(true);
    fireEvent.click(dialog.previousElementSibling!);
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
