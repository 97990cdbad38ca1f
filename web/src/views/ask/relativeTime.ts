// How long ago a time was, as the history list says it: "just now", "5m ago", "3h ago", "2d ago",
// then the local date.
export function relativeTime(ts: number, now: number = Date.now(), locale?: string): string {
  const minutes = Math.floor((now - ts) / 60_000);
  if (minutes < 1) return 'just now';
  if (minutes < 60) return `${minutes}m ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  const days = Math.floor(hours / 24);
  if (days < 7) return `${days}d ago`;
  return new Date(ts).toLocaleDateString(locale);
}
