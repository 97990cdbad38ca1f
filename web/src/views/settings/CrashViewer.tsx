import { useRef } from 'react';
import { createPortal } from 'react-dom';
import { logRejection } from '../../api';
import { useOverlayLayer } from '../../lib/overlayStack';
import { useSettingsStore } from '../../store/overlays';
import { buttonClass } from './fields';

// Above the settings dialog (40), as high as the command palette.
const VIEWER_Z = 60;

const warn = logRejection('[settings] copy failed:');

// One crash log, whole, above the settings dialog. It holds the focus while it is open; Escape
// closes the whole dialog, the viewer with it.
export function CrashViewer({
  name,
  text,
  onClose,
}: {
  name: string;
  text: string;
  onClose: () => void;
}) {
  const panel = useRef<HTMLDivElement | null>(null);
  useOverlayLayer(true, () => useSettingsStore.getState().setOpen(false), VIEWER_Z, undefined, { panel });
  const copy = () => {
    try {
      navigator.clipboard.writeText(text).catch(warn);
    } catch (e) {
      warn(e);
    }
  };
  // Rendered at the body: the dialog below moves and scales as it opens, which would hold a fixed
  // box inside it.
  return createPortal(
    <div
      className="fixed inset-0 z-[60] flex animate-fade-in items-center justify-center bg-ink-950/70 backdrop-blur-sm"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-label={name}
        tabIndex={-1}
        className="glass flex max-h-[80vh] w-[640px] max-w-[94vw] flex-col rounded-xl shadow-2xl outline-none"
      >
        <div className="flex items-center justify-between gap-3 border-b border-ink-700/60 px-4 py-2.5">
          <span className="truncate font-mono text-xs text-ink-100">{name}</span>
          <div className="flex shrink-0 gap-2">
            <button type="button" className={buttonClass} onClick={copy}>
              Copy
            </button>
            <button type="button" className={buttonClass} onClick={onClose}>
              Close
            </button>
          </div>
        </div>
        <pre className="min-h-0 flex-1 overflow-auto whitespace-pre-wrap break-words p-4 font-mono text-[11px] leading-relaxed text-ink-200">
          {text}
        </pre>
      </div>
    </div>,
    document.body,
  );
}
