import { useEffect, useState } from 'react';
import { useTourStore } from '../../store/overlays';
import { getConsent, maybeSendUsageReport, setConsent } from './usage';

export const BANNER_DELAY_MS = 1500;

// Asks once, shortly after the main window opens, whether the weekly usage report may be sent.
// It stays until a choice is made.
export function TelemetryConsent() {
  const [shown, setShown] = useState(false);
  // Over the open tour the card lies on its dimmed, blurred backdrop, which a blur of its own
  // would leave as it is; it takes the compositor a window-sized surface, so there it goes without.
  const overTour = useTourStore((s) => s.open);

  useEffect(() => {
    const id = window.setTimeout(() => {
      if (getConsent() === 'unset') setShown(true);
    }, BANNER_DELAY_MS);
    return () => window.clearTimeout(id);
  }, []);

  if (!shown) return null;

  const decline = () => {
    setConsent(false);
    setShown(false);
  };
  const accept = () => {
    setConsent(true);
    setShown(false);
    void maybeSendUsageReport();
  };

  // The holder is only as wide as the card: over the tour, the desktop window's compositor draws it
  // on a layer of its own, as large as the holder.
  return (
    <div className="fixed inset-x-4 bottom-4 z-50 mx-auto max-w-[28rem]">
      <div
        role="dialog"
        aria-labelledby="telemetry-consent-title"
        className={`glass ${overTour ? 'glass-on-ground' : ''} w-full animate-sheet-in rounded-2xl border border-ink-700/60 p-4 shadow-2xl`}
      >
        <h2 id="telemetry-consent-title" className="text-sm font-semibold text-ink-100">
          Help improve Orvix?
        </h2>
        <p className="mt-1.5 text-xs leading-relaxed text-ink-400">
          Share <span className="text-ink-200">anonymous usage stats</span> once a week — app
          version, OS, and feature counts (e.g. “12 notes, 3 timers”). Never the contents of your
          notes, tasks, or anything you type. No account, no IP profiling. Off by default; change
          anytime in Settings{'\u00a0→\u00a0'}About.
        </p>
        <div className="mt-3 flex justify-end gap-2">
          <button
            type="button"
            onClick={decline}
            className="hairline rounded-lg px-3 py-1.5 text-xs text-ink-300 hover:bg-ink-800 hover:text-ink-100"
          >
            No thanks
          </button>
          <button
            type="button"
            onClick={accept}
            className="rounded-lg bg-accent px-3 py-1.5 text-xs font-semibold text-ink-950 hover:bg-accent-glow"
          >
            Share anonymous stats
          </button>
        </div>
      </div>
    </div>
  );
}
