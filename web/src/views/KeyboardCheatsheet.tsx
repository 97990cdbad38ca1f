import { Fragment, useEffect, useRef, useState } from 'react';
import { useOverlayLayer } from '../lib/overlayStack';

// The sheet's z-layer (z-50), above the panes.
const SHEET_Z = 50;

export interface CheatsheetGroup {
  title: string;
  rows: { keys: string[]; label: string }[];
}

export const cheatsheetGroups: CheatsheetGroup[] = [
  {
    title: 'Global',
    rows: [
      { keys: ['?'], label: 'This cheatsheet' },
      { keys: ['Ctrl', 'K'], label: 'Command palette' },
      { keys: ['Ctrl', ','], label: 'Settings' },
    ],
  },
  {
    title: 'Command palette',
    rows: [
      { keys: ['↑', '↓'], label: 'Navigate' },
      { keys: ['Enter'], label: 'Run action' },
      { keys: ['Tab'], label: 'Cycle results' },
      { keys: ['?', '…'], label: 'Ask Orvix from palette' },
      { keys: ['Esc'], label: 'Dismiss' },
    ],
  },
  {
    title: 'Ask Orvix',
    rows: [
      { keys: ['Ctrl', '↵'], label: 'Send prompt' },
      { keys: ['Esc'], label: 'Stop / close' },
    ],
  },
  {
    title: 'Tasks',
    rows: [
      { keys: ['Dbl-click'], label: 'Rename inline' },
      { keys: ['Drag'], label: 'Reorder' },
      { keys: ['Enter'], label: 'Add task' },
    ],
  },
];

function typingInto(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.tagName === 'INPUT' || target.tagName === 'TEXTAREA') return true;
  return target.isContentEditable || target.closest('[contenteditable]:not([contenteditable="false"])') !== null;
}

function KeyCap({ children }: { children: string }) {
  return (
    <kbd className="inline-flex min-w-[1.5rem] items-center justify-center rounded-md border border-ink-600 bg-ink-800 px-1.5 py-0.5 font-mono text-[11px] text-ink-200">
      {children}
    </kbd>
  );
}

export function KeyboardCheatsheet() {
  const [open, setOpen] = useState(false);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (typingInto(e.target)) return;
      if (e.key === '?' && !e.ctrlKey && !e.metaKey && !e.altKey) {
        e.preventDefault();
        setOpen((o) => !o);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  // Escape closes the sheet when it is the topmost overlay; the sheet holds the focus while open.
  const panel = useRef<HTMLDivElement | null>(null);
  useOverlayLayer(open, () => setOpen(false), SHEET_Z, undefined, { panel });

  if (!open) return null;
  return (
    <div
      className="fixed inset-0 z-50 flex animate-fade-in items-center justify-center bg-ink-950/60 backdrop-blur-sm"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) setOpen(false);
      }}
    >
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-label="Keyboard shortcuts"
        tabIndex={-1}
        className="glass w-[640px] max-w-[94vw] animate-sheet-in rounded-2xl p-5 shadow-2xl outline-none"
      >
        <div className="mb-4 flex items-center justify-between">
          <h2 className="text-sm font-semibold text-ink-100">Keyboard shortcuts</h2>
          <span className="flex items-center gap-1.5 text-xs text-ink-400">
            <KeyCap>Esc</KeyCap>
            close
          </span>
        </div>
        <div className="grid grid-cols-2 gap-x-8 gap-y-5">
          {cheatsheetGroups.map((group) => (
            <section key={group.title}>
              <h3 className="mb-2 text-[10px] font-semibold uppercase tracking-wider text-ink-400">
                {group.title}
              </h3>
              <ul className="space-y-1.5">
                {group.rows.map((row) => (
                  <li key={row.label} className="flex items-center gap-2 text-xs text-ink-200">
                    <span className="flex shrink-0 items-center gap-1">
                      {row.keys.map((key, i) => (
                        <Fragment key={i}>
                          <KeyCap>{key}</KeyCap>
                        </Fragment>
                      ))}
                    </span>
                    <span>{row.label}</span>
                  </li>
                ))}
              </ul>
            </section>
          ))}
        </div>
      </div>
    </div>
  );
}
