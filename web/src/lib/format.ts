// The duration text of the timer ring and the timer widget: "25:00", "00:59", "1:05:09".
// Partial seconds count as whole ones, so a timer shows 00:01 until it is really done.
export function formatDuration(ms: number): string {
  const s = Number.isFinite(ms) ? Math.max(0, Math.ceil(ms / 1000)) : 0;
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  const two = (n: number) => String(n).padStart(2, '0');
  return h > 0 ? `${h}:${two(m)}:${two(sec)}` : `${two(m)}:${two(sec)}`;
}
