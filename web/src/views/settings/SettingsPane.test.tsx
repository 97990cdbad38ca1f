import { act, cleanup, configure, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AudioState, SettingsView } from '../../api';
import { createFakeHost, type FakeHost } from '../../host/fake';
import { useTransport } from '../../host';
import { useAppStore } from '../../store/app';
import { useSettingsStore } from '../../store/overlays';
import { audioState } from '../../test/fakeProgram';
import { ANON_ID_KEY, CONSENT_KEY, LAST_SENT_KEY } from '../consent/usage';
import { parsePresets } from './options';
import { SettingsPane } from './SettingsPane';
import { answerDialog } from '../../test/dialogs';

// Generous limits: the machines that run these are often busy.
configure({ asyncUtilTimeout: 5000 });
vi.setConfig({ testTimeout: 30_000 });

let fake: FakeHost;

const view: SettingsView = {
  ai_endpoint: 'http://127.0.0.1:11434',
  ai_model: 'llama3.2:3b',
  installed_models: ['mistral:7b', 'qwen2:1.5b'],
  timer_presets_min: [5, 25, 50],
  audio_volume: 0.55,
  audio_muted: false,
  focus_dnd: null,
  focus_dnd_supported: false,
};

const audio: AudioState = audioState();

beforeEach(() => {
  useSettingsStore.setState(useSettingsStore.getInitialState(), true);
  useAppStore.setState(useAppStore.getInitialState(), true);
  fake = createFakeHost();
  fake.page('main');
  fake.answer('settings_get', { value: view });
  fake.answer('get_runtime_info', {
    value: { version: '0.1.11', data_dir: '/home/u/.local/share/app.orvix.workspace', event_count: 1234 },
  });
  fake.answer('diag_list_crashes', { value: [] });
});

afterEach(() => {
  cleanup();
  useTransport(null);
  window.localStorage.clear();
});

async function openPane(tab?: Parameters<ReturnType<typeof useSettingsStore.getState>['openOn']>[0]) {
  act(() => {
    if (tab) useSettingsStore.getState().openOn(tab);
    else useSettingsStore.getState().setOpen(true);
  });
  await screen.findByRole('dialog', { name: 'Settings' });
  await waitFor(() => expect(screen.queryByText('loading…')).toBeNull());
}

const tab = (name: string) => fireEvent.click(screen.getByRole('tab', { name }));
const input = (name: string) => screen.getByRole('textbox', { name }) as HTMLInputElement;

function type(field: HTMLInputElement, text: string) {
  fireEvent.change(field, { target: { value: text } });
  fireEvent.blur(field);
}

describe('the dialog', () => {
  it('opens on the pending tab, keeps the last tab across closing, and reads the settings each time', async () => {
    render(<SettingsPane />);
    await openPane('timers');
    expect(screen.getByRole('tab', { name: 'Timers' }).getAttribute('aria-selected')).toBe('true');
    expect(useSettingsStore.getState().pendingTab).toBeNull();
    tab('Audio');
    fireEvent.keyDown(window, { key: 'Escape' });
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Settings' })).toBeNull());
    await openPane();
    expect(screen.getByRole('tab', { name: 'Audio' }).getAttribute('aria-selected')).toBe('true');
    expect(fake.commands('settings_get')).toHaveLength(2);
  });

  it('shows "loading…" alone until the settings arrive, and only the error when they fail', async () => {
    let answer!: (v: SettingsView) => void;
    fake.answer('settings_get', () => new Promise<SettingsView>((resolve) => (answer = resolve)));
    render(<SettingsPane />);
    act(() => useSettingsStore.getState().openOn('about'));
    await screen.findByText('loading…');
    expect(screen.queryByText('Orvix', { selector: 'div' })).toBeNull();
    await act(async () => answer(view));
    await screen.findByText('Privacy');

    fireEvent.mouseDown(screen.getByRole('dialog', { name: 'Settings' }).parentElement!);
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Settings' })).toBeNull());
    fake.fail('settings_get', 'io: the model server probe failed');
    act(() => useSettingsStore.getState().setOpen(true));
    await screen.findByText('io: the model server probe failed');
    expect(screen.queryByText('Privacy')).toBeNull();
  });
});

