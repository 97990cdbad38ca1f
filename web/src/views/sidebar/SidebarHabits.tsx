import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { api, logRejection, type Habit, type HabitEntry } from '../../api';
import { todayIso } from '../../lib/days';
import { HabitDayButton, habitDayMet, habitDayState, habitDayTotal, nextHabitDayStep } from '../../lib/habits';
import { coalesced, useHostEvent } from '../../lib/hostEvents';
import { useHabitsPaneStore } from '../../store/overlays';
import { loadHabitDay, quickStep, SHOWN_HABITS, totalText, type HabitDay } from './habitRows';

function HabitQuickControl({
  habit,
  entry,
  met,
  disabled,
  onClick,
}: {
  habit: Habit;
  entry: HabitEntry | null;
  met: boolean;
  disabled: boolean;
  onClick: () => void;
}) {
  if (habit.kind === 'bool') {
    return <HabitDayButton state={habitDayState(entry)} onClick={onClick} disabled={disabled} />;
  }
  const target = habit.target ?? 0;
  return (
    <button
      type="button"
      title="Quick +1"
      disabled={disabled}
      onClick={onClick}
      className={`tnum inline-flex h-6 min-w-[2.5rem] shrink-0 items-center justify-end rounded-md border px-1.5 text-[11px] leading-none transition-colors disabled:opacity-50 ${
        met
          ? 'border-accent/60 bg-accent/25 text-accent-glow'
          : 'border-ink-600 bg-ink-900 text-ink-200 hover:border-ink-500'
      }`}
    >
      {totalText(habitDayTotal(entry))}
      {target !== 0 && <span className="text-ink-500">/{totalText(target)}</span>}
    </button>
  );
}

// Today's habits in the sidebar: the first six, each with its one-click control for today.
export function SidebarHabits() {
  const showPane = useHabitsPaneStore((s) => s.show);
  const [rows, setRows] = useState<HabitDay | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const latest = useRef<HabitDay | null>(null);
  const loads = useRef(0);
  const clicking = useRef(false);

  // Loads the rows of today (read now: the window lives for days); a load that an older one
  // overtakes does not show.
  const load = useCallback(async (): Promise<HabitDay> => {
    const mine = ++loads.current;
    const day = await loadHabitDay(todayIso());
    if (mine === loads.current) {
      latest.current = day;
      setRows(day);
    }
    return day;
  }, []);

  const reload = useMemo(() => coalesced(async () => void (await load())), [load]);
  useEffect(() => {
    reload();
    window.addEventListener('focus', reload);
    return () => window.removeEventListener('focus', reload);
  }, [reload]);
  // A change made elsewhere (the habits pane, a widget) shows here; this section's own click
  // loads the rows itself once it is done.
  useHostEvent('habit:changed', (e) => {
    if (!(e.fromThisPage && clicking.current)) reload();
  });

  const click = async (habit: Habit) => {
    if (clicking.current) return;
    clicking.current = true;
    setBusy(habit.id);
    try {
      const day = todayIso();
      let current = latest.current;
      // After midnight the click is for the new day, as that day's rows show it.
      if (!current || current.day !== day) current = await load();
      const shown = current.habits.find((h) => h.id === habit.id);
      if (!shown) return;
      if (shown.kind === 'bool') {
        const step = nextHabitDayStep(habitDayState(current.entries[shown.id]));
        if ('clear' in step) await api.habitClear({ habit_id: shown.id, day });
        else await api.habitLog({ habit_id: shown.id, day, value: step.value, skipped: step.skipped });
      } else {
        // The total is read again right before the step, so a step made in another window since
        // the rows were loaded is added to, never overwritten.
        const entries = await api.habitEntries({ habit_id: shown.id, from_day: day, to_day: day });
        const total = habitDayTotal(entries.find((e) => e.day === day));
        await api.habitLog({ habit_id: shown.id, day, value: total + quickStep(shown) });
      }
    } catch (error) {
      console.warn('[habits] logging today failed:', error);
    } finally {
      await load().catch(logRejection('[habits] reload failed:'));
      clicking.current = false;
      setBusy(null);
    }
  };

  const habits = rows?.habits ?? [];
  const shown = habits.slice(0, SHOWN_HABITS);
  const beyond = habits.length - shown.length;

  return (
    <section aria-label="Habits" className="flex flex-col">
      <div className="mb-1.5 flex items-center justify-between">
        <h3 className="text-[10px] font-semibold uppercase tracking-wider text-ink-400">Habits</h3>
        <div className="flex items-center gap-2 text-[10px] text-ink-400">
          <button
            type="button"
            title="Open as a floating always-on-top widget"
            onClick={() => api.openHabitsWidget().catch(logRejection('[habits] pop up failed:'))}
            className="rounded px-1 hover:bg-ink-800 hover:text-ink-100"
          >
            ↗ Pop up
          </button>
          <button
            type="button"
            title="Open habits tracker (Ctrl+H)"
            onClick={showPane}
            className="rounded px-1 hover:bg-ink-800 hover:text-ink-100"
          >
            all →
          </button>
        </div>
      </div>
      {rows !== null && habits.length === 0 ? (
        <button
          type="button"
          onClick={showPane}
          className="w-full rounded-lg border border-dashed border-ink-600 px-2 py-2 text-xs text-ink-400 hover:border-accent/50 hover:text-ink-100"
        >
          + add your first habit
        </button>
      ) : (
        <ul className="flex flex-col gap-0.5">
          {shown.map((habit) => {
            const entry = rows?.entries[habit.id] ?? null;
            const met = habitDayMet(habit, entry);
            return (
              <li key={habit.id} className="flex items-center gap-2 rounded-lg px-1 py-0.5 hover:bg-ink-800/60">
                <span
                  aria-hidden
                  className="h-2 w-2 shrink-0 rounded-full"
                  style={{ backgroundColor: habit.color, opacity: met ? 1 : 0.55 }}
                />
                <button
                  type="button"
                  title="Open habits"
                  onClick={showPane}
                  className={`min-w-0 flex-1 truncate text-left text-[13px] ${met ? 'text-ink-100' : 'text-ink-200'} hover:text-ink-100`}
                >
                  {habit.name}
                </button>
                <HabitQuickControl
                  habit={habit}
                  entry={entry}
                  met={met}
                  disabled={busy === habit.id}
                  onClick={() => void click(habit)}
                />
              </li>
            );
          })}
          {beyond > 0 && (
            <li>
              <button
                type="button"
                onClick={showPane}
                className="w-full rounded-lg px-1 py-0.5 text-left text-[11px] text-ink-400 hover:text-ink-100"
              >
                +{beyond} more…
              </button>
            </li>
          )}
        </ul>
      )}
    </section>
  );
}
