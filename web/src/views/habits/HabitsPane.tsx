import { AnimatePresence, motion } from 'framer-motion';
import { useCallback, useEffect, useRef, useState } from 'react';
import { api, logRejection } from '../../api';
import type { Habit } from '../../api/types';
import { listen } from '../../host';
import { useHabitsPaneStore } from '../../store/overlays';
import { HabitCard } from './HabitCard';
import { HabitForm } from './HabitForm';
import { HabitsEmptyState } from './HabitsEmptyState';
import { useOverlayLayer } from '../../lib/overlayStack';
import { Glyph } from '../../lib/icons';

const warn = logRejection('[HabitsPane]');
const EASE_OUT = [0.16, 1, 0.3, 1] as const;

// The habit tracker of the main window, a panel over the right side. It stays mounted for the
// page's life, so the list, the form's open flag and the expanded habit survive closing; the cards
// and the form itself are made anew each time the pane opens.
export function HabitsPane() {
  const open = useHabitsPaneStore((s) => s.open);
  const hide = useHabitsPaneStore((s) => s.hide);
  const [habits, setHabits] = useState<Habit[]>([]);
  const [loading, setLoading] = useState(false);
  const [formOpen, setFormOpen] = useState(false);
  const [expandedId, setExpandedId] = useState<string | null>(null);
  // "habit:changed" events heard so far; the open cards refresh on each.
  const [changes, setChanges] = useState(0);
  const loads = useRef(0);
  const openRef = useRef(open);
  openRef.current = open;

  const load = useCallback(async () => {
    const mine = ++loads.current;
    setLoading(true);
    try {
      const list = await api.habitList();
      if (mine === loads.current) setHabits(list);
    } catch (e) {
      warn(e);
    } finally {
      if (mine === loads.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    if (open) void load();
  }, [open, load]);

  // Habits change in other windows and in the sidebar too.
  useEffect(() => {
    let stop: (() => void) | null = null;
    let gone = false;
    listen('habit:changed', () => {
      setChanges((n) => n + 1);
      if (openRef.current) void load();
    }).then((unlisten) => {
      if (gone) unlisten();
      else stop = unlisten;
    }, warn);
    return () => {
      gone = true;
      stop?.();
    };
  }, [load]);

  // The panel holds the focus while it is open (see useOverlayLayer).
  const panel = useRef<HTMLElement | null>(null);
  useOverlayLayer(open, hide, undefined, undefined, { panel });

  const created = () => {
    setFormOpen(false);
    void load();
  };

  const shown = habits.filter((h) => !h.archived);

  return (
    <AnimatePresence>
      {open && (
        // The backdrop and the panel are siblings: what changes in the panel never repaints the
        // blurred window behind it.
        <div key="habits-overlay" className="fixed inset-0 z-40">
          <motion.div
            initial={{ opacity: 0 }}
            animate={{ opacity: 1 }}
            exit={{ opacity: 0 }}
            transition={{ duration: 0.14 }}
            className="absolute inset-0 bg-ink-950/55 backdrop-blur-sm"
            data-habits-backdrop=""
            onMouseDown={(e) => {
              if (e.target === e.currentTarget) hide();
            }}
          />
          <motion.aside
            ref={panel}
            role="dialog"
            aria-modal="true"
            aria-label="Habits"
            tabIndex={-1}
            initial={{ x: 32, opacity: 0 }}
            animate={{ x: 0, opacity: 1 }}
            exit={{ x: 32, opacity: 0 }}
            transition={{ duration: 0.18, ease: EASE_OUT }}
            className="absolute right-0 top-0 flex h-full w-[min(820px,96vw)] flex-col border-l border-ink-700/80 bg-ink-900/95 shadow-2xl outline-none backdrop-blur-md"
          >
            <header className="flex shrink-0 items-center gap-3 border-b border-ink-700/60 bg-gradient-to-b from-ink-800/70 to-transparent px-5 py-4">
              <div className="flex h-6 w-6 shrink-0 items-center justify-center rounded-md bg-accent/20 text-[13px] text-accent-glow ring-1 ring-accent/30">
                <Glyph glyph="✓" />
              </div>
              <div className="min-w-0 flex-1">
                <h2 className="text-sm font-semibold text-ink-100">Habits</h2>
                <p className="text-[11px] text-ink-400">Click a habit to see its full history.</p>
              </div>
              <button
                type="button"
                title="Open as floating widget"
                onClick={() => {
                  api.openHabitsWidget().catch(warn);
                }}
                className="h-7 rounded-md px-2.5 text-xs text-ink-400 transition-colors hover:bg-ink-800 hover:text-ink-100"
              >
                ↗ pop up
              </button>
              <button
                type="button"
                onClick={() => setFormOpen((o) => !o)}
                className={
                  formOpen
                    ? 'h-7 rounded-md border border-ink-600 bg-ink-800 px-3 text-xs font-medium text-ink-200 transition-colors hover:bg-ink-700'
                    : 'h-7 rounded-md bg-accent px-3 text-xs font-semibold text-ink-950 shadow-glow transition-colors hover:bg-accent-glow'
                }
              >
                {formOpen ? 'Cancel' : '+ New habit'}
              </button>
              <kbd className="inline-flex items-center rounded-md border border-ink-600 bg-ink-800 px-1.5 py-0.5 font-mono text-[10px] text-ink-400">
                Esc
              </kbd>
              <button
                type="button"
                title="Close"
                aria-label="Close"
                onClick={hide}
                className="inline-flex h-7 w-7 items-center justify-center rounded-md text-lg leading-none text-ink-400 transition-colors hover:bg-ink-800 hover:text-ink-100"
              >
                ×
              </button>
            </header>

            <AnimatePresence initial={false}>
              {formOpen && (
                <motion.div
                  key="habit-form"
                  initial={{ height: 0, opacity: 0 }}
                  animate={{ height: 'auto', opacity: 1 }}
                  exit={{ height: 0, opacity: 0 }}
                  transition={{ duration: 0.18 }}
                  className="shrink-0 overflow-hidden"
                >
                  <HabitForm onCreated={created} />
                </motion.div>
              )}
            </AnimatePresence>

            <div className="min-h-0 flex-1 space-y-2 overflow-y-auto p-4">
              {loading && habits.length === 0 && <p className="py-10 text-center text-sm text-ink-400">Loading…</p>}
              {!loading && habits.length === 0 && !formOpen && <HabitsEmptyState onAdd={() => setFormOpen(true)} />}
              {shown.map((habit) => (
                <HabitCard
                  key={habit.id}
                  habit={habit}
                  expanded={expandedId === habit.id}
                  changes={changes}
                  onToggle={() => setExpandedId((current) => (current === habit.id ? null : habit.id))}
                  onDeleted={() => void load()}
                />
              ))}
            </div>
          </motion.aside>
        </div>
      )}
    </AnimatePresence>
  );
}
