// The numbers of a timer card's progress ring: how much of the timer has passed, drawn as an arc
// that starts at twelve o'clock and grows clockwise.
export const RING_SIZE = 160;
export const RING_STROKE = 10;
export const RING_RADIUS = (RING_SIZE - RING_STROKE) / 2;
export const RING_CIRCUMFERENCE = 2 * Math.PI * RING_RADIUS;

// 0 (nothing passed) to 1 (done). A length of zero or less, or a remaining time above the length,
// draws an empty ring; a negative remaining time a full one.
export function ringProgress(remainingMs: number, durationMs: number): number {
  if (!(durationMs > 0) || !Number.isFinite(remainingMs)) return 0;
  return 1 - Math.min(1, Math.max(0, remainingMs / durationMs));
}

// The progress circle's dash array: the drawn length, then the whole circumference.
export function ringDashArray(progress: number): string {
  return `${RING_CIRCUMFERENCE * progress} ${RING_CIRCUMFERENCE}`;
}
