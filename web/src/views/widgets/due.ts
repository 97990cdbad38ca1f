// The tasks widget's deadline text and colour: "today" and "tomorrow" are the next 24 and 48
// hours from now, not calendar days.
const DAY_MS = 86_400_000;

const dateText = (due: number, locale?: string) =>
  new Date(due).toLocaleDateString(locale, { month: 'short', day: 'numeric' });
const timeText = (due: number, locale?: string) =>
  new Date(due).toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit' });

export function widgetDueLabel(due: number, now: number = Date.now(), locale?: string): string {
  const d = due - now;
  if (d < -DAY_MS) return `${dateText(due, locale)} · overdue`;
  if (d < 0) return 'overdue';
  if (d < DAY_MS) return `today ${timeText(due, locale)}`;
  if (d < 2 * DAY_MS) return `tomorrow ${timeText(due, locale)}`;
  return dateText(due, locale);
}

export function widgetDueTone(due: number, now: number = Date.now()): string {
  if (due < now) return 'text-danger';
  if (due < now + DAY_MS) return 'text-focus';
  return 'text-ink-400';
}
