import type { ReactNode } from 'react';
import { OVERLAY_Z, useOverlayLayer } from '../lib/overlayStack';

// The frame of an overlay of the main window: a card over a dimmed backdrop, closed by its button
// or by Escape (when it is the topmost overlay).
export function OverlayFrame({
  title,
  onClose,
  children,
}: {
  title: string;
  onClose: () => void;
  children?: ReactNode;
}) {
  useOverlayLayer(true, onClose, OVERLAY_Z);

  return (
    <div className="fixed inset-0 z-40 flex animate-fade-in items-start justify-center bg-ink-950/60 pt-[12vh]">
      <div role="dialog" aria-label={title} className="glass w-[640px] max-w-[94vw] animate-sheet-in rounded-2xl shadow-2xl">
        <div className="flex items-center justify-between px-4 py-3">
          <h2 className="text-sm font-semibold text-ink-100">{title}</h2>
          <button
            type="button"
            aria-label="Close"
            onClick={onClose}
            className="rounded-md px-2 py-0.5 text-sm text-ink-400 hover:bg-ink-800 hover:text-ink-100"
          >
            ×
          </button>
        </div>
        <div className="min-h-[6rem] px-4 pb-4">{children}</div>
      </div>
    </div>
  );
}
