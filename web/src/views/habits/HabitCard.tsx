import { AnimatePresence, motion } from 'framer-motion';
import { useCallback, useEffect, useRef, useState } from 'react';
import { api, logRejection } from '../../api';
import type { Habit, HabitEntry, HabitStats } from '../../api/types';
import { addDays, todayIso } from '../../lib/days';
import { confirmDialog, deleteChoice } from '../../lib/dialog';
import { HabitDetails } from './HabitDetails';
import { HabitLogControl } from './HabitLogControl';
import { ChevronIcon, TrashIcon } from './icons';
import { effectiveTarget, entryDone, kindLine } from './rules';

// The heat map spans this many days, today included.
export const HEAT_DAYS = 84;

const warn = logRejection('[HabitsPane]');

export interface HabitCardProps {
  habit: Habit;
  expanded: boolean;
  // Counts the "habit:changed" events heard: each one refreshes the card.
  changes: number;
  onToggle: () => void;
  onDeleted: () => void;
}

export function HabitCard({ habit, expanded, changes, onToggle, onDeleted }: HabitCardProps) {
  // Fixed for the card's life: a pane left open across midnight keeps logging the day it opened.
  const [today] = useState(() => todayIso());
  const [heatFrom] = useState(() => addDays(today, -(HEAT_DAYS - 1)));
  const [entry, setEntry] = useState<HabitEntry | null>(null);
  const [stats, setStats] = useState<HabitStats | null>(null);
  // The controls wait for today's entry: a step from an entry not yet read would log a stale value.
  const [loaded, setLoaded] = useState(false);
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const refreshes = useRef(0);
  const alive = useRef(true);
  const id = habit.id;

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const todayEntry = useCallback(
    () => api.habitEntries({ habit_id: id, from_day: today, to_day: today }).then((list) => list[0] ?? null),
    [id, today],
  );

  // Today's entry and the statistics, asked for together; only the latest refresh is shown.
  const refresh = useCallback(async () => {
    const mine = ++refreshes.current;
    const [entryResult, statsResult] = await Promise.allSettled([
      todayEntry(),
      api.habitStats({ habit_id: id, today }),
    ]);
    if (!alive.current || mine !== refreshes.current) return;
    if (entryResult.status === 'fulfilled') {
      setEntry(entryResult.value);
      setLoaded(true);
    } else {
      warn(entryResult.reason);
    }
    if (statsResult.status === 'fulfilled') setStats(statsResult.value);
  }, [id, today, todayEntry]);

  useEffect(() => {
    void refresh();
  }, [refresh, changes]);

  const run = async (work: () => Promise<unknown>) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    try {
      await work();
      await refresh();
    } catch (e) {
      warn(e);
    } finally {
      busyRef.current = false;
      if (alive.current) setBusy(false);
    }
  };

  const log = (value: number, skipped = false) =>
    void run(() => api.habitLog({ habit_id: id, day: today, value, skipped }));

  // A step starts from what the program holds now, so an amount added elsewhere (the widget, the
  // sidebar) since the last refresh is stepped from, not overwritten.
  const step = (delta: number) =>
    void run(async () => {
      const now = await todayEntry();
      const current = now && !now.skipped ? now.value : 0;
      if (delta < 0 && current <= 0) return;
      await api.habitLog({ habit_id: id, day: today, value: Math.max(0, current + delta), skipped: false });
    });

  const clear = () => void run(() => api.habitClear({ habit_id: id, day: today }));

  const remove = () => {
    void confirmDialog(`Delete habit "${habit.name}" and all its history?`, deleteChoice).then((agreed) => {
      if (agreed) api.habitDelete(id).then(onDeleted, warn);
    });
  };

  const target = effectiveTarget(habit);
  const done = entryDone(entry, target);
  const skipped = entry !== null && entry.skipped;

  return (
    <motion.section
      layout="position"
      transition={{ duration: 0.18 }}
      aria-label={habit.name}
      className={`group relative overflow-hidden rounded-xl border bg-ink-800/40 transition-colors ${
        done
          ? 'border-accent/30 shadow-[0_0_22px_-14px_rgba(124,156,255,0.6)]'
          : 'border-ink-700/70 hover:border-ink-600'
      }`}
    >
      <span
        aria-hidden
        className="absolute bottom-2 left-0 top-2 w-[3px] rounded-full"
        style={{ backgroundColor: habit.color, opacity: done ? 0.95 : 0.7 }}
      />
      <div className="flex cursor-pointer items-center gap-3 py-3 pl-5 pr-3" onClick={onToggle}>
        <button
          type="button"
          aria-expanded={expanded}
          className="flex min-w-0 flex-1 items-center gap-4 text-left focus-visible:outline-offset-4"
        >
          <span className="min-w-0 flex-1">
            <span className="flex items-center gap-2">
              <span className="truncate text-sm font-semibold text-ink-100">{habit.name}</span>
              {done && (
                <span className="shrink-0 rounded-full bg-accent/20 px-1.5 py-px text-[10px] font-medium text-accent-glow">
                  done
                </span>
              )}
              {skipped && (
                <span className="shrink-0 rounded-full bg-ink-700 px-1.5 py-px text-[10px] font-medium text-ink-300">
                  skipped
                </span>
              )}
            </span>
            <span className="mt-0.5 block truncate text-[11px] text-ink-400">{kindLine(habit)}</span>
          </span>
          {stats && (
            <span className="hidden shrink-0 items-center gap-4 sm:flex">
              <Figure
                value={stats.current_streak}
                suffix="d"
                caption="streak"
                color={stats.current_streak > 0 ? habit.color : undefined}
                muted={stats.current_streak <= 0}
              />
              <Figure value={Math.round(stats.completion_30d * 100)} suffix="%" caption="30-day" />
            </span>
          )}
        </button>
        <div className="flex shrink-0 items-center gap-1.5" onClick={(e) => e.stopPropagation()}>
          <HabitLogControl
            habit={habit}
            entry={entry}
            disabled={busy || !loaded}
            onLog={log}
            onStep={step}
            onClear={clear}
          />
          <button
            type="button"
            title="Delete habit"
            aria-label="Delete habit"
            onClick={remove}
            className="inline-flex h-7 w-7 items-center justify-center rounded-md text-ink-500 transition-colors hover:bg-danger/10 hover:text-danger"
          >
            <TrashIcon />
          </button>
        </div>
        <span
          aria-hidden
          className={`shrink-0 text-ink-400 transition-transform duration-200 ${expanded ? 'rotate-180' : ''}`}
        >
          <ChevronIcon />
        </span>
      </div>
      <AnimatePresence initial={false}>
        {expanded && stats && (
          <motion.div
            key="details"
            initial={{ height: 0, opacity: 0 }}
            animate={{ height: 'auto', opacity: 1 }}
            exit={{ height: 0, opacity: 0 }}
            transition={{ duration: 0.2 }}
            className="overflow-hidden"
          >
            <HabitDetails habit={habit} stats={stats} heatFrom={heatFrom} today={today} changes={changes} />
          </motion.div>
        )}
      </AnimatePresence>
    </motion.section>
  );
}

function Figure({
  value,
  suffix,
  caption,
  color,
  muted = false,
}: {
  value: number;
  suffix: string;
  caption: string;
  color?: string;
  // A muted figure is drawn in #a7afbe on the dark theme (its counterpart on the light one).
  muted?: boolean;
}) {
  return (
    <span className="flex flex-col items-end leading-none">
      <span
        className={`tnum text-sm font-semibold ${muted ? 'text-ink-300' : 'text-ink-100'}`}
        style={color ? { color } : undefined}
      >
        {value}
        <span className="ml-px text-[10px] font-normal text-ink-400">{suffix}</span>
      </span>
      <span className="mt-1 text-[9.5px] uppercase tracking-wider text-ink-500">{caption}</span>
    </span>
  );
}