describe('Orvix AI', () => {
  it('saves the endpoint as the program stores it, and shows a refusal under the field', async () => {
    fake.answer('ai_set_endpoint', ({ endpoint }) => {
      const text = String(endpoint).trim().replace(/\/+$/, '');
      if (!text.startsWith('http')) throw 'invalid: endpoint must be http(s)://…';
      return { endpoint: text, model: view.ai_model };
    });
    render(<SettingsPane />);
    await openPane('ai');
    type(input('Ollama endpoint'), ' http://10.0.0.5:11434/// ');
    await waitFor(() => expect(input('Ollama endpoint').value).toBe('http://10.0.0.5:11434'));
    expect(fake.commands('ai_set_endpoint')[0].args).toEqual({ endpoint: ' http://10.0.0.5:11434/// ' });
    expect(fake.commands('settings_get')).toHaveLength(2);

    type(input('Ollama endpoint'), 'ftp://x');
    await screen.findByText('invalid: endpoint must be http(s)://…');
    expect(input('Ollama endpoint').value).toBe('http://10.0.0.5:11434');

    // Unchanged text sends nothing.
    fireEvent.blur(input('Ollama endpoint'));
    expect(fake.commands('ai_set_endpoint')).toHaveLength(2);
  });

  it('offers the installed models, marking a stored one that is not installed', async () => {
    fake.answer('ai_set_model', ({ model }) => ({ endpoint: view.ai_endpoint, model }));
    render(<SettingsPane />);
    await openPane('ai');
    const select = screen.getByRole('combobox', { name: 'Model' }) as HTMLSelectElement;
    expect([...select.options].map((o) => o.textContent)).toEqual([
      'llama3.2:3b (not installed)',
      'mistral:7b',
      'qwen2:1.5b',
    ]);
    expect(screen.getByText('2 installed')).toBeTruthy();
    fireEvent.change(select, { target: { value: 'qwen2:1.5b' } });
    await waitFor(() => expect(fake.commands('ai_set_model')).toHaveLength(1));
    expect(fake.commands('ai_set_model')[0].args).toEqual({ model: 'qwen2:1.5b' });
    await waitFor(() => expect(select.options).toHaveLength(2));
  });

  it('without installed models takes a typed name, trimmed, and never a blank one', async () => {
    fake.answer('settings_get', { value: { ...view, installed_models: [] } });
    fake.answer('ai_set_model', ({ model }) => ({ endpoint: view.ai_endpoint, model }));
    render(<SettingsPane />);
    await openPane('ai');
    expect(screen.getByText('Sidecar offline — type a model name manually')).toBeTruthy();
    type(input('Model'), '   ');
    type(input('Model'), 'llama3.2:3b  ');
    expect(fake.commands('ai_set_model')).toHaveLength(0);
    type(input('Model'), '  phi3:mini ');
    await waitFor(() => expect(fake.commands('ai_set_model')).toHaveLength(1));
    expect(fake.commands('ai_set_model')[0].args).toEqual({ model: 'phi3:mini' });
  });
});

describe('Timers', () => {
  it.each([
    ['25, 50, 25, 0, x, 2000', [25, 50, 25, 2000]],
    ['25m, 2.5, abc, -5,  7 ', [25, 2, 7]],
    ['', []],
    ['x, y', []],
  ])('reads %j as %j', (text, list) => {
    expect(parsePresets(text)).toEqual(list);
  });

  it('sends the typed list and shows what was stored; only non-numbers send nothing', async () => {
    fake.answer('timer_presets_set', ({ args }) => {
      const list = (args as { presets_min: number[] }).presets_min.filter((m) => m >= 1 && m <= 1440);
      return [...new Set(list)].sort((a, b) => a - b);
    });
    render(<SettingsPane />);
    await openPane('timers');
    const field = input('Default timer durations (minutes)');
    expect(field.value).toBe('5, 25, 50');
    type(field, '25, 50, 25, 0, x, 2000');
    await waitFor(() => expect(field.value).toBe('25, 50'));
    expect(fake.commands('timer_presets_set')[0].args).toEqual({ args: { presets_min: [25, 50, 25, 2000] } });
    expect(screen.getByText('25m')).toBeTruthy();
    expect(screen.queryByText('5m')).toBeNull();

    type(field, 'soon, later');
    await screen.findByText('at least one positive number required');
    expect(fake.commands('timer_presets_set')).toHaveLength(1);
  });
});

describe('Audio', () => {
  it('shows the volume at 0 and fixed while muted, the ambient slider still free', async () => {
    useAppStore.setState({ audio: { ...audio, muted: true, available: false } });
    render(<SettingsPane />);
    await openPane('audio');
    const ding = screen.getByRole('slider', { name: 'Completion ding volume' }) as HTMLInputElement;
    expect(ding.value).toBe('0');
    expect(ding.disabled).toBe(true);
    expect(screen.getByText('0%')).toBeTruthy();
    expect((screen.getByRole('slider', { name: 'Ambient volume' }) as HTMLInputElement).disabled).toBe(false);
    expect(screen.getByText(/Host audio device not detected/)).toBeTruthy();
  });

  it('a chosen sound plays its preview once it is set', async () => {
    useAppStore.setState({ audio });
    fake.answer('audio_set_sound', ({ sound }) => ({ ...audio, sound }));
    fake.answer('audio_test', { value: null });
    render(<SettingsPane />);
    await openPane('audio');
    fireEvent.click(screen.getByRole('button', { name: 'Bell' }));
    await waitFor(() => expect(fake.commands('audio_test')).toHaveLength(1));
    expect(screen.getByRole('button', { name: 'Bell' }).getAttribute('aria-pressed')).toBe('true');
  });
});

