import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakeHost, type FakeHost } from '../../host/fake';
import { useTransport } from '../../host';
import {
  ANON_ID_KEY,
  CONSENT_KEY,
  FIRST_TRY_MS,
  LAST_SENT_KEY,
  REPORT_INTERVAL_MS,
  RETRY_EVERY_MS,
  USAGE_ENDPOINT,
  collectUsageProperties,
  getConsent,
  maybeSendUsageReport,
  setConsent,
  startUsageReportSchedule,
} from './usage';

const NOW = Date.UTC(2026, 5, 10, 12, 0, 0);

let fake: FakeHost;
let fetchMock: ReturnType<typeof vi.fn>;
let answer: () => Promise<Response>;

// Records with texts in them: none of it may reach the report.
const seeded = {
  get_runtime_info: { version: '0.1.11', data_dir: '/secret/dir', event_count: 42 },
  workspace_list: [{ id: 'w1', name: 'Secret project', color: '#7c9cff', created_ms: 1 }],
  timer_list: [{ id: 't1', name: 'Secret timer' }, { id: 't2', name: 'Other' }],
  note_list: [{ id: 'n1', title: 'Diary entry', workspace_id: null, updated_ms: 1 }],
  task_list: [{ id: 'k1', title: 'Call the bank' }, { id: 'k2', title: 'x' }, { id: 'k3', title: 'y' }],
  habit_list: [],
  momentum_snapshot: [
    { date: '2026-06-09', start_ms: 0, completed_timers: 2, completed_tasks: 1, focus_ms: 1500 },
    { date: '2026-06-10', start_ms: 0, completed_timers: 1, completed_tasks: 4, focus_ms: 600 },
  ],
};

function sentBodies(): { anonymousId: string; properties: Record<string, unknown> }[] {
  return fetchMock.mock.calls.map((call) => JSON.parse(String((call[1] as RequestInit).body)));
}

beforeEach(() => {
  vi.useFakeTimers({ now: NOW, toFake: ['Date', 'setTimeout', 'setInterval', 'clearTimeout', 'clearInterval'] });
  fake = createFakeHost();
  fake.page('main');
  for (const [cmd, value] of Object.entries(seeded)) fake.answer(cmd, { value });
  answer = () => Promise.resolve(new Response(null, { status: 204 }));
  fetchMock = vi.fn(() => answer());
  vi.stubGlobal('fetch', fetchMock);
  document.documentElement.setAttribute('data-theme', 'light');
});

afterEach(() => {
  useTransport(null);
  window.localStorage.clear();
  document.documentElement.removeAttribute('data-theme');
  vi.useRealTimers();
});

describe('consent', () => {
  it('reads only "granted" and "denied", and denying forgets the id and the last report', () => {
    for (const [stored, read] of [
      [null, 'unset'],
      ['granted', 'granted'],
      ['denied', 'denied'],
      ['yes', 'unset'],
    ] as const) {
      if (stored === null) window.localStorage.removeItem(CONSENT_KEY);
      else window.localStorage.setItem(CONSENT_KEY, stored);
      expect(getConsent()).toBe(read);
    }
    window.localStorage.setItem(ANON_ID_KEY, 'id');
    window.localStorage.setItem(LAST_SENT_KEY, '5');
    setConsent(true);
    expect(window.localStorage.getItem(ANON_ID_KEY)).toBe('id');
    setConsent(false);
    expect(window.localStorage.getItem(CONSENT_KEY)).toBe('denied');
    expect(window.localStorage.getItem(ANON_ID_KEY)).toBeNull();
    expect(window.localStorage.getItem(LAST_SENT_KEY)).toBeNull();
  });
});

