// Task helpers the task list and the tasks widget share: the priority cycle, the deadline's label,
// tone and local date-time text, and the day and time the deadline picker edits.
import type { Priority } from '../api/types';
import { isoOfDate } from './days';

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

// A deadline as local date-time text ("2026-12-16T09:05", the form of a datetime-local field), or
// "" for none. The text has a year of four digits: a deadline outside the local years 0 to 9999
// (the program stores any number) has no such text and reads as none, as does one beyond the
// dates there are.
export function toDateTimeLocal(ms: number | null | undefined): string {
  if (ms === null || ms === undefined || !Number.isFinite(ms)) return '';
  const t = new Date(ms);
  const year = t.getFullYear();
  if (!(year >= 0 && year <= 9999)) return '';
  return (
    `${String(year).padStart(4, '0')}-${two(t.getMonth() + 1)}-${two(t.getDate())}` +
    `T${two(t.getHours())}:${two(t.getMinutes())}`
  );
}

// Local date-time text ("2026-12-16T09:05") read as local time, in milliseconds; null for an
// empty or unreadable text.
export function fromDateTimeLocal(value: string): number | null {
  const match = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?$/.exec(value);
  if (!match) return null;
  const [y, mo, d, h, mi, s] = match.slice(1).map((part) => (part === undefined ? 0 : Number(part)));
  const date = new Date(y, mo - 1, d, h, mi, s);
  date.setFullYear(y);
  const ms = date.getTime();
  return Number.isFinite(ms) ? ms : null;
}

// What the deadline picker starts from: the deadline's local day ("YYYY-MM-DD") and time
// ("HH:MM"), or no day and no time (also for a deadline that has no date-time text).
export function dueDraft(ms: number | null | undefined): { day: string | null; time: string } {
  const text = toDateTimeLocal(ms);
  if (!text) return { day: null, time: '' };
  return { day: text.slice(0, -6), time: text.slice(-5) };
}

// The time a day gets when it is chosen before any time: on today the next full hour (the last
// minute of the day when that hour is tomorrow's), on any other day 09:00. The hour is stepped
// by local date parts, so on a day whose clock jumps it is the next hour the clock shows.
export function defaultDueTime(day: string, now: Date = new Date()): string {
  if (day !== isoOfDate(now)) return '09:00';
  const next = new Date(now.getFullYear(), now.getMonth(), now.getDate(), now.getHours() + 1);
  if (isoOfDate(next) !== day) return '23:59';
  return `${two(next.getHours())}:${two(next.getMinutes())}`;
}

// A time as typed into the picker's time field, written "HH:MM"; null when it is no time of day.
// Takes "9", "930", "9:30", "09.30", "21:05" and the 12-hour forms "9pm", "9:30 am", "12 am".
export function parseDueTime(text: string): string | null {
  const match = /^\s*(\d{1,2})(?:[:.h]?(\d{2}))?\s*(?:([ap])\.?m?\.?)?\s*$/i.exec(text);
  if (!match) return null;
  let hour = Number(match[1]);
  const minute = match[2] === undefined ? 0 : Number(match[2]);
  const half = match[3]?.toLowerCase();
  if (minute > 59) return null;
  if (half) {
    if (hour < 1 || hour > 12) return null;
    hour = (hour % 12) + (half === 'p' ? 12 : 0);
  } else if (hour > 23) {
    return null;
  }
  return `${two(hour)}:${two(minute)}`;
}

// The deadline of a day and a typed time, read as local time; null while either is missing or
// unreadable. A time the clock skips that day (a daylight-saving jump) is read as the clock reads
// it after the jump.
export function dueOfDraft(day: string | null, time: string): number | null {
  const hhmm = parseDueTime(time);
  if (day === null || hhmm === null) return null;
  return fromDateTimeLocal(`${day}T${hhmm}`);
}
