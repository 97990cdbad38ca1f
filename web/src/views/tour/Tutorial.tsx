import { useCallback, useRef, useState } from 'react';
import { useOverlayLayer } from '../../lib/overlayStack';
import { markTourSeen, tourSteps } from './steps';
import { withGlyphs } from '../../lib/icons';

// The quick tour: eleven cards over a dimmed window. Escape closes it without marking it seen;
// finishing, skipping or a press on the backdrop marks it seen.
export function Tutorial({ open, onClose }: { open: boolean; onClose: () => void }) {
  const [step, setStep] = useState(0);
  const cardRef = useRef<HTMLDivElement>(null);
  const last = tourSteps.length - 1;

  const close = useCallback(() => {
    setStep(0);
    onClose();
  }, [onClose]);

  const finish = useCallback(() => {
    markTourSeen();
    close();
  }, [close]);

  const next = useCallback(() => {
    if (step >= last) finish();
    else setStep(step + 1);
  }, [step, last, finish]);

  const back = useCallback(() => setStep((s) => Math.max(0, s - 1)), []);

  // The tour's keys work wherever the focus is, while the tour is the topmost overlay: over it,
  // the palette's Enter and arrows are the palette's. Each key the tour handles is taken once:
  // Enter on the focused "Next" button must not also click it.
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'ArrowRight' || e.key === 'Enter') {
      e.preventDefault();
      next();
    } else if (e.key === 'ArrowLeft') {
      e.preventDefault();
      back();
    }
  };
  // Escape closes the tour (its layer is that of its backdrop). The focus moves into the card as
  // the tour opens, so keys no longer reach what lies beneath, and stays there until it closes.
  useOverlayLayer(open, close, 50, onKey, { panel: cardRef });

  if (!open) return null;
  const current = tourSteps[step];

  // The window beneath is blurred by the main layout itself while the tour is open (App): a
  // backdrop filter over the whole window had the desktop window's compositor keep three
  // window-sized surfaces for it, some 11 MiB of the web process while the tour is up.
  return (
    <div
      className="fixed inset-0 z-50 flex animate-scrim-in items-center justify-center bg-ink-950/80"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) finish();
      }}
    >
      <div
        ref={cardRef}
        role="dialog"
        aria-modal="true"
        aria-labelledby="tour-title"
        tabIndex={-1}
        className="w-[min(560px,92vw)] animate-sheet-in overflow-hidden rounded-2xl border border-ink-700 bg-ink-900 shadow-2xl outline-none"
      >
        <div className="flex items-center justify-between px-6 pt-5">
          <span className="text-[10px] font-medium uppercase tracking-[0.2em] text-ink-400">
            Quick tour · {step + 1} / {tourSteps.length}
          </span>
          <button
            type="button"
            title="Skip tour"
            onClick={finish}
            className="rounded-md px-2 py-0.5 text-xs text-ink-400 hover:bg-ink-800 hover:text-ink-100"
          >
            Skip
          </button>
        </div>
        <div className="min-h-[9.5rem] px-6 pb-6 pt-3">
          <h2 id="tour-title" className="text-xl font-semibold text-ink-100">
            {current.title}
          </h2>
          <p className="mt-2 text-sm leading-relaxed text-ink-300">{withGlyphs(current.body)}</p>
          {current.shortcut && (
            <span className="mt-4 inline-block rounded-md border border-accent/30 bg-accent/10 px-2 py-1 font-mono text-[11px] text-accent-glow">
              {current.shortcut}
            </span>
          )}
        </div>
        <div className="flex items-center justify-between border-t border-ink-700/60 bg-ink-950/60 px-6 py-3">
          <div className="flex items-center gap-1.5">
            {tourSteps.map((s, i) => (
              <button
                key={s.title}
                type="button"
                aria-label={`Go to step ${i + 1}`}
                aria-current={i === step ? 'step' : undefined}
                onClick={() => setStep(i)}
                className={
                  i === step
                    ? 'h-1.5 w-6 rounded-full bg-accent'
                    : 'h-1.5 w-1.5 rounded-full bg-ink-600 transition-colors hover:bg-ink-500'
                }
              />
            ))}
          </div>
          <div className="flex items-center gap-2">
            <button
              type="button"
              onClick={back}
              disabled={step === 0}
              className="rounded-lg px-3 py-1.5 text-xs text-ink-300 hover:bg-ink-800 hover:text-ink-100 disabled:cursor-default disabled:opacity-40 disabled:hover:bg-transparent"
            >
              Back
            </button>
            <button
              type="button"
              onClick={next}
              className="rounded-lg bg-accent px-3.5 py-1.5 text-xs font-semibold text-ink-950 hover:bg-accent-glow"
            >
              {step === last ? 'Get started' : 'Next →'}
            </button>
          </div>
        </div>
      </div>
    </div>
  );
}
