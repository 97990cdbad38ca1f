import { useEffect } from 'react';

// Closes an overlay on Escape while it is open. Kept in one place so that the habits pane can
// follow the window's overlay order once there is one.
export function useEscapeToClose(open: boolean, close: () => void): void {
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') close();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [open, close]);
}
