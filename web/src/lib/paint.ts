import { useEffect, useState } from 'react';

// Calls `run` once the browser has painted the frame after now: the next animation frame comes
// before that paint, and a task queued from it runs after it.
export function afterNextPaint(run: () => void): () => void {
  let timer: number | undefined;
  const frame = window.requestAnimationFrame(() => {
    timer = window.setTimeout(run, 0);
  });
  return () => {
    window.cancelAnimationFrame(frame);
    if (timer !== undefined) window.clearTimeout(timer);
  };
}

// False until the component's first drawing has been painted, then true. For work a window's
// first paint need not wait for, such as a page's first date formatting, which sets up the
// time-zone data.
export function usePainted(): boolean {
  const [painted, setPainted] = useState(false);
  useEffect(() => afterNextPaint(() => setPainted(true)), []);
  return painted;
}

// Settles once the window's first drawing has been painted (the root view reports it).
let reportFirstPaint: () => void = () => {};
export const firstPaint = new Promise<void>((resolve) => {
  reportFirstPaint = resolve;
});

// For the root view: reports the paint of its first drawing.
export function useReportsFirstPaint(): void {
  useEffect(() => afterNextPaint(reportFirstPaint), []);
}
