import { useCallback, useRef, useState } from 'react';
import { api, logRejection, type Habit, type HabitEntry } from '../../api';
import { todayIso, todayShortLabel } from '../../lib/days';
import {
  HabitDayButton,
  habitDayMet,
  habitDayState,
  habitDayTotal,
  nextHabitDayStep,
} from '../../lib/habits';
import { useReload } from './useReload';
import { WidgetFrame } from './WidgetFrame';

type Entries = Record<string, HabitEntry | null>;

interface Loaded {
  habits: Habit[];
  day: string;
  entries: Entries;
}

const logFailure = logRejection('[HabitsWidget]');

// Reads every habit and, for those not archived, the entry of `day`.
async function fetchDay(day: string): Promise<Loaded> {
  const habits = await api.habitList();
  const shown = habits.filter((h) => !h.archived);
  const lists = await Promise.all(
    shown.map((h) => api.habitEntries({ habit_id: h.id, from_day: day, to_day: day })),
  );
  const entries: Entries = {};
  shown.forEach((h, i) => {
    entries[h.id] = lists[i][0] ?? null;
  });
  return { habits, day, entries };
}

// What one click on a habit sends for `day`, given the entry it has that day.
function sendStep(habit: Habit, entry: HabitEntry | null, day: string, step: -1 | 1 | null) {
  if (habit.kind === 'bool') {
    const next = nextHabitDayStep(habitDayState(entry));
    if ('clear' in next) return api.habitClear({ habit_id: habit.id, day });
    return api.habitLog({ habit_id: habit.id, day, value: next.value, skipped: next.skipped });
  }
  const value = Math.max(0, habitDayTotal(entry) + (step ?? 1));
  return api.habitLog({ habit_id: habit.id, day, value });
}

export function HabitsWidget() {
  const [data, setData] = useState<Loaded>({ habits: [], day: todayIso(), entries: {} });
  const [busy, setBusy] = useState<string | null>(null);
  const busyRef = useRef<string | null>(null);
  const current = useRef(data);
  current.current = data;
  const asked = useRef(0);
  const shown = useRef(0);

  // "Today" is taken at every load: the widget lives until the program ends, across midnights.
  const load = useCallback(async (): Promise<Loaded | null> => {
    const ticket = ++asked.current;
    try {
      const loaded = await fetchDay(todayIso());
      if (ticket < shown.current) return null;
      shown.current = ticket;
      current.current = loaded;
      setData(loaded);
      return loaded;
    } catch {
      return null;
    }
  }, []);

  useReload(() => void load(), ['habit:changed', 'workspace:activated']);

  const click = async (habit: Habit, step: -1 | 1 | null) => {
    if (busyRef.current !== null) return;
    busyRef.current = habit.id;
    setBusy(habit.id);
    try {
      const day = todayIso();
      let known = current.current;
      // Past midnight the shown entries are another day's: read today's before stepping.
      if (known.day !== day) known = (await load()) ?? { ...known, day, entries: {} };
      await sendStep(habit, known.entries[habit.id] ?? null, day, step);
      await load();
    } catch (e) {
      logFailure(e);
    } finally {
      busyRef.current = null;
      setBusy(null);
    }
  };

  const habits = data.habits.filter((h) => !h.archived);
  return (
    <WidgetFrame title={`Habits · ${todayShortLabel()}`}>
      <div className="min-h-0 flex-1 overflow-y-auto">
        {habits.length === 0 ? (
          <p className="px-4 py-6 text-center text-xs leading-relaxed text-ink-500">
            No habits yet. Open the main window and add one.
          </p>
        ) : (
          <ul className="py-1">
            {habits.map((habit) => {
              const entry = data.entries[habit.id] ?? null;
              const met = habitDayMet(habit, entry);
              return (
                <li
                  key={habit.id}
                  data-habit={habit.id}
                  className="flex items-center gap-2.5 px-3 py-1.5 transition-colors hover:bg-ink-900"
                >
                  <span
                    aria-hidden="true"
                    className="h-2 w-2 shrink-0 rounded-full"
                    style={{ backgroundColor: habit.color, opacity: met ? 1 : 0.55 }}
                  />
                  <span className="min-w-0 flex-1 truncate text-[13px] text-ink-100">{habit.name}</span>
                  {habit.kind === 'bool' ? (
                    <HabitDayButton
                      state={habitDayState(entry)}
                      disabled={busy === habit.id}
                      onClick={() => void click(habit, null)}
                    />
                  ) : (
                    <CountControl
                      habit={habit}
                      entry={entry}
                      met={met}
                      disabled={busy === habit.id}
                      onStep={(step) => void click(habit, step)}
                    />
                  )}
                </li>
              );
            })}
          </ul>
        )}
      </div>
    </WidgetFrame>
  );
}

function CountControl({
  habit,
  entry,
  met,
  disabled,
  onStep,
}: {
  habit: Habit;
  entry: HabitEntry | null;
  met: boolean;
  disabled: boolean;
  onStep: (step: -1 | 1) => void;
}) {
  const stepClass =
    'inline-flex h-6 w-6 items-center justify-center rounded-md border border-ink-700 bg-ink-900 text-[13px] leading-none text-ink-300 transition-colors hover:border-ink-500 hover:text-ink-100 disabled:opacity-50';
  const target = habit.target ?? 0;
  return (
    <div className="flex shrink-0 items-center gap-1">
      <button
        type="button"
        title="-1"
        aria-label={`Subtract one from ${habit.name}`}
        disabled={disabled}
        onClick={() => onStep(-1)}
        className={stepClass}
      >
        −
      </button>
      <span
        data-testid="habit-total"
        className={`tnum min-w-[3.25rem] rounded-md border px-1.5 py-0.5 text-center text-[12px] ${
          met ? 'border-accent/50 bg-accent/15 text-accent-glow' : 'border-ink-700 bg-ink-900 text-ink-200'
        }`}
      >
        {/* Room for as many digits as the target has: "−" stays put while the total grows to it. */}
        <span className="inline-block text-right" style={target !== 0 ? { minWidth: `${String(target).length}ch` } : undefined}>
          {habitDayTotal(entry)}
        </span>
        {target !== 0 && <span className={met ? 'text-accent/70' : 'text-ink-500'}>/{target}</span>}
      </span>
      <button
        type="button"
        title="+1"
        aria-label={`Add one to ${habit.name}`}
        disabled={disabled}
        onClick={() => onStep(1)}
        className={stepClass}
      >
        +
      </button>
    </div>
  );
}
