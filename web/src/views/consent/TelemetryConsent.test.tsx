import { act, cleanup, configure, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakeHost } from '../../host/fake';
import { useTransport } from '../../host';
import { BANNER_DELAY_MS, TelemetryConsent } from './TelemetryConsent';
import { useTourStore } from '../../store/overlays';
import { ANON_ID_KEY, CONSENT_KEY, LAST_SENT_KEY } from './usage';

// Generous limits: the machines that run these are often busy.
configure({ asyncUtilTimeout: 5000 });
vi.setConfig({ testTimeout: 30_000 });

let fetchMock: ReturnType<typeof vi.fn>;

beforeEach(() => {
  vi.useFakeTimers();
  const fake = createFakeHost();
  fake.page('main');
  for (const cmd of ['workspace_list', 'timer_list', 'note_list', 'task_list', 'habit_list', 'momentum_snapshot']) {
    fake.answer(cmd, { value: [] });
  }
  fake.answer('get_runtime_info', { value: { version: '0.1.11', data_dir: '/d', event_count: 0 } });
  fetchMock = vi.fn(() => Promise.resolve(new Response(null, { status: 200 })));
  vi.stubGlobal('fetch', fetchMock);
});

afterEach(() => {
  cleanup();
  useTransport(null);
  window.localStorage.clear();
  useTourStore.setState({ open: false });
  vi.useRealTimers();
});

const heading = () => screen.queryByRole('heading', { name: 'Help improve Orvix?' });

function mountAndWait(ms = BANNER_DELAY_MS) {
  render(<TelemetryConsent />);
  act(() => {
    vi.advanceTimersByTime(ms);
  });
}

describe('consent banner', () => {
  it('asks 1.5 s after it mounts, only while consent is unset', () => {
    mountAndWait(BANNER_DELAY_MS - 1);
    expect(heading()).toBeNull();
    act(() => {
      vi.advanceTimersByTime(1);
    });
    expect(heading()).not.toBeNull();
    cleanup();
    window.localStorage.setItem(CONSENT_KEY, 'denied');
    mountAndWait();
    expect(heading()).toBeNull();
  });

  it('"No thanks" stores the refusal, forgets the bookkeeping and sends nothing', async () => {
    window.localStorage.setItem(ANON_ID_KEY, 'old');
    window.localStorage.setItem(LAST_SENT_KEY, '5');
    mountAndWait();
    fireEvent.click(screen.getByRole('button', { name: 'No thanks' }));
    expect(heading()).toBeNull();
    expect(window.localStorage.getItem(CONSENT_KEY)).toBe('denied');
    expect(window.localStorage.getItem(ANON_ID_KEY)).toBeNull();
    expect(window.localStorage.getItem(LAST_SENT_KEY)).toBeNull();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(60_000);
    });
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it('"Share anonymous stats" sends the first report at once', async () => {
    mountAndWait();
    fireEvent.click(screen.getByRole('button', { name: 'Share anonymous stats' }));
    expect(heading()).toBeNull();
    await act(async () => {
      await vi.waitFor(() => expect(fetchMock).toHaveBeenCalledTimes(1));
    });
    expect(window.localStorage.getItem(CONSENT_KEY)).toBe('granted');
    await vi.waitFor(() => expect(window.localStorage.getItem(LAST_SENT_KEY)).not.toBeNull());
  });

  it('is glass that blurs, but for while it lies over the open tour', () => {
    mountAndWait();
    const card = () => screen.getByRole('dialog');
    expect(card().className).toMatch(/\bglass\b/);
    expect(card().className).not.toMatch(/glass-on-ground/);
    act(() => useTourStore.getState().show());
    expect(card().className).toMatch(/glass-on-ground/);
    act(() => useTourStore.getState().hide());
    expect(card().className).not.toMatch(/glass-on-ground/);
  });
});
