import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { useShallow } from 'zustand/react/shallow';
import { useOverlayLayer } from '../../lib/overlayStack';
import { isTabKey } from '../../lib/tabStops';
import { failureText } from '../../lib/sendFailure';
import { useAppStore } from '../../store/app';
import { usePaletteStore } from '../../store/overlays';
import { useThemeStore } from '../../theme/theme';
import { buildActions, rankActions, type PaletteAction } from './actions';
import { Glyph } from '../../lib/icons';

export const PALETTE_Z = 60;

function KeyCap({ children }: { children: string }) {
  return (
    <kbd className="rounded border border-ink-600 bg-ink-800 px-1 py-px font-mono text-[10px] text-ink-300">
      {children}
    </kbd>
  );
}

// Runs a row after the palette has closed; a failure is logged and handed to `failed`.
async function runAction(action: PaletteAction, failed: (error: unknown) => void): Promise<void> {
  usePaletteStore.getState().set(false);
  try {
    await action.run();
  } catch (error) {
    console.error('palette action failed', error);
    failed(error);
  }
}

// A row that did not run, said where the palette was, until it is dismissed or the palette opens
// again: what was typed into it (a new task's title, say) is named in the row's title.
function RunFailure({ title, error, dismiss }: { title: string; error: string; dismiss: () => void }) {
  return (
    <div
      role="alert"
      className="glass fixed left-1/2 top-[12vh] z-[60] flex w-[480px] max-w-[92vw] -translate-x-1/2 items-start gap-3 rounded-xl px-3.5 py-3 text-[13px] text-ink-200 shadow-lg"
    >
      <p className="min-w-0 flex-1 break-words leading-snug">
        <span className="font-medium text-danger">{`${title} did not run: `}</span>
        {error}
      </p>
      <button
        type="button"
        title="Dismiss"
        aria-label="Dismiss this notice"
        onClick={dismiss}
        className="shrink-0 text-[16px] leading-none text-ink-400 hover:text-ink-100"
      >
        ×
      </button>
    </div>
  );
}

