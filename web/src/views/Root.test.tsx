import { waitFor } from '@testing-library/react';
import { act } from 'react';
import { createRoot, type Root as ReactRoot } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakeHost, type FakeHost } from '../host/fake';
import { useTransport } from '../host';
import { chooseView } from '../boot/boot';
import { useConnectionStore } from '../store/connection';
import { CONNECTION_TEXTS } from './connection/ConnectionNotice';
import { Root } from './Root';
// The views each window loads for itself, and the window module they read their label from,
// loaded here with the test file: the windows still load them, but a test's wait for its view
// never holds their first transform.
import './sticky';
import './widgets';
import '../host/window';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let fake: FakeHost;
let container: HTMLDivElement;
let root: ReactRoot;

beforeEach(() => {
  fake = createFakeHost();
  fake.page('main');
  container = document.createElement('div');
  document.body.append(container);
  root = createRoot(container);
});

afterEach(() => {
  act(() => root.unmount());
  container.remove();
  useTransport(null);
  vi.useRealTimers();
});

async function render(search: string) {
  await act(async () => {
    root.render(<Root view={chooseView(search)} />);
  });
}

describe('views', () => {
  it('the main window starts the application store', async () => {
    // Nothing answers here: each start-up slice reports its failure.
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    window.localStorage.setItem('orvix.tutorial.seen.v1', '1');
    await render('');
    expect(container.querySelector('[data-region="TimerStage"]')).not.toBeNull();
    expect(fake.commands('workspace_list')).toHaveLength(1);
    expect(errors).toHaveBeenCalledWith('[bootstrap] slice "workspaces" failed:', 'command workspace_list not found');
    window.localStorage.clear();
    errors.mockRestore();
  });

  it.each([
    ['?widget=timer', 'Orvix timer', ['timer_tick']],
    ['?widget=habits', 'Habits ·', ['habit_list']],
    ['?widget=tasks', 'Tasks', ['task_list', 'workspace_active']],
    ['?sticky=n-1', 'Sticky note title', ['note_get']],
  ])('%s shows its own view, which reads what it shows', async (search, title, commands) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    // The views' polls (the timer widget's every 250 ms) stand still: what is read is the view's
    // first reads, however long the window takes to show.
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    await render(search);
    // Each window loads its own view.
    await waitFor(() => expect(container.querySelector('header')).not.toBeNull());
    const header = container.querySelector('header');
    const named = header?.querySelector('[aria-label]')?.getAttribute('aria-label');
    expect(title === 'Sticky note title' ? named : header?.textContent).toContain(title);
    expect(fake.commands().map((c) => c.name)).toEqual(commands);
  });
});

describe('a window that cannot reach the program', () => {
  afterEach(() => useConnectionStore.setState({ access: 'open' }));

  it.each([
    ['?widget=tasks', 'restarted', 'alert'],
    ['?sticky=n-1', 'restarted', 'alert'],
    ['?widget=timer', 'restarted', 'alert'],
    ['?widget=habits', 'waiting', 'status'],
  ] as const)('%s says so (%s) over its own view', async (search, access, role) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    await render(search);
    await waitFor(() => expect(container.querySelector('header')).not.toBeNull());
    const { title, body } = CONNECTION_TEXTS[access];
    const notice = () =>
      [...container.querySelectorAll(`[role="${role}"]`)].find((e) => e.textContent?.startsWith(title)) ?? null;
    expect(notice()).toBeNull();
    act(() => useConnectionStore.setState({ access }));
    expect(notice()?.textContent).toBe(title + body);
    // The view stays, with what it holds.
    expect(container.querySelector('header')).not.toBeNull();
    act(() => useConnectionStore.setState({ access: 'open' }));
    expect(notice()).toBeNull();
  });

  it.each(['', '?widget=timer', '?sticky=n-1'])('%j opened without access shows the notice alone and asks nothing', async (search) => {
    useConnectionStore.setState({ access: 'no-token' });
    window.localStorage.clear();
    await render(search);
    const { title, body } = CONNECTION_TEXTS['no-token'];
    expect(container.textContent).toBe(title + body);
    expect(container.querySelector('[role="dialog"], header, [data-region]')).toBeNull();
    expect(fake.commands()).toEqual([]);
    expect(fake.ops()).toEqual([]);
  });
});