describe('the report', () => {
  it('carries counts and versions only', async () => {
    setConsent(true);
    await maybeSendUsageReport();
    expect(fetchMock).toHaveBeenCalledTimes(1);
    const [url, init] = fetchMock.mock.calls[0] as [string, RequestInit];
    expect(url).toBe(USAGE_ENDPOINT);
    expect(USAGE_ENDPOINT).toMatch(/^https:\/\/[^/]+\/api\/telemetry$/);
    expect(init.method).toBe('POST');
    expect(init.headers).toEqual({ 'content-type': 'application/json' });
    expect(init.mode).toBeUndefined();
    const [body] = sentBodies();
    expect(body.anonymousId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(body.anonymousId).toBe(window.localStorage.getItem(ANON_ID_KEY));
    expect(body.properties).toEqual({
      app_version: '0.1.11',
      os: 'linux',
      locale: navigator.language,
      theme: 'light',
      n_workspaces: 1,
      n_timers: 2,
      n_notes: 1,
      n_tasks: 3,
      n_habits: 0,
      completed_timers_7d: 3,
      completed_tasks_7d: 5,
      focus_ms_7d: 2100,
    });
    const text = String(init.body);
    for (const secret of ['Secret', 'Diary', 'bank', '/secret/dir']) expect(text).not.toContain(secret);
    expect(window.localStorage.getItem(LAST_SENT_KEY)).toBe(String(NOW));
  });

  it('leaves out what failed: a count goes, the version is "unknown", the sums are 0', async () => {
    fake.fail('workspace_list', 'sqlite: busy');
    fake.fail('get_runtime_info', 'io: gone');
    fake.fail('momentum_snapshot', 'sqlite: busy');
    const properties = await collectUsageProperties();
    expect(properties).not.toHaveProperty('n_workspaces');
    expect(properties).toMatchObject({
      app_version: 'unknown',
      n_timers: 2,
      completed_timers_7d: 0,
      completed_tasks_7d: 0,
      focus_ms_7d: 0,
    });
  });
});

describe('when a report goes', () => {
  it.each([
    ['consent unset', null, null, 0],
    ['consent denied', 'denied', null, 0],
    ['never sent', 'granted', null, 1],
    ['sent 6 days ago', 'granted', NOW - 6 * 86_400_000, 0],
    ['sent 7 days and 1 ms ago', 'granted', NOW - REPORT_INTERVAL_MS - 1, 1],
    ['a last-sent time that is no number', 'granted', 'soon', 1],
  ])('%s', async (_, consent, lastSent, sends) => {
    if (consent) window.localStorage.setItem(CONSENT_KEY, consent);
    if (lastSent !== null) window.localStorage.setItem(LAST_SENT_KEY, String(lastSent));
    await maybeSendUsageReport();
    expect(fetchMock).toHaveBeenCalledTimes(sends);
    if (consent !== 'granted') expect(fake.commands()).toEqual([]);
  });

  it.each([
    ['a 500 answer', () => Promise.resolve(new Response('no', { status: 500 }))],
    ['a failed request', () => Promise.reject(new TypeError('Failed to fetch'))],
  ])('%s keeps the last-sent time, so the next try sends again; nothing is logged', async (_, fails) => {
    const warn = vi.spyOn(console, 'warn');
    const error = vi.spyOn(console, 'error');
    setConsent(true);
    window.localStorage.setItem(LAST_SENT_KEY, '1');
    answer = fails;
    await expect(maybeSendUsageReport()).resolves.toBeUndefined();
    expect(window.localStorage.getItem(LAST_SENT_KEY)).toBe('1');
    answer = () => Promise.resolve(new Response(null, { status: 200 }));
    await maybeSendUsageReport();
    expect(fetchMock).toHaveBeenCalledTimes(2);
    expect(window.localStorage.getItem(LAST_SENT_KEY)).toBe(String(NOW));
    expect(warn).not.toHaveBeenCalled();
    expect(error).not.toHaveBeenCalled();
  });

  it('shares one report among the tries made while it is outstanding', async () => {
    setConsent(true);
    let release!: () => void;
    answer = () =>
      new Promise<Response>((resolve) => {
        release = () => resolve(new Response(null, { status: 200 }));
      });
    const first = maybeSendUsageReport();
    const second = maybeSendUsageReport();
    expect(second).toBe(first);
    await vi.waitFor(() => expect(fetchMock).toHaveBeenCalledTimes(1));
    expect(maybeSendUsageReport()).toBe(first);
    release();
    await first;
    expect(fetchMock).toHaveBeenCalledTimes(1);
    // Sent now: a later try finds it not due.
    await maybeSendUsageReport();
    expect(fetchMock).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['the user says no', () => setConsent(false)],
    ['every key is cleared by a data reset', () => window.localStorage.clear()],
  ])('sends nothing when %s while the counts are collected', async (_, withdraw) => {
    setConsent(true);
    fake.answer('task_list', () => {
      withdraw();
      return [];
    });
    await maybeSendUsageReport();
    expect(fetchMock).not.toHaveBeenCalled();
    expect(window.localStorage.getItem(ANON_ID_KEY)).toBeNull();
    expect(window.localStorage.getItem(LAST_SENT_KEY)).toBeNull();
  });

  it('writes no last-sent time when consent goes while the report is on its way', async () => {
    setConsent(true);
    answer = () => {
      setConsent(false);
      return Promise.resolve(new Response(null, { status: 200 }));
    };
    await maybeSendUsageReport();
    expect(fetchMock).toHaveBeenCalledTimes(1);
    expect(window.localStorage.getItem(LAST_SENT_KEY)).toBeNull();
    expect(window.localStorage.getItem(CONSENT_KEY)).toBe('denied');
  });
});

describe('the schedule', () => {
  it('tries 30 s after start and then daily, until stopped', async () => {
    setConsent(true);
    const stop = startUsageReportSchedule();
    await vi.advanceTimersByTimeAsync(FIRST_TRY_MS - 1);
    expect(fetchMock).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(fetchMock).toHaveBeenCalledTimes(1);
    // Daily tries find the report not due until a week has passed since it went: the seventh
    // daily try comes 30 s short of that, the eighth sends.
    await vi.advanceTimersByTimeAsync(7 * RETRY_EVERY_MS);
    expect(fetchMock).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(RETRY_EVERY_MS);
    expect(fetchMock).toHaveBeenCalledTimes(2);
    stop();
    await vi.advanceTimersByTimeAsync(14 * RETRY_EVERY_MS);
    expect(fetchMock).toHaveBeenCalledTimes(2);
  });
});