// The command palette: every action of the window, filtered and ranked by what is typed.
export function CommandPalette() {
  const open = usePaletteStore((s) => s.open);
  const setOpen = usePaletteStore((s) => s.set);
  const sources = useAppStore(
    useShallow((s) => ({
      workspaces: s.workspaces,
      active: s.active,
      timers: s.timers,
      notes: s.notes,
      tasks: s.tasks,
      audio: s.audio,
    })),
  );
  const theme = useThemeStore((s) => s.theme);

  const [query, setQuery] = useState('');
  const [selected, setSelected] = useState(0);
  const [failure, setFailure] = useState<{ title: string; error: string } | null>(null);
  const panelRef = useRef<HTMLDivElement | null>(null);
  const inputRef = useRef<HTMLInputElement | null>(null);
  const listRef = useRef<HTMLDivElement | null>(null);

  // Built only while the palette is open: a closed one would rebuild every task's action at each
  // change of the tasks.
  const rows = useMemo(
    () => (open ? rankActions(buildActions({ ...sources, theme }, query), query) : []),
    [open, sources, theme, query],
  );

  // Each opening starts afresh, with the query field focused (by the palette's layer below).
  useEffect(() => {
    if (!open) return;
    setQuery('');
    setSelected(0);
    setFailure(null);
  }, [open]);

  // The selection stays on a row when the list gets shorter.
  useEffect(() => {
    setSelected((i) => Math.min(i, Math.max(0, rows.length - 1)));
  }, [rows.length]);

  // The selected row is brought into view when the selection moves (a key, the pointer, typing),
  // not when the rows are only rebuilt: the timers refresh four times a second, and a list the
  // user scrolled by wheel or bar stays where it was put.
  useEffect(() => {
    if (!open) return;
    const row = listRef.current?.querySelector<HTMLElement>(`[data-index="${selected}"]`);
    row?.scrollIntoView?.({ block: 'nearest' });
  }, [open, selected, query]);

  // Modal: the query field has the focus, which goes back where it was once the palette closes.
  useOverlayLayer(open, () => setOpen(false), PALETTE_Z, undefined, { panel: panelRef, initial: inputRef });

  if (!open) {
    return failure && <RunFailure title={failure.title} error={failure.error} dismiss={() => setFailure(null)} />;
  }

  const runAt = (index: number) => {
    const action = rows[index];
    if (!action) return;
    void runAction(action, (error) => setFailure({ title: action.title, error: failureText(error) }));
  };

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === 'ArrowDown') {
      e.preventDefault();
      setSelected((i) => Math.min(i + 1, Math.max(0, rows.length - 1)));
    } else if (e.key === 'ArrowUp') {
      e.preventDefault();
      setSelected((i) => Math.max(i - 1, 0));
    } else if (isTabKey(e.nativeEvent)) {
      // Tab goes on a row and Shift+Tab back one, each wrapping at the ends.
      e.preventDefault();
      const step = e.shiftKey ? rows.length - 1 : 1;
      setSelected((i) => (rows.length === 0 ? 0 : (i + step) % rows.length));
    } else if (e.key === 'Enter') {
      e.preventDefault();
      runAt(selected);
    }
  };

  return (
    <div
      className="fixed inset-0 z-[60] flex animate-[fade-in_0.12s_ease-out] items-start justify-center bg-ink-950/60 pt-[12vh] backdrop-blur-sm"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) setOpen(false);
      }}
    >
      <div
        ref={panelRef}
        role="dialog"
        aria-modal="true"
        aria-label="Command palette"
        onKeyDown={onKeyDown}
        className="glass flex w-[640px] max-w-[92vw] animate-sheet-in flex-col overflow-hidden rounded-2xl shadow-2xl"
      >
        <div className="hairline flex items-center gap-3 border-x-0 border-t-0 px-4 py-3">
          <span className="text-ink-400">
            <Glyph glyph="⌘" />
          </span>
          <input
            ref={inputRef}
            value={query}
            aria-label="Search actions"
            placeholder="Type to search timers, tasks, notes, workspaces…"
            onChange={(e) => {
              setQuery(e.target.value);
              setSelected(0);
            }}
            className="min-w-0 flex-1 bg-transparent text-sm text-ink-100 placeholder:text-ink-500 focus:outline-none"
          />
          <KeyCap>Esc</KeyCap>
        </div>

        <div ref={listRef} role="listbox" aria-label="Actions" className="max-h-[50vh] overflow-y-auto py-1.5">
          {rows.length === 0 ? (
            <p className="px-4 py-6 text-center text-xs text-ink-400">No matches. Press Esc to dismiss.</p>
          ) : (
            rows.map((action, index) => {
              const heading = index === 0 || rows[index - 1].group !== action.group;
              const isSelected = index === selected;
              return (
                <div key={action.id}>
                  {heading && (
                    <div className="px-4 pb-1 pt-2 text-[10px] font-semibold uppercase tracking-wider text-ink-500">
                      {action.group}
                    </div>
                  )}
                  <div
                    role="option"
                    aria-selected={isSelected}
                    data-index={index}
                    onMouseMove={() => {
                      if (!isSelected) setSelected(index);
                    }}
                    onClick={() => runAt(index)}
                    className={
                      isSelected
                        ? 'mx-1.5 flex cursor-pointer items-center gap-3 rounded-lg bg-accent/15 px-2.5 py-1.5 text-accent-glow'
                        : 'mx-1.5 flex cursor-pointer items-center gap-3 rounded-lg px-2.5 py-1.5 text-ink-200'
                    }
                  >
                    <span className="w-4 shrink-0 text-center text-sm">
                      <Glyph glyph={action.glyph} />
                    </span>
                    <span className="min-w-0 flex-1 truncate text-sm">{action.title}</span>
                    {action.subtitle && (
                      <span className="max-w-[200px] shrink-0 truncate text-[11px] text-ink-500">{action.subtitle}</span>
                    )}
                  </div>
                </div>
              );
            })
          )}
        </div>

        <div className="hairline flex items-center gap-3 border-x-0 border-b-0 px-4 py-2 text-[11px] text-ink-400">
          <span className="flex items-center gap-1">
            <KeyCap>↑↓</KeyCap> navigate
          </span>
          <span className="flex items-center gap-1">
            <KeyCap>↵</KeyCap> run
          </span>
          <span className="flex items-center gap-1">
            <KeyCap>Esc</KeyCap> close
          </span>
          <span className="ml-auto tnum">
            {`${rows.length} action${rows.length === 1 ? '' : 's'}`}
          </span>
        </div>
      </div>
    </div>
  );
}
