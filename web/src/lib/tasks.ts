// Task helpers the task list and the tasks widget share: the priority cycle and the deadline's
// label, tone and date-time-field text.
import type { Priority } from '../api/types';

const DAY_MS = 86_400_000;

// high → med → low → high; anything else starts again at high.
export function nextPriority(priority: string): Priority {
  if (priority === 'high') return 'med';
  if (priority === 'med') return 'low';
  return 'high';
}

function timeText(due: number, locale?: string): string {
  return new Date(due).toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit' });
}

function dateText(due: number, locale?: string): string {
  return new Date(due).toLocaleDateString(locale, { month: 'short', day: 'numeric' });
}

// "overdue 14:30", "today 09:00", "tmrw 18:00", or the date alone beyond those 24-hour windows.
export function formatDueLabel(due: number, now: number = Date.now(), locale?: string): string {
  const d = due - now;
  if (d < -DAY_MS) return dateText(due, locale);
  if (d < 0) return `overdue ${timeText(due, locale)}`;
  if (d < DAY_MS) return `today ${timeText(due, locale)}`;
  if (d < 2 * DAY_MS) return `tmrw ${timeText(due, locale)}`;
  return dateText(due, locale);
}

// "overdue" once the deadline has passed, "soon" within the next 24 hours, else "later".
export type DueTone = 'overdue' | 'soon' | 'later';

export function dueTone(due: number, now: number = Date.now()): DueTone {
  if (due < now) return 'overdue';
  if (due < now + DAY_MS) return 'soon';
  return 'later';
}

// The tooltip of a deadline: "Due " and the locale's date and time.
export function dueTooltip(due: number, locale?: string): string {
  return `Due ${new Date(due).toLocaleString(locale)}`;
}

const two = (n: number) => String(n).padStart(2, '0');

// The value of a datetime-local field for a deadline, in local time ("2026-12-16T09:05"), or ""
// for none.
export function toDateTimeLocal(ms: number | null | undefined): string {
  if (ms === null || ms === undefined || !Number.isFinite(ms)) return '';
  const t = new Date(ms);
  return (
    `${String(t.getFullYear()).padStart(4, '0')}-${two(t.getMonth() + 1)}-${two(t.getDate())}` +
    `T${two(t.getHours())}:${two(t.getMinutes())}`
  );
}

// A datetime-local field's value read as local time, in milliseconds; null for an empty or
// unreadable value.
export function fromDateTimeLocal(value: string): number | null {
  const match = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?$/.exec(value);
  if (!match) return null;
  const [y, mo, d, h, mi, s] = match.slice(1).map((part) => (part === undefined ? 0 : Number(part)));
  const date = new Date(y, mo - 1, d, h, mi, s);
  date.setFullYear(y);
  const ms = date.getTime();
  return Number.isFinite(ms) ? ms : null;
}
