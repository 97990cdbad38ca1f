// How the timeline names and colours events, and what it says about each.
import { isoOfDate } from '../../lib/days';

// The kind with its subject shortened: "timer." → "t·", "note." → "n·", "task." → "k·",
// "workspace." → "w·" (each once, in that order); habit and assistant kinds stay whole.
export function shortKind(kind: string): string {
  return kind
    .replace('timer.', 't·')
    .replace('note.', 'n·')
    .replace('task.', 'k·')
    .replace('workspace.', 'w·');
}

// The chip's colours for a kind.
export function kindClass(kind: string): string {
  if (kind.startsWith('timer.')) return 'bg-accent/15 text-accent-glow';
  if (kind.startsWith('note.')) return 'bg-rest/15 text-rest';
  if (kind.startsWith('task.') || kind.startsWith('workspace.')) return 'bg-focus/15 text-focus';
  return 'bg-ink-700/60 text-ink-300';
}

const SUMMARY_LIMIT = 40;
const SUMMARY_CUT = 37;

// The gist of a payload: its title, name or prompt (cut when long), else a short id.
// Lengths count characters (code points), so a cut never splits one.
export function payloadSummary(payload: unknown): string {
  if (payload === null || typeof payload !== 'object' || Array.isArray(payload)) return '';
  const record = payload as Record<string, unknown>;
  for (const key of ['title', 'name', 'prompt']) {
    const value = record[key];
    if (typeof value === 'string' && value !== '') {
      const chars = Array.from(value);
      return chars.length > SUMMARY_LIMIT ? `${chars.slice(0, SUMMARY_CUT).join('')}…` : value;
    }
  }
  if (typeof record.id === 'string') return `id=${Array.from(record.id).slice(0, 8).join('')}…`;
  return '';
}

// When an event happened: the time of day (with seconds) for today, else a short date and time.
export function eventWhen(ts: number, now: Date = new Date(), locale?: string): string {
  const at = new Date(ts);
  if (isoOfDate(at) === isoOfDate(now)) {
    return at.toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit', second: '2-digit' });
  }
  return at.toLocaleString(locale, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

// The tooltip of an event: its kind, its local date and time, and its payload as JSON.
export function eventDetail(
  event: { kind: string; ts_ms: number; payload: unknown },
  locale?: string,
): string {
  const payload = event.payload === null || event.payload === undefined ? '' : JSON.stringify(event.payload, null, 2);
  return `${event.kind}\n${new Date(event.ts_ms).toLocaleString(locale)}\n${payload}`;
}