describe('Diagnostics', () => {
  it('lists the storage and the crashes, views one, and clears them after asking', async () => {
    const crash = { name: '1760000000000.log', ts_ms: 1760000000000, size_bytes: 2048, snippet: 'panicked at boom' };
    let crashes = [crash];
    fake.answer('diag_list_crashes', () => crashes);
    fake.answer('diag_read_crash', { value: 'panicked at boom\nbacktrace' });
    fake.answer('diag_clear_crashes', () => {
      crashes = [];
      return 1;
    });
    render(<SettingsPane />);
    await openPane('diag');
    await screen.findByText('/home/u/.local/share/app.orvix.workspace');
    expect(screen.getByText(`${(1234).toLocaleString()} events in store`)).toBeTruthy();
    fireEvent.click(await screen.findByText('1760000000000.log'));
    const viewer = await screen.findByRole('dialog', { name: '1760000000000.log' });
    expect(within(viewer).getByText(/backtrace/)).toBeTruthy();
    fireEvent.click(within(viewer).getByRole('button', { name: 'Close' }));

    fireEvent.click(screen.getByRole('button', { name: 'Clear all' }));
    expect(await answerDialog('Delete')).toBe('Delete 1 crash log?');
    await screen.findByText('No crashes recorded.');
    expect((screen.getByRole('button', { name: 'Clear all' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('shows a crash above the pane holding the focus: Close gives it back to the crash, Escape closes the pane', async () => {
    fake.answer('diag_list_crashes', { value: [{ name: 'a.log', ts_ms: 1, size_bytes: 10, snippet: '' }] });
    fake.answer('diag_read_crash', { value: 'panicked at boom' });
    render(<SettingsPane />);
    await openPane('diag');
    const press = (key: string, shiftKey = false) =>
      act(() => {
        document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key, shiftKey, bubbles: true, cancelable: true }));
      });
    const open = async () => {
      const item = await screen.findByRole('button', { name: /^a\.log/ });
      item.focus();
      fireEvent.click(item);
      const viewer = await screen.findByRole('dialog', { name: 'a.log' });
      await waitFor(() => expect(viewer.contains(document.activeElement)).toBe(true));
      return { item, viewer };
    };
    const { item, viewer } = await open();
    const stops = [1, 2, 3].map(() => (press('Tab'), document.activeElement?.textContent));
    expect(stops).toEqual(['Copy', 'Close', 'Copy']);
    press('Tab', true);
    expect(document.activeElement?.textContent).toBe('Close');
    fireEvent.click(within(viewer).getByRole('button', { name: 'Close' }));
    await waitFor(() => expect(document.activeElement).toBe(item));
    await open();
    press('Escape');
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Settings' })).toBeNull());
    expect(screen.queryByRole('dialog', { name: 'a.log' })).toBeNull();
  });

  it('asks above the pane: Escape cancels the question alone, gives the focus back, and the next one closes the pane', async () => {
    render(<SettingsPane />);
    await openPane('diag');
    const reset = screen.getByRole('button', { name: 'Reset all data…' });
    reset.focus();
    fireEvent.click(reset);
    const question = await screen.findByRole('alertdialog', { name: 'Reset Orvix to a clean state?' });
    expect(document.activeElement).toBe(within(question).getByRole('button', { name: 'Reset' }));
    const escape = () =>
      act(() => {
        document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
      });
    escape();
    await waitFor(() => expect(screen.queryByRole('alertdialog')).toBeNull());
    expect(screen.getByRole('dialog', { name: 'Settings' })).toBeTruthy();
    expect(document.activeElement).toBe(reset);
    expect(fake.commands('reset_all_data')).toHaveLength(0);
    escape();
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Settings' })).toBeNull());
  });

  it('keeps the error of a failed "Clear all" shown', async () => {
    fake.answer('diag_list_crashes', { value: [{ name: 'a.log', ts_ms: 1, size_bytes: 10, snippet: '' }, { name: 'b.log', ts_ms: 2, size_bytes: 10, snippet: '' }] });
    fake.fail('diag_clear_crashes', 'io: permission denied');
    render(<SettingsPane />);
    await openPane('diag');
    await screen.findByText('a.log');
    fireEvent.click(screen.getByRole('button', { name: 'Clear all' }));
    expect(await answerDialog('Delete')).toBe('Delete 2 crash logs?');
    await screen.findByText('io: permission denied');
    await new Promise((r) => setTimeout(r, 20));
    expect(screen.getByText('io: permission denied')).toBeTruthy();
  });

  it('"Reset all data…" asks, shows a failure and then keeps every key, and keeps only the theme once a reset succeeds', async () => {
    const storage = window.localStorage;
    storage.setItem('orvix-theme', '{"state":{"theme":"light"},"version":0}');
    storage.setItem('orvix.tutorial.seen.v1', '1');
    storage.setItem(CONSENT_KEY, 'granted');
    storage.setItem(ANON_ID_KEY, 'id');
    storage.setItem(LAST_SENT_KEY, '1');
    fake.fail('reset_all_data', 'invalid: reset_all_data: moving orvix.db failed (busy); nothing was changed');
    render(<SettingsPane />);
    await openPane('diag');
    const reset = screen.getByRole('button', { name: 'Reset all data…' }) as HTMLButtonElement;
    fireEvent.click(reset);
    expect(await answerDialog('Cancel')).toBe(
      'Reset Orvix to a clean state?\n\nThis wipes every task, timer, note, habit, and workspace from your local database. A timestamped backup of the database is kept inside the data folder so support can recover it by hand if needed.\n\nOrvix will relaunch automatically.',
    );
    expect(storage.length).toBe(5);
    expect(fake.commands('reset_all_data')).toHaveLength(0);

    fireEvent.click(reset);
    await answerDialog('Reset');
    await screen.findByText(/moving orvix.db failed/);
    expect(storage.length).toBe(5);
    expect(storage.getItem(CONSENT_KEY)).toBe('granted');
    expect(reset.disabled).toBe(false);

    fake.answer('reset_all_data', () => null);
    fireEvent.click(reset);
    await answerDialog('Reset');
    await waitFor(() => expect(Object.keys(storage)).toEqual(['orvix-theme']));
    expect(fake.commands('reset_all_data')).toHaveLength(2);
    expect(reset.disabled).toBe(true);
  });
});

describe('About', () => {
  function updaterAnswers(check: () => unknown, install: () => unknown = () => null) {
    fake.answer('updater.check', () => check());
    fake.answer('updater.download_and_install', () => install());
  }
  const button = () => screen.getByRole('button', { name: /Check for updates|Checking…|Installing…/ }) as HTMLButtonElement;

  it('shows the running version and the check states', async () => {
    let answerCheck!: (v: unknown) => void;
    updaterAnswers(() => new Promise((resolve) => (answerCheck = resolve)));
    render(<SettingsPane />);
    await openPane('about');
    await screen.findByText(/^v0\.1\.11 · /);
    fireEvent.click(button());
    expect(button().textContent).toBe('Checking…');
    expect(button().disabled).toBe(true);
    await act(async () => answerCheck(null));
    await screen.findByText("You're on the latest version.");
    expect(button().disabled).toBe(false);
  });

  it('asks before installing; declining leaves no message, a failed install shows the error', async () => {
    updaterAnswers(
      () => ({ version: '0.2.0', currentVersion: '0.1.11' }),
      () => {
        throw 'updater: the signature does not verify';
      },
    );
    render(<SettingsPane />);
    await openPane('about');
    await screen.findByText(/^v0\.1\.11 · /);
    fireEvent.click(button());
    expect(await answerDialog('Cancel')).toBe(
      "Orvix 0.2.0 is available (you're on 0.1.11). Download and install now? Orvix will relaunch automatically.",
    );
    await waitFor(() => expect(button().textContent).toBe('Check for updates'));
    expect(screen.queryByText('0.2.0 available.')).toBeNull();

    fireEvent.click(button());
    await answerDialog('Install');
    const failed = await screen.findByText('Check failed — see Diagnostics.');
    expect(failed.getAttribute('title')).toBe('updater: the signature does not verify');
    expect(button().disabled).toBe(false);
  });

  it('"dev" while the version is not known; the switch stores the consent', async () => {
    fake.fail('get_runtime_info', 'io: gone');
    window.localStorage.setItem(ANON_ID_KEY, 'id');
    render(<SettingsPane />);
    await openPane('about');
    expect(screen.getByText(/^vdev · /)).toBeTruthy();
    const toggle = screen.getByRole('switch', { name: 'Share anonymous usage stats (weekly)' });
    expect(toggle.getAttribute('aria-checked')).toBe('false');
    fireEvent.click(toggle);
    expect(window.localStorage.getItem(CONSENT_KEY)).toBe('granted');
    expect(toggle.getAttribute('aria-checked')).toBe('true');
    fireEvent.click(toggle);
    expect(window.localStorage.getItem(CONSENT_KEY)).toBe('denied');
    expect(window.localStorage.getItem(ANON_ID_KEY)).toBeNull();
  });
});
