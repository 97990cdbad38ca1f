// The opt-in weekly usage report: consent and bookkeeping in local storage, the report's
// properties (counts and versions only, never a title or a text), and the schedule that tries to
// send it. Only the main window's page runs any of it.
import { api } from '../../api';
import type { DayStat } from '../../api';

export const CONSENT_KEY = 'orvix.telemetry.consent';
export const ANON_ID_KEY = 'orvix.telemetry.anonId';
export const LAST_SENT_KEY = 'orvix.telemetry.lastSent';

export const REPORT_INTERVAL_MS = 604_800_000; // 7 days between accepted reports
export const FIRST_TRY_MS = 30_000;
export const RETRY_EVERY_MS = 86_400_000;

export const USAGE_ENDPOINT = `${__ORVIX_USAGE_SERVICE__.replace(/\/+$/, '')}/api/telemetry`;

export type Consent = 'granted' | 'denied' | 'unset';

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

function read(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function getConsent(): Consent {
  const value = read(CONSENT_KEY);
  return value === 'granted' || value === 'denied' ? value : 'unset';
}

export function setConsent(granted: boolean): void {
  try {
    const s = storage();
    if (!s) return;
    s.setItem(CONSENT_KEY, granted ? 'granted' : 'denied');
    if (!granted) {
      s.removeItem(ANON_ID_KEY);
      s.removeItem(LAST_SENT_KEY);
    }
  } catch {
    // Storage refused: nothing is stored, so nothing is sent either.
  }
}

function randomUuid(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') {
    return crypto.randomUUID();
  }
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export function getAnonymousId(): string {
  const stored = read(ANON_ID_KEY);
  if (stored) return stored;
  const id = randomUuid();
  try {
    storage()?.setItem(ANON_ID_KEY, id);
  } catch {
    // An id that cannot be kept is still a valid id for this one report.
  }
  return id;
}

export type UsageProperties = Partial<{
  app_version: string;
  os: 'windows' | 'macos' | 'linux';
  locale: string;
  theme: string;
  n_workspaces: number;
  n_timers: number;
  n_notes: number;
  n_tasks: number;
  n_habits: number;
  completed_timers_7d: number;
  completed_tasks_7d: number;
  focus_ms_7d: number;
}>;

function osName(userAgent: string): 'windows' | 'macos' | 'linux' {
  if (userAgent.includes('Windows')) return 'windows';
  if (userAgent.includes('Mac')) return 'macos';
  return 'linux';
}

const settled = <T>(p: Promise<T>) =>
  p.then(
    (value) => value,
    () => undefined,
  );

const count = (list: unknown) => (Array.isArray(list) ? list.length : undefined);

// Counts and versions only: the lists are asked for, but only their lengths leave this function.
export async function collectUsageProperties(): Promise<UsageProperties> {
  const [runtime, workspaces, timers, notes, tasks, habits, momentum] = await Promise.all([
    settled(api.runtime()),
    settled(api.workspaceList()),
    settled(api.timerList()),
    settled(api.noteList()),
    settled(api.taskList()),
    settled(api.habitList()),
    settled(api.momentumSnapshot(7)),
  ]);
  const rows: DayStat[] = Array.isArray(momentum) ? momentum : [];
  const sum = (pick: (row: DayStat) => number) =>
    rows.reduce((total, row) => total + (Number(pick(row)) || 0), 0);
  const version = runtime && typeof runtime.version === 'string' ? runtime.version : '';
  const properties: Record<string, unknown> = {
    app_version: version || 'unknown',
    os: osName(navigator.userAgent),
    locale: navigator.language,
    theme: document.documentElement.getAttribute('data-theme') ?? 'dark',
    n_workspaces: count(workspaces),
    n_timers: count(timers),
    n_notes: count(notes),
    n_tasks: count(tasks),
    n_habits: count(habits),
    completed_timers_7d: sum((row) => row.completed_timers),
    completed_tasks_7d: sum((row) => row.completed_tasks),
    focus_ms_7d: sum((row) => row.focus_ms),
  };
  for (const key of Object.keys(properties)) {
    if (properties[key] === null || properties[key] === undefined) delete properties[key];
  }
  return properties as UsageProperties;
}

function due(now: number): boolean {
  const last = Number(read(LAST_SENT_KEY) ?? 0);
  // A stored value that is not a number never holds the report back.
  if (!Number.isFinite(last)) return true;
  return now - last >= REPORT_INTERVAL_MS;
}

async function sendReport(): Promise<void> {
  if (getConsent() !== 'granted' || !due(Date.now())) return;
  const properties = await collectUsageProperties();
  // Consent may have been withdrawn (or every key cleared by a data reset) while the counts
  // were collected: look again right before anything leaves the page.
  if (getConsent() !== 'granted') return;
  const body = JSON.stringify({ anonymousId: getAnonymousId(), properties });
  const response = await fetch(USAGE_ENDPOINT, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body,
  });
  if (response.status < 200 || response.status > 299) return;
  // And again before the bookkeeping is written back.
  if (getConsent() !== 'granted') return;
  try {
    storage()?.setItem(LAST_SENT_KEY, String(Date.now()));
  } catch {
    // The next try sends again.
  }
}

let inFlight: Promise<void> | null = null;

// Sends one report when consent is granted and a week has passed since the last accepted one.
// Never rejects; tries made while one is outstanding share it.
export function maybeSendUsageReport(): Promise<void> {
  if (!inFlight) {
    inFlight = sendReport()
      .catch(() => {
        // Failures stay silent: the next scheduled try sends again.
      })
      .finally(() => {
        inFlight = null;
      });
  }
  return inFlight;
}

// The first try 30 s after the main window starts, then one a day while the page lives.
export function startUsageReportSchedule(): () => void {
  const first = window.setTimeout(() => void maybeSendUsageReport(), FIRST_TRY_MS);
  const daily = window.setInterval(() => void maybeSendUsageReport(), RETRY_EVERY_MS);
  return () => {
    window.clearTimeout(first);
    window.clearInterval(daily);
  };
}
