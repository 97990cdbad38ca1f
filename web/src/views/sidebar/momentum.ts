// What the momentum chart reads from the week's day rows.
import type { DayStat } from '../../api';

const HOUR_MS = 3_600_000;
const TEN_HOURS_MS = 36_000_000;

export interface MomentumSummary {
  totalFocusMs: number;
  tasksDone: number;
  // The largest day's focus, at least 1 ms (the scale of the bars).
  peakMs: number;
}

export function summarize(days: readonly DayStat[]): MomentumSummary {
  let totalFocusMs = 0;
  let tasksDone = 0;
  let peakMs = 1;
  for (const day of days) {
    totalFocusMs += day.focus_ms;
    tasksDone += day.completed_tasks;
    peakMs = Math.max(peakMs, day.focus_ms);
  }
  return { totalFocusMs, tasksDone, peakMs };
}

// The week's focus in hours: one decimal up to ten hours, whole hours above.
export function totalHoursText(ms: number): string {
  return `${(ms / HOUR_MS).toFixed(ms <= TEN_HOURS_MS ? 1 : 0)}h`;
}

export function hoursText(ms: number, decimals: number): string {
  return `${(ms / HOUR_MS).toFixed(decimals)}h`;
}

// A bar's height in percent of the column: its share of the peak, 2 % at the least.
export function barPercent(focusMs: number, peakMs: number): number {
  return Math.max(2, (focusMs / peakMs) * 100);
}

// The short weekday of a bucket. Buckets are UTC days, so the weekday is read in UTC: a user west
// of UTC would otherwise see each bar under the day before.
// The formatters are kept, one per locale: making one per label cost more than the panel's
// drawing. A UTC formatter does not depend on the local zone, so it never goes stale.
const weekdayFormats = new Map<string, Intl.DateTimeFormat>();

export function bucketWeekday(startMs: number, locale?: string): string {
  const key = locale ?? '';
  let format = weekdayFormats.get(key);
  if (format === undefined) {
    format = new Intl.DateTimeFormat(locale, { weekday: 'short', timeZone: 'UTC' });
    weekdayFormats.set(key, format);
  }
  return format.format(startMs);
}

export function dayTooltip(day: DayStat, locale?: string): string {
  return [
    bucketWeekday(day.start_ms, locale),
    hoursText(day.focus_ms, 2),
    `${day.completed_timers} timers`,
    `${day.completed_tasks} tasks`,
  ].join(' · ');
}
